/*
 * Brings the executable at a given path up to the published build. Check hashes that file, gets
 * the published checksum through Latest and calls Install only when the two differ. Downloads go
 * through Source::Get, which checks the address of every hop. Install compares the build with the
 * checksum before it touches the disk, then renames a finished temporary file over the executable,
 * so that path holds either the old build or the new one. Nothing here restarts the process; the
 * installed flag tells the caller that a new build is in place.
 */
#include "internal/runner/selfupdate/selfupdate.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "internal/base/defer.h"
#include "internal/base/http.h"
#include "internal/base/platform.h"
#include "internal/base/quote.h"
#include "internal/base/strings.h"

namespace vorn::selfupdate {
namespace {

std::string Hex(const unsigned char* data, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    // High half first: the byte 0xA7 becomes "a7".
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 15];
  }
  return out;
}

std::string Sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return Hex(md, n);
}

// For messages only; comparisons use the full sum.
std::string Short(const std::string& sum) { return sum.substr(0, 12); }

// Where a redirect from base leads; "" when location cannot be read.
std::string Resolve(const std::string& base, const std::string& location) {
  if (location.starts_with("http://") || location.starts_with("https://")) return location;
  const size_t scheme_end = base.find("://");
  if (scheme_end == std::string::npos) return "";
  // The + 1 keeps the colon, so "https:" is put before "//host/path".
  if (location.starts_with("//")) return base.substr(0, scheme_end + 1) + location;
  const size_t path_start = base.find('/', scheme_end + 3);
  const std::string origin = base.substr(0, path_start);
  if (location.starts_with('/')) return origin + location;
  std::string path = path_start == std::string::npos ? "/" : base.substr(path_start);
  // The query goes first, as a slash inside it would otherwise be taken for the last one of the
  // path.
  path = path.substr(0, path.find_first_of("?#"));
  // With a base path of /downloads/a?x=1 and the location b, path is cut to /downloads/a, then to
  // /downloads/, and the result ends in /downloads/b.
  return origin + path.substr(0, path.rfind('/') + 1) + location;
}

// Sets st only on failure, so the caller must pass it in as Ok.
void WriteAll(int fd, std::string_view data, base::Status& st, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      st = base::Fail(base::ErrnoError(errno, "write", path));
      return;
    }
    // A write may take only part of the data; the loop goes on with the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string AssetName() { return fmt::format("vorn-{}-{}", base::SystemName(), base::SystemArch()); }

// Accepts https with any host that can be read, and plain http only to this machine itself.
bool SecureURL(std::string_view url) {
  if (url.starts_with("https://")) return !base::HttpHost(url).empty();
  return url.starts_with("http://") && base::IsLoopbackHost(base::HttpHost(url));
}

std::string Source::BuildURL() const { return base::TrimTrailingSlashes(ServerURL) + "/downloads/" + Asset; }

base::Result<std::string> Source::Get(const base::Context& ctx, const std::string& url, size_t limit) const {
  // Redirects are followed here, each hop checked, rather than by the client.
  base::HttpClient client(
      {.timeout = Timeout.count() > 0 ? Timeout : kRequestLimit, .follow_redirects = false, .max_body = limit});
  std::string at = url;
  if (!SecureURL(at)) return base::Failf("refusing to download vorn from {}: the console address must use https", at);
  // Eleven rounds: the first request and up to ten redirects.
  for (int hops = 0; hops <= 10; ++hops) {
    VORN_ASSIGN_OR_RETURN(base::HttpResponse resp, client.Do(ctx, {.url = at}));
    // A 3xx answer without a Location is not followed and fails the status check below.
    if (resp.status >= 300 && resp.status < 400 && !resp.Header("Location").empty()) {
      std::string next = Resolve(at, resp.Header("Location"));
      // A location that Resolve cannot read arrives as "" and is refused here. Plain http to
      // loopback may lead on to https, but once on https there is no way back, not even to
      // loopback.
      if (!SecureURL(next) || (at.starts_with("https://") && !next.starts_with("https://"))) {
        return base::Failf("refusing the redirect of {} to {}: vorn is downloaded over https only", at, next);
      }
      at = next;
      continue;
    }
    if (resp.status != 200) return base::Failf("GET {}: HTTP {}", url, resp.status);
    // A longer answer comes back cut at limit: a checksum file is read from
    // its first word, and a cut build fails its checksum comparison.
    return std::move(resp.body);
  }
  return base::Failf("GET {}: stopped after 10 redirects", url);
}

