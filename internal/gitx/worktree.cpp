#include "internal/gitx/worktree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <utility>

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

base::Error NotOfTheProject(const std::string& named) {
  return Refused(fmt::format(".git file names {}, not a git folder of the project's repository", named));
}

// What a worktree's ".git" file names: the text and, when it resolves, the
// real path of that folder.
struct NamedFolder {
  std::string text;
  std::optional<std::string> own;
};

base::Result<NamedFolder> NamedGitFolder(const std::string& tree) {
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
  NamedFolder named{.text = std::string(base::TrimSpace(text))};
  if (auto own = RealPath(Resolve(named.text, tree))) named.own = *own;
  return named;
}

// The named folder's "gitdir" file names tree's ".git" file back.
base::Status NamesBack(const NamedFolder& named, const std::string& tree) {
  const std::optional<std::string> back = ReadLinkFile(*named.own + "/gitdir");
  auto back_path = back ? RealPath(Resolve(*back, *named.own)) : base::Fail(base::Error(""));
  if (!back_path || *back_path != tree + "/.git") {
    return base::Fail(Refused(fmt::format(".git file names {}, which belongs to another worktree", named.text)));
  }
  return base::Ok();
}

// The slash-separated steps of a relative path, empty ones included.
std::vector<std::string_view> Steps(std::string_view path) {
  std::vector<std::string_view> steps;
  for (size_t at = 0;;) {
    const size_t slash = path.find('/', at);
    steps.push_back(path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at));
    if (slash == std::string_view::npos) return steps;
    at = slash + 1;
  }
}

// The common folder's locks that other git than the job's takes as well.
constexpr std::array<std::string_view, 3> kSharedLocks = {"packed-refs.lock", "config.lock", "shallow.lock"};

bool IsShared(std::string_view name) {
  return std::find(kSharedLocks.begin(), kSharedLocks.end(), name) != kSharedLocks.end();
}

// A git folder holds a few dozen names; more are not looked at.
constexpr size_t kMaxNames = 4096;

