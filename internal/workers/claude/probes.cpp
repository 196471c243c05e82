/*
 * Finds a program, resolves it to its real file and searches its help text for one option, keeping
 * the answer in a map under a lock. The file is looked up and its time read on each call, before
 * the map is consulted; that is how a replaced program is noticed.
 */
#include "internal/workers/claude/probes.h"
#include "internal/base/files.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "internal/base/context.h"
#include "internal/base/process.h"
#include "internal/base/time.h"
#include "internal/workers/cliworker/probes.h"

namespace vorn::claude {

bool SuggestionProbe::Suggests(const std::string& program) {
  const char* path_env = std::getenv("PATH");
  auto found = base::FindExecutable(program, path_env == nullptr ? "" : path_env);
  if (!found) return false;
  std::error_code ec;
  // Links are resolved so that two names of one file share an answer; if that fails, the path as
  // found serves as the key.
  std::string resolved = std::filesystem::canonical(*found, ec).string();
  if (ec) resolved = *found;
  struct stat st {};
  if (stat(resolved.c_str(), &st) != 0) return false;
  const base::Time mtime = base::ModTime(st);
  const std::string key = resolved + "@" + base::FormatRFC3339(mtime);

  std::lock_guard lock(mu_);
  if (auto it = answers_.find(key); it != answers_.end()) return it->second;
  const cliworker::ProbeResult help = cliworker::RunProbe(base::Background(), resolved, {"--help"});
  const bool answer = help.output.find("--prompt-suggestions") != std::string::npos;
  // A no is kept as well, so a program without the option is not run again.
  answers_[key] = answer;
  return answer;
}

bool ClaudeSuggests(const std::string& program) {
  static SuggestionProbe probe;
  return probe.Suggests(program);
}

}  // namespace vorn::claude