base::Result<std::string> ParseChecksum(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  size_t end = 0;
  while (end < t.size() && !std::isspace(static_cast<unsigned char>(t[end]))) ++end;
  // Takes the first word, so a line with the sum followed by a file name works too.
  std::string_view word = t.substr(0, end);
  if (word.empty()) return base::Failf("empty checksum file");
  // SHA-256 has 32 bytes, which makes 64 hex digits.
  if (word.size() != 64) return base::Failf("checksum {} is not SHA-256", base::GoQuote(word));
  std::string lower;
  for (char c : word) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return base::Failf("checksum is not hex: encoding/hex: invalid byte: U+{:04X} '{}'",
                         static_cast<unsigned char>(c), c);
    }
    // Sums are compared as strings and Hex writes lower case, so upper-case digits would look like
    // a different build.
    lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return lower;
}

base::Result<std::string> FileChecksum(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::ErrnoError(errno, "open", path));
  base::Defer close_fd([fd] { ::close(fd); });
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  base::Defer free_md([md] { EVP_MD_CTX_free(md); });
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  // Reads 64 KiB at a time, so the executable is not held in memory as a whole.
  char buf[1 << 16];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::ErrnoError(errno, "read", path));
    if (n == 0) break;
    EVP_DigestUpdate(md, buf, static_cast<size_t>(n));
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md, out, &len);
  return Hex(out, len);
}

base::Result<std::string> Source::Latest(const base::Context& ctx) const {
  VORN_ASSIGN_OR_RETURN(std::string text, Get(ctx, BuildURL() + ".sha256", kChecksumLimit));
  return ParseChecksum(text);
}

base::Status Source::Install(const base::Context& ctx, const std::string& exe, const std::string& expected) const {
  VORN_ASSIGN_OR_RETURN(std::string build, Get(ctx, BuildURL(), BuildLimit > 0 ? BuildLimit : kBuildLimit));
  // expected must be in lower case, as ParseChecksum returns it.
  if (std::string got = Sha256Hex(build); got != expected) {
    return base::Failf("downloaded build does not match its checksum (got {}, want {})", Short(got), Short(expected));
  }
  const std::string dir = std::filesystem::path(exe).parent_path().string();
  // In the executable's own directory, because rename replaces a file in one step only within one
  // file system.
  std::string tmp = dir + "/.vorn-update-XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return base::Fail(base::ErrnoError(errno, "create temporary file in", dir));
  bool renamed = false;
  // Captures by reference and so sees fd and renamed as they are on return: every early exit below
  // closes the descriptor and removes the temporary file.
  base::Defer cleanup([&] {
    if (fd >= 0) ::close(fd);
    if (!renamed) ::unlink(tmp.c_str());
  });
  base::Status st = base::Ok();
  WriteAll(fd, build, st, tmp);
  if (!st) return st;
  // mkstemp creates the file for its owner alone and not executable, so the mode must be set
  // before the rename.
  if (::fchmod(fd, 0755) != 0) return base::Fail(base::ErrnoError(errno, "chmod", tmp));
  // Flushed before the rename, or a crash could leave the executable's name on a file whose data
  // never reached the disk.
  if (::fsync(fd) != 0) return base::Fail(base::ErrnoError(errno, "sync", tmp));
  int closing = fd;
  // Cleared before the close so that cleanup does not close the same number again, even when this
  // close fails.
  fd = -1;
  if (::close(closing) != 0) return base::Fail(base::ErrnoError(errno, "close", tmp));
  if (::rename(tmp.c_str(), exe.c_str()) != 0) return base::Fail(base::ErrnoError(errno, "rename", exe));
  renamed = true;
  return base::Ok();
}

base::Result<CheckResult> Source::Check(const base::Context& ctx, const std::string& exe) const {
  CheckResult r;
  // Hashes the file on disk, not the image in memory: after an install without a restart, the next
  // check finds equal sums and downloads no build.
  VORN_ASSIGN_OR_RETURN(r.running, FileChecksum(exe));
  VORN_ASSIGN_OR_RETURN(r.published, Latest(ctx));
  if (r.running == r.published) return r;
  // Passes on the sum just compared. If another build is published in between, the download does
  // not match it and the old file stays.
  VORN_RETURN_IF_ERROR(Install(ctx, exe, r.published));
  r.installed = true;
  return r;
}

}  // namespace vorn::selfupdate
