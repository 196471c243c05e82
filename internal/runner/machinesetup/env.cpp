#include "internal/runner/machinesetup/env.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

namespace vorn::machinesetup {
namespace {

std::vector<std::string_view> Entries(std::string_view path) {
  std::vector<std::string_view> out;
  while (true) {
    const size_t colon = path.find(':');
    out.push_back(path.substr(0, colon));
    if (colon == std::string_view::npos) return out;
    path.remove_prefix(colon + 1);
  }
}

// Lexically cleaned, without a trailing "/".
std::string Cleaned(std::string_view path) {
  std::string s = std::filesystem::path(path).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

}  // namespace

std::string UserBinDir(std::string_view home) { return (std::filesystem::path(home) / ".local" / "bin").string(); }

std::string PathWithUserBin(std::string_view path, std::string_view home) {
  const std::string bin = UserBinDir(home);
  const std::string clean_bin = Cleaned(bin);
  std::string out = bin;
  for (std::string_view entry : Entries(path)) {
    if (entry.empty() || Cleaned(entry) == clean_bin) continue;
    out += ':';
    out += entry;
  }
  return out;
}

std::vector<std::string> TaskEnv(const std::vector<std::string>& env, std::string_view home,
                                 const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  out.reserve(env.size() + extra.size() + 1);
  for (const std::string& kv : env) {
    if (!kv.starts_with("PATH=")) out.push_back(kv);
  }
  out.push_back("PATH=" + PathWithUserBin(EnvValue(env, "PATH"), home));
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

std::string EnvValue(const std::vector<std::string>& env, std::string_view name) {
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    if (it->size() > name.size() && it->starts_with(name) && (*it)[name.size()] == '=') {
      return it->substr(name.size() + 1);
    }
  }
  return "";
}

base::Result<std::string> LookPathIn(std::string_view program, std::string_view path) {
  if (program.find('/') != std::string_view::npos) return std::string(program);
  for (std::string_view entry : Entries(path)) {
    if (entry.empty()) continue;
    std::string candidate = (std::filesystem::path(entry) / program).string();
    if (IsExecutableFile(candidate)) return candidate;
  }
  return base::Failf("{} is not installed (not on PATH)", program);
}

base::Result<std::string> LookUserPath(std::string_view program, std::string_view home) {
  const char* path = std::getenv("PATH");
  return LookPathIn(program, PathWithUserBin(path != nullptr ? path : "", home));
}

}  // namespace vorn::machinesetup
