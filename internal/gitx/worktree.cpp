#include "internal/gitx/worktree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/gitx/gitx.h"

namespace vorn::gitx {
namespace {

namespace fs = std::filesystem;

// A link file of git is one line; anything longer is not one.
constexpr size_t kMaxLinkFile = 4096;

base::Result<std::string> RealPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return base::Fail(base::ErrnoError(errno, "realpath", path));
  return std::string(buf);
}

// The regular file at path (not followed through a link), at most
// kMaxLinkFile bytes of it; nullopt for anything else.
std::optional<std::string> ReadLinkFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kMaxLinkFile)) {
    return std::nullopt;
  }
  std::string text(kMaxLinkFile, '\0');
  size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  text.resize(got);
  return text;
}

// A path read from a link file, taken relative to base when it is not absolute.
std::string Resolve(std::string_view written, const std::string& base) {
  fs::path p{std::string(base::TrimSpace(written))};
  return (p.is_absolute() ? p : fs::path(base) / p).lexically_normal().string();
}

base::Error Refused(const std::string& why) {
  return ErrWorktreeLink().Restated(fmt::format("the worktree's {}; git is not run there", why));
}

}  // namespace

const base::Error& ErrWorktreeLink() {
  static const base::Error err = base::Error::Sentinel("the worktree is not linked to the project's repository");
  return err;
}

base::Status CheckWorktreeLink(const base::Context& ctx, const std::string& repo, const std::string& worktree) {
  VORN_ASSIGN_OR_RETURN(const std::string tree, RealPath(worktree));
  VORN_ASSIGN_OR_RETURN(const std::string checkout, RealPath(repo));
  if (tree == checkout) return base::Ok();
  VORN_ASSIGN_OR_RETURN(const std::string common_out,
                        Run(ctx, checkout, {"rev-parse", "--path-format=absolute", "--git-common-dir"}));
  VORN_ASSIGN_OR_RETURN(const std::string common, RealPath(common_out));

  const std::string dot_git = tree + "/.git";
  const std::optional<std::string> link = ReadLinkFile(dot_git);
  if (!link) {
    struct stat st {};
    if (::lstat(dot_git.c_str(), &st) != 0 && errno == ENOENT) {
      return base::Fail(ErrWorktreeLink().Restated("the folder has no .git file; git is not run there"));
    }
    return base::Fail(Refused(".git is not the file git made for it"));
  }
  std::string_view text = *link;
  if (!text.starts_with("gitdir:")) return base::Fail(Refused(".git file does not name a git folder"));
  text.remove_prefix(7);
  const std::string named = std::string(base::TrimSpace(text));
  auto admin = RealPath(Resolve(named, tree));
  if (!admin || fs::path(*admin).parent_path() != fs::path(common) / "worktrees") {
    return base::Fail(Refused(fmt::format(".git file names {}, not a git folder of the project's repository", named)));
  }
  const std::optional<std::string> back = ReadLinkFile(*admin + "/gitdir");
  auto back_path = back ? RealPath(Resolve(*back, *admin)) : base::Fail(base::Error(""));
  if (!back_path || *back_path != dot_git) {
    return base::Fail(Refused(fmt::format(".git file names {}, which belongs to another worktree", named)));
  }
  return base::Ok();
}

base::Result<std::string> RemoveStaleIndexLock(const base::Context& ctx, const std::string& dir,
                                               const base::Time& before) {
  VORN_ASSIGN_OR_RETURN(const std::string lock,
                        Run(ctx, dir, {"rev-parse", "--path-format=absolute", "--git-path", "index.lock"}));
  struct stat st {};
  if (::lstat(lock.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::string();
    return base::Fail(base::ErrnoError(errno, "stat", lock));
  }
  if (!base::ModTime(st).Before(before)) return std::string();
  if (::unlink(lock.c_str()) != 0 && errno != ENOENT) return base::Fail(base::ErrnoError(errno, "remove", lock));
  return lock;
}

}  // namespace vorn::gitx
