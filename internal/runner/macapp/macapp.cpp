/*
 * Builds or refreshes an app bundle on disk, links a command to its executable and remembers one
 * console address per bundle outside it. Install goes through folders, sealed files, address
 * migration and executable in that order, and a failure in one step ends it before the next, so
 * the executable is replaced last. ServerURL, SetServerURL and the migration meet at the path
 * ServerURLFile derives from the bundle path. SameFile lets both Install and Link skip work that
 * is already done.
 */
#include "internal/runner/macapp/macapp.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "internal/base/defer.h"
#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/runner/paths/paths.h"

namespace vorn::macapp {
namespace {

constexpr std::string_view kLegacyServerURL = "Contents/Resources/server-url";

std::string Sha256Hex(std::string_view bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &len, EVP_sha256(), nullptr);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(out), len));
}

// Works on the text alone: "a/b" gives "a", "/a" gives "/", and a name without a slash gives ".".
std::string Parent(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? "." : std::string(path.substr(0, slash == 0 ? 1 : slash));
}

std::string Base(std::string_view path) {
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Writes bytes over path unless it already holds exactly them.
base::Status Refresh(const std::string& path, std::string_view bytes) {
  // A file that is missing or can't be read falls through to the write, whose error is the one
  // reported.
  if (auto current = base::ReadFile(path); current && *current == bytes) return base::Ok();
  VORN_RETURN_IF_ERROR(base::MkdirAll(Parent(path), 0755));
  base::AtomicOptions options;
  options.mode = 0644;
  options.keep_mode = true;
  options.random_temp = true;
  return base::WriteFileAtomic(path, bytes, options);
}

// Copies source to destination through a complete, executable temporary file
// in the destination's folder, so an interrupted copy never leaves a
// half-written executable in place.
base::Status CopyExecutable(const std::string& source, const std::string& destination) {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return base::Fail(base::ErrnoError(errno, "open", source));
  base::Defer close_in([&] { ::close(in); });

  // rename can't cross filesystems, hence the destination's own folder. mkstemp fills in the X's
  // in place, so temp holds the real name afterwards.
  std::string temp = Parent(destination) + "/.vorn-install-XXXXXX";
  const int out = ::mkstemp(temp.data());
  if (out < 0) return base::Fail(base::ErrnoError(errno, "create", temp));
  bool renamed = false;
  bool out_open = true;
  // Runs on every return from here on, and removes the temporary file unless the rename has
  // happened.
  base::Defer cleanup([&] {
    if (out_open) ::close(out);
    if (!renamed) ::unlink(temp.c_str());
  });

  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::ErrnoError(errno, "read", source));
    if (n == 0) break;
    // write may take fewer bytes than asked: if 4096 of 65536 go out, the next round starts at buf
    // + 4096.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buf + done, n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return base::Fail(base::ErrnoError(errno, "write", temp));
      done += w;
    }
  }
  // mkstemp creates the file with mode 0600, so the mode is set before the rename makes it visible
  // as the destination.
  if (::fchmod(out, 0755) != 0) return base::Fail(base::ErrnoError(errno, "chmod", temp));
  // Cleared before close, so that cleanup doesn't close the descriptor a second time when close
  // reports an error.
  out_open = false;
  if (::close(out) != 0) return base::Fail(base::ErrnoError(errno, "close", temp));
  if (::rename(temp.c_str(), destination.c_str()) != 0) {
    return base::Fail(base::ErrnoError(errno, "rename " + temp, destination));
  }
  renamed = true;
  return base::Ok();
}