// A folder opened without following a link on the way in, so that what is
// removed through it stays inside the git folder it was reached from.
class Folder {
 public:
  explicit Folder(std::string real_path)
      : path(std::move(real_path)), fd_(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) {}
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  Folder(Folder&& other) noexcept : path(std::move(other.path)), fd_(std::exchange(other.fd_, -1)) {}
  ~Folder() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // The folder at the slash-separated relative path, each step opened
  // without following a link; not ok when a step is missing, a link or "..".
  Folder Sub(std::string_view relative) const {
    Folder at(path, ::dup(fd_));
    for (std::string_view step : Steps(relative)) {
      if (step.empty() || step == "." || !at.ok()) continue;
      if (step == "..") return Folder(at.path, -1);
      const std::string name(step);
      at =
          Folder(at.path + "/" + name, ::openat(at.fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    return at;
  }
  Folder& operator=(Folder&& other) noexcept {
    if (fd_ >= 0) ::close(fd_);
    path = std::move(other.path);
    fd_ = std::exchange(other.fd_, -1);
    return *this;
  }

  std::string path;

 private:
  Folder(std::string p, int fd) : path(std::move(p)), fd_(fd) {}
  int fd_ = -1;
};

// The names in folder, up to kMaxNames, for which keep holds.
std::vector<std::string> NamesIn(const Folder& folder, const std::function<bool(const dirent&)>& keep) {
  std::vector<std::string> names;
  const int fd = ::dup(folder.fd());
  DIR* dir = fd < 0 ? nullptr : ::fdopendir(fd);
  if (dir == nullptr) {
    if (fd >= 0) ::close(fd);
    return names;
  }
  for (size_t seen = 0; seen < kMaxNames; seen++) {
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    if (keep(*entry)) names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  return names;
}

std::vector<std::string> LockNames(const Folder& folder) {
  return NamesIn(folder, [](const dirent& e) {
    const std::string_view name = e.d_name;
    return name.size() > 5 && name.ends_with(".lock");
  });
}

// The folders directly inside relative (links left out).
std::vector<std::string> SubfolderNames(const Folder& root, std::string_view relative) {
  const Folder folder = root.Sub(relative);
  if (!folder.ok()) return {};
  return NamesIn(folder, [&](const dirent& e) {
    const std::string_view name = e.d_name;
    if (name == "." || name == "..") return false;
    struct stat st {};
    return ::fstatat(folder.fd(), e.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
  });
}

// A branch name that stays a path inside refs/heads: no empty, hidden or
// ".." step, no step git itself would read as a lock, nothing but printable
// characters.
bool PlainRefName(std::string_view branch) {
  if (branch.empty() || branch.size() > 1024) return false;
  for (const char c : branch) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '\\') return false;
  }
  for (std::string_view step : Steps(branch)) {
    if (step.empty() || step.starts_with('.') || step.ends_with(".lock")) return false;
  }
  return true;
}

// Whether the regular file name in folder was last written before
// stale_before.
bool IsStale(const Folder& folder, const std::string& name, const base::Time& stale_before) {
  struct stat st {};
  if (::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return false;
  return base::ModTime(st).Before(stale_before);
}

// Calls found with the folder and name of every lock of folders that counts
// as stale by before (the locks RemoveStaleLocks looks at).
base::Status ForEachStaleLock(const GitFolders& folders, const std::vector<std::string>& branches,
                              const StaleBefore& before,
                              const std::function<void(const Folder&, const std::string&)>& found) {
  const Folder own(folders.own);
  if (!own.ok()) return base::Fail(base::ErrnoError(errno, "open", folders.own));
  const Folder common(folders.common);
  if (!common.ok()) return base::Fail(base::ErrnoError(errno, "open", folders.common));
  const auto look = [&](const Folder& in, const std::string& name, const base::Time& stale_before) {
    if (IsStale(in, name, stale_before)) found(in, name);
  };
  for (const std::string& name : LockNames(own)) {
    if (!IsShared(name)) look(own, name, before.owned);
  }
  for (std::string_view name : kSharedLocks) look(common, std::string(name), before.shared);

  std::vector<std::string> names = branches;
  if (const std::optional<std::string> head = ReadLinkFile(folders.own + "/HEAD")) {
    std::string_view ref = base::TrimSpace(*head);
    if (ref.starts_with("ref: refs/heads/")) names.emplace_back(ref.substr(16));
  }
  std::vector<std::string> ref_folders = {"refs/heads"};
  for (const std::string& remote : SubfolderNames(common, "refs/remotes"))
    ref_folders.push_back("refs/remotes/" + remote);
  for (const std::string& branch : names) {
    if (!PlainRefName(branch)) continue;
    const auto slash = branch.rfind('/');
    const std::string leaf = branch.substr(slash == std::string::npos ? 0 : slash + 1) + ".lock";
    const std::string parent = slash == std::string::npos ? "" : "/" + branch.substr(0, slash);
    for (const std::string& refs : ref_folders) {
      const Folder in = common.Sub(refs + parent);
      if (in.ok()) look(in, leaf, before.owned);
    }
  }
  return base::Ok();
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
  VORN_ASSIGN_OR_RETURN(const NamedFolder named, NamedGitFolder(tree));
  if (!named.own || fs::path(*named.own).parent_path() != fs::path(common) / "worktrees") {
    return base::Fail(NotOfTheProject(named.text));
  }
  return NamesBack(named, tree);
}

base::Result<GitFolders> WorktreeGitFolders(const std::string& dir) {
  VORN_ASSIGN_OR_RETURN(const std::string tree, RealPath(dir));
  struct stat st {};
  if (::lstat((tree + "/.git").c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return GitFolders{.own = tree + "/.git", .common = tree + "/.git"};
  }
  VORN_ASSIGN_OR_RETURN(const NamedFolder named, NamedGitFolder(tree));
  if (!named.own) return base::Fail(NotOfTheProject(named.text));
  VORN_RETURN_IF_ERROR(NamesBack(named, tree));
  const std::optional<std::string> common_text = ReadLinkFile(*named.own + "/commondir");
  auto common = common_text ? RealPath(Resolve(*common_text, *named.own)) : base::Fail(base::Error(""));
  if (!common || fs::path(*named.own).parent_path() != fs::path(*common) / "worktrees") {
    return base::Fail(NotOfTheProject(named.text));
  }
  return GitFolders{.own = *named.own, .common = *common};
}

base::Result<std::vector<std::string>> StaleLocks(const GitFolders& folders, const std::vector<std::string>& branches,
                                                  const StaleBefore& before) {
  std::vector<std::string> stale;
  VORN_RETURN_IF_ERROR(ForEachStaleLock(folders, branches, before, [&](const Folder& in, const std::string& name) {
    stale.push_back(in.path + "/" + name);
  }));
  return stale;
}

base::Result<std::vector<std::string>> RemoveStaleLocks(const GitFolders& folders,
                                                        const std::vector<std::string>& branches,
                                                        const StaleBefore& before) {
  std::vector<std::string> removed;
  VORN_RETURN_IF_ERROR(ForEachStaleLock(folders, branches, before, [&](const Folder& in, const std::string& name) {
    if (::unlinkat(in.fd(), name.c_str(), 0) == 0) removed.push_back(in.path + "/" + name);
  }));
  return removed;
}

}  // namespace vorn::gitx
