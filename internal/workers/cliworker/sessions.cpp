#include "internal/workers/cliworker/sessions.h"

#include <filesystem>
#include <system_error>

#include "internal/base/files.h"
#include "internal/base/regex.h"
#include "internal/base/strings.h"
#include "internal/notesfolder/notesfolder.h"

namespace vorn::cliworker {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCarriedSummary = "COMPACTED.md";

bool ValidName(const std::string& name) {
  static const base::Regex kName = base::Regex::MustCompile("^[A-Za-z0-9_-]+$");
  return kName.FullMatch(name);
}

bool ValidNames(const std::string& agent, const std::string& job_id) { return ValidName(agent) && ValidName(job_id); }

base::Error InvalidNames() { return base::Error("invalid worker or job id"); }

}  // namespace

std::optional<std::string> FileSessions::Get(const std::string& agent, const std::string& job_id) {
  if (!ValidNames(agent, job_id)) return std::nullopt;
  auto data = base::ReadFile(fs::path(dir_) / agent / job_id);
  if (!data) return std::nullopt;
  std::string id(base::TrimSpace(*data));
  if (id.empty()) return std::nullopt;
  return id;
}

base::Status FileSessions::Put(const std::string& agent, const std::string& job_id, const std::string& id) {
  if (!ValidNames(agent, job_id)) return base::Fail(InvalidNames());
  const fs::path folder = fs::path(dir_) / agent;
  if (auto st = base::MkdirAll(folder, 0700); !st) return st;
  return base::WriteFileInPlace(folder / job_id, id + "\n", 0600);
}

base::Status FileSessions::Forget(const std::string& agent, const std::string& job_id) {
  if (!ValidNames(agent, job_id)) return base::Fail(InvalidNames());
  const fs::path file = fs::path(dir_) / agent / job_id;
  std::error_code ec;
  if (!fs::remove(file, ec) && ec && ec != std::errc::no_such_file_or_directory) {
    return base::Fail(base::ErrnoError(ec.value(), "remove", file.string()));
  }
  return base::Ok();
}

std::set<std::string> FileSessions::IDs(const std::string& agent) const {
  std::set<std::string> ids;
  if (!ValidName(agent)) return ids;
  std::error_code ec;
  for (fs::directory_iterator it(fs::path(dir_) / agent, ec), end; !ec && it != end; it.increment(ec)) {
    auto data = base::ReadFile(it->path());
    if (!data) continue;
    std::string id(base::TrimSpace(*data));
    if (!id.empty()) ids.insert(std::move(id));
  }
  return ids;
}

std::optional<std::string> ReadCarriedSummary(const std::string& worktree) {
  if (worktree.empty()) return std::nullopt;
  auto data = notesfolder::Read(worktree, kCarriedSummary);
  if (!data) return std::nullopt;
  std::string text(base::TrimSpace(*data));
  if (text.empty()) return std::nullopt;
  return text;
}

base::Status SaveCarriedSummary(const std::string& worktree, const std::string& text) {
  // Never the runner's own working folder.
  if (worktree.empty()) return base::Failf("save the summary: no worktree folder");
  return notesfolder::Write(worktree, kCarriedSummary, text + "\n", 0600, 0755, /*keep_mode=*/true);
}

void DropCarriedSummary(const std::string& worktree) {
  if (worktree.empty()) return;
  (void)notesfolder::Remove(worktree, kCarriedSummary);
}

}  // namespace vorn::cliworker