// Moves a console address kept inside the bundle (older releases) to the
// home's macapp folder; an address already there wins.
base::Status MigrateServerURL(const std::string& bundle) {
  const std::string legacy = paths::Join(bundle, std::string(kLegacyServerURL));
  auto content = base::ReadFile(legacy);
  if (!content) return base::IsNotExist(content.error()) ? base::Ok() : base::Fail(content.error());
  struct stat st;
  const std::string file = ServerURLFile(bundle);
  // The new file is written before the legacy one is removed, so a failure between the two steps
  // loses no address.
  if (::stat(file.c_str(), &st) != 0) {
    if (errno != ENOENT) return base::Fail(base::ErrnoError(errno, "stat", file));
    VORN_RETURN_IF_ERROR(SetServerURL(bundle, base::TrimSpace(*content)));
  }
  if (::unlink(legacy.c_str()) != 0 && errno != ENOENT) return base::Fail(base::ErrnoError(errno, "remove", legacy));
  return base::Ok();
}

}  // namespace

base::Result<std::string> Install(const std::string& bundle, const std::string& executable) {
  const std::string target = paths::Join(bundle, "Contents/MacOS/vorn");
  VORN_RETURN_IF_ERROR(base::MkdirAll(paths::Join(bundle, "Contents/MacOS"), 0755));
  VORN_RETURN_IF_ERROR(base::MkdirAll(paths::Join(bundle, "Contents/Resources"), 0755));
  for (const auto& [rel, bytes] : BundleFiles()) VORN_RETURN_IF_ERROR(Refresh(paths::Join(bundle, rel), bytes));
  VORN_RETURN_IF_ERROR(MigrateServerURL(bundle));
  // When the program runs from inside the bundle, source and target are one file and there is
  // nothing to copy.
  if (!SameFile(executable, target)) VORN_RETURN_IF_ERROR(CopyExecutable(executable, target));
  // The Finder and LaunchServices notice a changed bundle by its times.
  ::utimensat(AT_FDCWD, bundle.c_str(), nullptr, 0);
  return target;
}

base::Status Link(const std::string& path, const std::string& target) {
  // stat follows links, so a path that already leads to target counts as the same file.
  if (SameFile(path, target)) return base::Ok();
  // A link left under this name by an interrupted run would make symlink fail, so it is removed
  // first.
  const std::string temp = path + ".link";
  ::unlink(temp.c_str());
  int rc;
  do rc = ::symlink(target.c_str(), temp.c_str());
  while (rc != 0 && errno == EINTR);
  if (rc != 0) return base::Fail(base::ErrnoError(errno, "symlink " + target, temp));
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    // unlink may overwrite errno, so the rename's error is kept for the message.
    const int err = errno;
    ::unlink(temp.c_str());
    return base::Fail(base::ErrnoError(err, "rename " + temp, path));
  }
  return base::Ok();
}

// Judges the path's text only and never looks at the disk, so the bundle need not exist.
std::string BundleOf(std::string_view executable) {
  const std::string macos = Parent(executable);
  const std::string contents = Parent(macos);
  const std::string bundle = Parent(contents);
  if (Base(macos) != "MacOS" || Base(contents) != "Contents") return "";
  const std::string name = Base(bundle);
  // The last dot decides: "My.Tool.app" yields ".app", while "Vorn.apps" yields ".apps" and is
  // refused.
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || name.substr(dot) != ".app") return "";
  return bundle;
}

std::string ServerURLFile(const std::string& bundle) {
  // Cleaning first gives different spellings of one path the same hash, and so the same file.
  return paths::Join(paths::Join(paths::Home(), "macapp"), Sha256Hex(paths::Clean(bundle)) + ".server-url");
}

std::string ServerURL(const std::string& bundle) {
  auto content = base::ReadFile(ServerURLFile(bundle));
  // Only a missing file falls back to the legacy address; any other read error gives "".
  if (!content && base::IsNotExist(content.error())) {
    content = base::ReadFile(paths::Join(bundle, std::string(kLegacyServerURL)));
  }
  return content ? std::string(base::TrimSpace(*content)) : "";
}

base::Status SetServerURL(const std::string& bundle, std::string_view address) {
  const std::string file = ServerURLFile(bundle);
  VORN_RETURN_IF_ERROR(base::MkdirAll(Parent(file), 0700));
  return base::WriteFileAtomic(file, std::string(address) + "\n", {.mode = 0600});
}

bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace vorn::macapp
