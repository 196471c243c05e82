// Small questions asked of the agent programs while their workers are built.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>

#include "cmd/vorn/workers.h"
#include "internal/base/process.h"
#include "internal/workers/cliworker/probes.h"

namespace vorn::cmd {

bool ClaudeSuggests(const std::string& program) {
  const char* path_env = std::getenv("PATH");
  auto found = base::FindExecutable(program, path_env != nullptr ? path_env : "");
  if (!found) return false;
  std::error_code ec;
  std::filesystem::path resolved = std::filesystem::canonical(*found, ec);
  if (ec) resolved = *found;
  struct stat st {};
  if (::stat(resolved.c_str(), &st) != 0) return false;
  const base::Time mtime = base::Time::FromUnixNano(int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec);
  // An updated program has a new modification time and is probed again.
  const std::string key = resolved.string() + "@" + base::FormatRFC3339(mtime.UTC());

  static std::mutex mu;
  static std::map<std::string, bool> cache;
  // Held across the probe, so concurrent callers wait for one run.
  std::lock_guard lock(mu);
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  const cliworker::ProbeResult probe = cliworker::RunProbe(base::Background(), resolved.string(), {"--help"});
  const bool offers = probe.output.find("--prompt-suggestions") != std::string::npos;
  cache[key] = offers;
  return offers;
}

}  // namespace vorn::cmd
