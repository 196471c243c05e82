// A temporary home for the Claude Code tests, with the fake claude program
// first on PATH recording its runs into a folder.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "internal/testutil/build_paths.h"
#include "internal/testutil/testutil.h"

namespace vorn::claude::testing {

class FakeClaudeHome {
 public:
  FakeClaudeHome()
      : path_(testutil::kFakesDir),
        home_("HOME", (tmp_.path() / "home").c_str()),
        config_("CLAUDE_CONFIG_DIR", nullptr),
        record_("FAKE_CLAUDE_RECORD", (tmp_.path() / "record").c_str()),
        stream_("FAKE_CLAUDE_STREAM", (tmp_.path() / "stream.jsonl").c_str()),
        exit_("FAKE_CLAUDE_EXIT", nullptr),
        version_("FAKE_CLAUDE_VERSION", nullptr),
        version_exit_("FAKE_CLAUDE_VERSION_EXIT", nullptr) {
    std::filesystem::create_directories(tmp_.path() / "home");
    std::filesystem::create_directories(tmp_.path() / "record");
    std::filesystem::create_directories(tmp_.path() / "worktree");
    Stream({R"({"type":"result","subtype":"success","result":"Done."})"});
  }

  const testutil::TempDir& tmp() const { return tmp_; }
  std::string home() const { return (tmp_.path() / "home").string(); }
  std::string worktree() const { return (tmp_.path() / "worktree").string(); }
  std::string sessions() const { return (tmp_.path() / "sessions").string(); }

  // The stream the next turns print, one line per entry.
  void Stream(const std::vector<std::string>& lines) const {
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    tmp_.Write("stream.jsonl", text);
  }
  // The arguments of the n-th turn (from 1).
  std::vector<std::string> Args(int n) const {
    const std::string raw = Recorded(std::to_string(n) + ".args");
    std::vector<std::string> args;
    for (size_t at = 0; at < raw.size();) {
      const size_t nul = raw.find('\0', at);
      args.push_back(raw.substr(at, nul - at));
      at = nul + 1;
    }
    return args;
  }
  std::string Stdin(int n) const { return Recorded(std::to_string(n) + ".stdin"); }
  std::string Env(int n) const { return Recorded(std::to_string(n) + ".env"); }
  // The probe runs ("--version", "--help"), one per line.
  std::string Probes() const { return Recorded("probes"); }

 private:
  std::string Recorded(const std::string& name) const {
    const auto p = tmp_.path() / "record" / name;
    return std::filesystem::exists(p) ? testutil::ReadFile(p) : "";
  }

  testutil::TempDir tmp_;
  testutil::PathPrepend path_;
  testutil::ScopedEnv home_;
  testutil::ScopedEnv config_;
  testutil::ScopedEnv record_;
  testutil::ScopedEnv stream_;
  testutil::ScopedEnv exit_;
  testutil::ScopedEnv version_;
  testutil::ScopedEnv version_exit_;
};

}  // namespace vorn::claude::testing
