// The one check of the installed gh's version that the runner's gh callers
// share.
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "internal/base/process.h"
#include "internal/ghauth/version.h"

namespace vorn::ghauth {
namespace {

constexpr auto kVersionLimit = std::chrono::seconds(5);

// The version a program file printed, by the file's identity; "" when it
// printed none.
struct VersionCache {
  std::mutex mu;
  std::map<std::string, std::string> versions;  // guarded by mu
};

VersionCache& Cache() {
  static VersionCache* cache = new VersionCache;
  return *cache;
}

std::string FileIdentity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "";
#ifdef __APPLE__
  const auto& changed = st.st_mtimespec;
#else
  const auto& changed = st.st_mtim;
#endif
  return fmt::format("{}|{}|{}|{}.{}", path, st.st_ino, st.st_size, changed.tv_sec, changed.tv_nsec);
}

std::string ReadVersion(const base::Context& ctx, const std::string& program) {
  auto run = base::RunProcess(ctx, {.argv = {program, "--version"}, .timeout = kVersionLimit, .output_cap = 4096});
  if (!run || !run->Success()) return "";
  return ParseVersion(run->stdout_data);
}

}  // namespace

std::string OutdatedSentence(std::string_view version) {
  return fmt::format("gh {} is older than {}, which Vorn needs; update gh on this machine's page in the console",
                     version, kGHMinimum);
}

std::string InstalledVersion(const base::Context& ctx) {
  const char* path = std::getenv("PATH");
  auto program = base::FindExecutable("gh", path != nullptr ? path : "");
  if (!program) return "";
  const std::string identity = FileIdentity(*program);
  if (identity.empty()) return "";
  VersionCache& cache = Cache();
  {
    std::lock_guard lock(cache.mu);
    if (auto it = cache.versions.find(identity); it != cache.versions.end()) return it->second;
  }
  std::string version = ReadVersion(ctx, *program);
  // A read cut short by the caller's end says nothing about the program.
  if (!ctx.IsDone()) {
    std::lock_guard lock(cache.mu);
    cache.versions[identity] = version;
  }
  return version;
}

base::Status CheckVersion(const base::Context& ctx) {
  const std::string version = InstalledVersion(ctx);
  if (!version.empty() && Older(version, kGHMinimum)) {
    return base::Fail(base::Error::WithDetail(OutdatedSentence(version), OutdatedGH{version}));
  }
  return base::Ok();
}

}  // namespace vorn::ghauth
