// The fake Cursor agent program of tests/fakes, set up in a folder of a
// test's own with the answers the test gives, and what its runs recorded.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "internal/testutil/build_paths.h"
#include "internal/testutil/testutil.h"

namespace vorn::cursor::testing {

class FakeCursor {
 public:
  FakeCursor() { std::filesystem::create_symlink(std::string(testutil::kFakesDir) + "/cursor-agent", Program()); }

  // The program to run: <folder>/cursor-agent.
  std::string Program() const { return (dir_.path() / "cursor-agent").string(); }
  std::string Folder() const { return dir_.str(); }

  // Writes one of the answer files (models.out, status.exit, stream.jsonl, ...).
  void Answer(const std::string& file, const std::string& content) const { dir_.Write(file, content); }

  // How many runs there were.
  int Runs() const {
    int n = 0;
    while (std::filesystem::exists(dir_.path() / "calls" / std::to_string(n + 1))) ++n;
    return n;
  }
  // The arguments of run n (from 1).
  std::vector<std::string> ArgsOf(int n) const {
    std::vector<std::string> args;
    const std::string text = testutil::ReadFile(dir_.path() / "calls" / std::to_string(n) / "args");
    for (size_t at = 0; at < text.size();) {
      const size_t end = text.find('\n', at);
      args.push_back(text.substr(at, end - at));
      at = end == std::string::npos ? text.size() : end + 1;
    }
    return args;
  }
  // The standard input of run n (a turn).
  std::string StdinOf(int n) const { return testutil::ReadFile(dir_.path() / "calls" / std::to_string(n) / "stdin"); }

 private:
  testutil::TempDir dir_;
};

}  // namespace vorn::cursor::testing
