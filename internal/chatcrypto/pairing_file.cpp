#include "internal/chatcrypto/pairing_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/base/files.h"
#include "internal/base/record.h"

namespace vorn::chatcrypto {

struct LocalPairing {
  std::string recovery;
  std::string runner_id;
  std::string server_url;
};
VORN_RECORD(LocalPairing, ALWAYS(recovery), ALWAYS(runner_id), ALWAYS(server_url));

namespace {

namespace fs = std::filesystem;

// Whether a failed write means the file could not be created at all (it
// exists, or the folder refuses it) rather than a failure while writing.
bool CreationFailed(const base::Error& err) {
  switch (base::ErrnoOf(err)) {
    case EEXIST:
    case EACCES:
    case EPERM:
    case EROFS:
    case ENOENT:
    case ENOTDIR:
    case EISDIR:
    case ELOOP:
    case ENAMETOOLONG:
      return true;
    default:
      return false;
  }
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

base::Result<std::string> SavePairing(const fs::path& path, std::string_view recovery, std::string_view runner_id,
                                      std::string_view server_url) {
  auto key = Parse(recovery);
  if (!key) return base::Fail(key.error());
  if (runner_id.empty() || server_url.empty()) return base::Failf("link this runner before pairing encryption");
  if (auto st = base::MkdirAll(path.parent_path().empty() ? fs::path(".") : path.parent_path(), 0700); !st) {
    return base::Fail(st.error());
  }
  LocalPairing pairing{std::string(recovery), std::string(runner_id), std::string(server_url)};
  VORN_ASSIGN_OR_RETURN(std::string bytes, base::ToJSON(pairing));
  // Written whole under a temporary name and linked into place, so a crash
  // never leaves half a pairing and an existing one is never replaced.
  auto st = base::WriteFileAtomic(path, bytes, {.mode = 0600, .random_temp = true, .replace = false});
  if (!st) {
    if (CreationFailed(st.error())) {
      return base::Failf("could not create pairing file; an existing pairing cannot be replaced");
    }
    return base::Failf("could not save encryption pairing");
  }
  return key->ID();
}

base::Result<KeyRef> LoadPairing(const fs::path& path, std::string_view runner_id, std::string_view server_url) {
  // Non-blocking, so that a named pipe in its place cannot stall the start.
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (f.fd < 0) {
    if (errno == ENOENT) return KeyRef();
    return base::Fail(base::ErrnoError(errno, "open", path.string()));
  }
  const base::Error not_private("encryption pairing must be a private, owner-only file");
  struct stat st {};
  if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) != 0 ||
      st.st_size > static_cast<off_t>(kMaxPairingFileBytes)) {
    return base::Fail(not_private);
  }
  std::string bytes;
  char buf[kMaxPairingFileBytes + 1];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::ErrnoError(errno, "read", path.string()));
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
    // The file grew after the size check.
    if (bytes.size() > kMaxPairingFileBytes) return base::Fail(not_private);
  }
  auto pairing = base::FromJSON<LocalPairing>(bytes);
  if (!pairing || pairing->runner_id != runner_id || pairing->server_url != server_url) {
    return base::Failf("encryption pairing belongs to another runner or console");
  }
  auto key = Parse(pairing->recovery);
  if (!key) return base::Fail(key.error());
  return std::make_shared<const Key>(std::move(*key));
}

}  // namespace vorn::chatcrypto
