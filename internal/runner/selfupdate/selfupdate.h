// The runner's build source: the build its console publishes beside a
// SHA-256 checksum file, downloaded, verified and put in place of the
// running executable, and the replacement of the running process by it.
//
// Builds are fetched over https only (plain http only to a loopback host),
// and a redirect may not leave https: the result replaces the runner and is
// run without anyone looking at it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

namespace vorn::selfupdate {

inline constexpr size_t kChecksumLimit = 4096;
inline constexpr size_t kBuildLimit = size_t{200} << 20;
inline constexpr base::Duration kRequestLimit = std::chrono::minutes(5);

// "vorn-<os>-<processor>", such as vorn-darwin-amd64.
std::string AssetName();

// Whether a build may be fetched from url: https, or http to a loopback host.
bool SecureURL(std::string_view url);

struct CheckResult {
  std::string running;    // the running executable's checksum
  std::string published;  // the console's
  bool installed = false;
};

struct Source {
  std::string ServerURL;      // the console's web origin
  std::string Asset;          // the build's file name
  base::Duration Timeout{0};  // per whole request; zero: kRequestLimit
  size_t BuildLimit = 0;      // bytes of the build read; zero: kBuildLimit

  // The published checksum.
  base::Result<std::string> Latest(const base::Context& ctx) const;
  // Downloads the build, checks it against expected and renames it over exe;
  // exe stays untouched on every failure.
  base::Status Install(const base::Context& ctx, const std::string& exe, const std::string& expected) const;
  // Installs the published build when its checksum differs from exe's.
  base::Result<CheckResult> Check(const base::Context& ctx, const std::string& exe) const;

 private:
  std::string BuildURL() const;
  base::Result<std::string> Get(const base::Context& ctx, const std::string& url, size_t limit) const;
};

// The SHA-256 of a file as 64 lower-case hexadecimal characters.
base::Result<std::string> FileChecksum(const std::string& path);
// The first word of a checksum file, checked and lower-cased.
base::Result<std::string> ParseChecksum(std::string_view text);

// Replaces the running process's image with exe, same arguments and
// environment, same process id. Every descriptor is closed on the way (so
// the new image can take the runner's locks again) and the signal mask is
// cleared. Returns only with the reason it failed.
base::Status Restart(const std::string& exe);

}  // namespace vorn::selfupdate
