// The folder listing, session diff and session file queries.
#include "internal/runner/machinesetup/queries.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/gitx/gitx.h"
#include "internal/protocol/validate.h"

namespace vorn::machinesetup {
namespace {

namespace fs = std::filesystem;
namespace p = protocol;

// One allowance for all git commands of a session diff together, since they share a single
// context; it does not start again for each command.
constexpr auto kDiffLimit = std::chrono::seconds(30);
constexpr size_t kMergeBaseOutput = 1024;
constexpr size_t kLsFilesOutput = 65536;
constexpr size_t kMaxUntracked = 100;
// Only this many leading bytes are searched for a NUL, so one at index 8192 or later does not make
// a file binary.
constexpr size_t kBinaryProbe = 8192;

constexpr std::string_view kNotFullPath = "That is not a full path.";
constexpr std::string_view kFolderGoneText = "That folder is not on this machine any more.";
constexpr std::string_view kOutsideHome = "Only folders in your home folder can be browsed.";
constexpr std::string_view kNoPermission =
    "The system does not let Vorn see inside this folder. On a Mac, allow Vorn under System Settings \u2192 Privacy "
    "& Security \u2192 Files and Folders.";
constexpr std::string_view kCannotOpen = "This folder could not be opened.";
constexpr std::string_view kUnknownBase = "The session's base branch is not known.";
constexpr std::string_view kBadFilePath = "That file path cannot be read.";
constexpr std::string_view kSessionGone = "This session's folder is not on the machine any more.";
constexpr std::string_view kFileMissing = "This file is not in the session's folder.";
constexpr std::string_view kFileOutside = "That file is outside the session's folder.";
constexpr std::string_view kIsFolder = "That path is a folder, not a file.";

// Whether target (already resolved) lies in root (already resolved): the
// relative path can be formed and does not climb out.
bool Within(const fs::path& root, const fs::path& target) {
  // With root /home/me, the target /home/me gives ".", /home/me/a gives "a" and /home/you gives
  // "../you". Testing for "../" with its slash keeps a folder named "..data" inside. The
  // comparison is textual, hence the need for resolved paths.
  const std::string rel = target.lexically_relative(root).string();
  return !rel.empty() && rel != ".." && !rel.starts_with("../");
}

// The home test: resolves both; an error when either cannot be resolved. A
// path with a control character is never inside: the file system would see
// it cut at a NUL while the whole text is kept and stored.
base::Result<bool> HomeHolds(const std::string& home, const std::string& path) {
  if (home.empty() || p::HasControl(path)) return false;
  std::error_code ec;
  const fs::path real_home = fs::canonical(home, ec);
  if (ec) return base::Failf("{}: {}", home, ec.message());
  const fs::path real_path = fs::canonical(path, ec);
  if (ec) return base::Failf("{}: {}", path, ec.message());
  return Within(real_home, real_path);
}

bool Present(const fs::path& path) {
  std::error_code ec;
  // The link itself is looked at, so a dangling link counts as present. A status that cannot be
  // read counts as absent because ec is then set.
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// git -C worktree -c core.quotepath=off <gitx::kRunnerConfig> args, keeping at most cap bytes of
// standard output (the rest is read and dropped).
base::ProcessResult Git(const base::Context& ctx, const std::string& worktree, std::vector<std::string> args,
                        size_t cap) {
  args.insert(args.begin(), {"git", "-C", worktree, "-c", "core.quotepath=off"});
  // The first insert put five elements in front, so position 5 is right after "core.quotepath=off"
  // and before the subcommand, where git expects its global options. Changing the number of
  // elements above means changing this offset.
  args.insert(args.begin() + 5, gitx::kRunnerConfig.begin(), gitx::kRunnerConfig.end());
  auto run = base::RunProcess(ctx, {.argv = std::move(args), .output_cap = cap});
  if (!run) return base::ProcessResult{};
  return *run;
}

std::vector<std::string> SplitDiff(std::string_view diff) {
  // The added newline lets the first header match the same marker as later ones. Because the
  // marker includes the newline, a changed or context line holding "diff --git " does not split a
  // section: such lines begin with "+", "-" or a space.
  const std::string text = "\n" + std::string(diff);
  constexpr std::string_view kMarker = "\ndiff --git ";
  std::vector<std::string> sections;
  size_t at = 0;
  while (at <= text.size()) {
    const size_t next = text.find(kMarker, at);
    std::string_view piece =
        std::string_view(text).substr(at, next == std::string::npos ? std::string::npos : next - at);
    // The piece before the first marker is empty and is dropped here. Later pieces start just past
    // the marker, so the header text is put back in front of them.
    if (!base::Blank(piece)) {
      while (!piece.empty() && (piece.back() == '\n' || piece.back() == '\r')) piece.remove_suffix(1);
      sections.push_back("diff --git " + std::string(piece));
    }
    if (next == std::string::npos) break;
    at = next + kMarker.size();
  }
  return sections;
}

p::DiffFile ParseSection(std::string_view section) {
  // Modified is the default because a plain edit or a change of mode alone has no header line that
  // sets another status.
  p::DiffFile f{.status = std::string(p::kDiffModified)};
  // Header lines count only until the first "@@". After that, a removed line whose text is "-- x"
  // appears as "--- x" and must be counted as a deletion, not read as a file name.
  bool hunks = false;
  size_t at = 0;
  std::string_view first_line;
  while (at <= section.size()) {
    const size_t end = section.find('\n', at);
    const std::string_view line = section.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (at == 0) first_line = line;
    if (!hunks) {
      if (line.starts_with("@@")) {
        hunks = true;
      } else if (line.starts_with("new file mode")) {
        f.status = p::kDiffAdded;
      } else if (line.starts_with("deleted file mode")) {
        f.status = p::kDiffDeleted;
      } else if (line.starts_with("rename from ")) {
        f.status = p::kDiffRenamed;
        f.old_path = line.substr(12);
      } else if (line.starts_with("rename to ")) {
        f.path = line.substr(10);
      } else if (line.starts_with("Binary files ")) {
        f.binary = true;
      } else if (line.starts_with("+++ b/")) {
        f.path = line.substr(6);
      } else if (line.starts_with("--- a/") && f.path.empty()) {
        // The old name is used only while no other is known. For a deleted file the next line is
        // "+++ /dev/null", which does not match "+++ b/", so this name stays; otherwise the "+++
        // b/" line replaces it.
        f.path = line.substr(6);
      }
    } else if (line.starts_with("+")) {
      ++f.insertions;
    } else if (line.starts_with("-")) {
      ++f.deletions;
    }
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  // A binary file or a change of mode alone has no "---" and "+++" lines. The name then comes from
  // the header: "diff --git a/run.sh b/run.sh" loses its first 11 characters, and what follows "
  // b/" is "run.sh".
  if (f.path.empty()) {
    std::string_view rest = first_line;
    if (rest.starts_with("diff --git ")) rest.remove_prefix(11);
    if (const size_t b = rest.find(" b/"); b != std::string_view::npos) f.path = rest.substr(b + 3);
  }
  return f;
}

// The length of the valid UTF-8 sequence at s[i], or 0 (overlong forms,
// surrogates, values past U+10FFFF and a sequence cut short included).
size_t SequenceAt(std::string_view s, size_t i) {
  // The cast matters where char is signed: 0xC3 would be negative and fail the range tests. The
  // caller must pass i below s.size(), because the first byte is read unchecked.
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  // The ranges start at C2 because C0 and C1 could only begin overlong forms. The narrower
  // second-byte bounds do the rest: E0 and F0 raise the lower one against overlong forms, ED
  // lowers the upper one against surrogates, and F4 lowers it to stay within U+10FFFF.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // This must come before b(1) is read, or a sequence cut short would be read past its end.
  if (i + n > s.size()) return 0;
  if (b(1) < lo || b(1) > hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    if (b(k) < 0x80 || b(k) > 0xBF) return 0;
  }
  return n;
}

// The longest prefix of s that is valid UTF-8.
size_t ValidPrefix(std::string_view s) {
  // For "caf\xe9 cr" the answer is 3: E9 announces three bytes, but the space after it is no
  // continuation byte, so the walk stops in front of E9.
  size_t i = 0;
  while (i < s.size()) {
    const size_t n = SequenceAt(s, i);
    if (n == 0) break;
    i += n;
  }
  return i;
}

// The error number is a parameter because calls made before the text is built, such as close, may
// change errno.
std::string Errno(std::string_view op, const std::string& path, int err) {
  return fmt::format("{} {}: {}", op, path, std::strerror(err));
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  // "/home/me//src/./app/" becomes "/home/me/src/app/" here, and the loop then drops the last
  // slash. Since ".." is resolved by text alone, a link before it is not followed. The size test
  // in the loop keeps "/" whole.
  std::string clean = fs::path(path).lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean.empty() ? "." : clean;
}

bool InsideHome(const std::string& home, const std::string& path) {
  auto inside = HomeHolds(home, CleanPath(path));
  return inside && *inside;
}

p::FolderListing ListFolders(const std::string& home, const std::string& requested,
                             const std::map<std::string, std::string>& projects) {
  // The list starts out empty rather than absent, so an answer with an error still carries a list.
  p::FolderListing out{.home = home, .folders = std::vector<p::Folder>{}, .listed_at = base::Now().UTC()};
  out.path = CleanPath(requested.empty() ? home : requested);
  // "~" is not expanded, so "~/x" is refused like any other relative path.
  if (!out.path.starts_with("/")) {
    out.error = kNotFullPath;
    return out;
  }
  auto inside = HomeHolds(home, out.path);
  if (!inside || !*inside) {
    // An error from HomeHolds means that home or the folder could not be resolved, which is
    // reported as the folder being gone; a plain false means it lies elsewhere.
    out.error = inside ? kOutsideHome : kFolderGoneText;
    return out;
  }
  // At home itself parent stays empty, which leaves the caller no step up out of home.
  if (out.path != CleanPath(home)) out.parent = fs::path(out.path).parent_path().string();

  std::error_code ec;
  fs::directory_iterator it(out.path, ec);
  if (ec) {
    out.error =
        ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted ? kNoPermission : kCannotOpen;
    return out;
  }
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    names.push_back(it->path().filename().string());
  }
  // Directory order is unspecified, so all names are sorted before the limit applies; otherwise
  // the folders kept could differ from one call to the next.
  std::sort(names.begin(), names.end());
  std::map<std::string, std::string> by_folder;
  // Keys are cleaned to match full.string() below, so a project stored as "/home/me/app/" is still
  // found. If two keys clean to the same path, the later one in map order wins.
  for (const auto& [folder, project] : projects) by_folder[CleanPath(folder)] = project;
  std::vector<p::Folder>& folders = *out.folders;
  for (const std::string& name : names) {
    if (name.starts_with(".")) continue;
    const fs::path full = fs::path(out.path) / name;
    std::error_code type_ec;
    // symlink_status does not follow links, so a link to a folder has the type of a link and is
    // skipped.
    if (fs::symlink_status(full, type_ec).type() != fs::file_type::directory) continue;
    // Tested after hidden names, files and links are skipped, so exactly 500 folders are not
    // marked truncated; a 501st is needed.
    if (folders.size() == kMaxFolders) {
      out.truncated = true;
      break;
    }
    p::Folder folder{.name = name, .repo = Present(full / ".git")};
    if (auto found = by_folder.find(full.string()); found != by_folder.end()) folder.project = found->second;
    folders.push_back(std::move(folder));
  }
  // Display order is set only after the limit has chosen the folders. The stable sort keeps "A"
  // before "a", their earlier byte order.
  std::stable_sort(folders.begin(), folders.end(), [](const p::Folder& a, const p::Folder& b) {
    return base::AsciiLower(a.name) < base::AsciiLower(b.name);
  });
  return out;
}

ParsedDiff ParseDiff(std::string_view diff, bool cut) {
  ParsedDiff out;
  size_t patches = 0;
  for (const std::string& section : SplitDiff(diff)) {
    // Leaving here also skips the cut step at the end, rightly: an incomplete section is the last
    // one in the text, so the files already kept are whole.
    if (out.files.size() == kMaxDiffFiles) {
      out.truncated = true;
      return out;
    }
    p::DiffFile f = ParseSection(section);
    if (f.path.empty()) continue;
    if (!f.binary) {
      // A patch left out adds nothing to the total, so a smaller one after it may still fit. Path,
      // status and counts were parsed from the whole section and are kept either way.
      if (section.size() <= kMaxPatch && patches + section.size() <= kMaxPatches) {
        f.patch = section;
        patches += section.size();
      } else {
        f.patch_cut = true;
        out.truncated = true;
      }
    }
    out.files.push_back(std::move(f));
  }
  if (cut && !out.files.empty()) {
    out.files.back().patch.clear();
    out.files.back().patch_cut = true;
    out.truncated = true;
  }
  return out;
}

p::SessionDiff ReadSessionDiff(const base::Context& parent, const std::string& worktree, const std::string& base) {
  p::SessionDiff out{.base = base, .files = std::vector<p::DiffFile>{}, .read_at = base::Now().UTC()};
  // base becomes a git argument, so a name such as "-main" has to be stopped before git could take
  // it for an option.
  if (!p::ValidGitRef(base)) {
    out.error = kUnknownBase;
    return out;
  }
  // From here on, each way out of the function calls cancel first; a new early return must do the
  // same.
  auto [ctx, cancel] = base::WithTimeout(parent, kDiffLimit);
  std::string fork;
  bool decided = false;
  // The local branch is tried before origin's, so a worktree whose local base was deleted can
  // still be compared.
  for (const std::string& candidate : {base, "origin/" + base}) {
    const base::ProcessResult r = Git(ctx, worktree, {"merge-base", candidate, "HEAD"}, kMergeBaseOutput);
    if (r.exit_code != 0) continue;
    fork = std::string(base::TrimSpace(r.stdout_data));
    decided = true;
    break;
  }
  // An empty fork point is refused even after a zero exit code, because the diff below needs a
  // commit to compare with.
  if (!decided || fork.empty()) {
    cancel();
    out.error = "Could not find where this session's branch left " + base + ".";
    return out;
  }
  // With a single commit named, git compares it with the working tree, so uncommitted edits are
  // included. Optional locks are off so that reading does not contend with git commands running in
  // the worktree. External diff and textconv programs are kept out, and --find-renames yields the
  // rename lines that ParseSection reads.
  const base::ProcessResult diff = Git(ctx, worktree,
                                       {"--no-optional-locks", "diff", "--no-color", "--no-ext-diff", "--no-textconv",
                                        "--find-renames", fork},
                                       kMaxDiffOutput);
  // A failure that still produced text is not an error here: what was printed is parsed and shown.
  if (diff.exit_code != 0 && diff.stdout_data.empty()) {
    cancel();
    out.error = kDiffFailed;
    return out;
  }
  ParsedDiff parsed = ParseDiff(diff.stdout_data, diff.truncated || diff.stdout_data.size() >= kMaxDiffOutput);
  out.files = std::move(parsed.files);
  out.truncated = parsed.truncated;
  const base::ProcessResult others =
      Git(ctx, worktree, {"--no-optional-locks", "ls-files", "--others", "--exclude-standard"}, kLsFilesOutput);
  cancel();
  // If the untracked files cannot be listed, the diff already read is still returned, without an
  // error.
  if (others.exit_code != 0) return out;
  std::string_view rest = base::TrimSpace(others.stdout_data);
  while (!rest.empty() && out.untracked.size() < kMaxUntracked) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    if (!line.empty()) out.untracked.emplace_back(line);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return out;
}

p::SessionFile ReadSessionFile(const std::string& worktree, const std::string& path) {
  p::SessionFile out{.path = path, .read_at = base::Now().UTC()};
  if (!p::ValidSessionFilePath(path)) {
    out.error = kBadFilePath;
    return out;
  }
  std::error_code ec;
  const fs::path root = fs::canonical(worktree, ec);
  if (ec) {
    out.error = kSessionGone;
    return out;
  }
  // Joining drops the worktree when path is absolute, so this relies on the path check above
  // having refused such paths. Links are resolved here so that Within judges the real location.
  const fs::path file = fs::canonical(fs::path(worktree) / path, ec);
  if (ec) {
    out.error = ec == std::errc::no_such_file_or_directory ? std::string(kFileMissing)
                                                           : fmt::format("{}: {}", path, ec.message());
    return out;
  }
  if (!Within(root, file)) {
    out.error = kFileOutside;
    return out;
  }
  // Opened before it is looked at, and never through a link or blocking on
  // a FIFO: the agent may change the worktree between the check and the
  // read.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    // The path was free of links once resolved, so ELOOP means its last part has since become one.
    out.error = errno == ELOOP ? std::string(kFileOutside) : Errno("open", path, errno);
    return out;
  }
  // Zeroed so that a failed fstat leaves st_mode at 0, which tells that failure apart from a file
  // of the wrong type.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    // Saved before close, which may overwrite errno. The value is used only when fstat itself
    // failed.
    const int err = errno;
    const bool folder = S_ISDIR(st.st_mode);
    const bool failed = st.st_mode == 0;
    ::close(fd);
    out.error = folder ? std::string(kIsFolder) : failed ? Errno("stat", path, err) : std::string(kBadFilePath);
    return out;
  }
  out.size = static_cast<int64_t>(st.st_size);
  std::string bytes;
  // The extra byte tells a file of exactly the limit from a longer one without relying on st_size,
  // which may be out of date if the file is growing.
  bytes.resize(kMaxFileContent + 1);
  size_t have = 0;
  // A read may return fewer bytes than asked for, so reading goes on until the buffer is full or a
  // read returns 0 at the end of the file.
  while (have < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + have, bytes.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      out.error = Errno("read", path, err);
      return out;
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  ::close(fd);
  bytes.resize(have);
  if (bytes.size() > kMaxFileContent) {
    out.truncated = true;
    bytes.resize(kMaxFileContent);
  }
  const bool nul = std::string_view(bytes).substr(0, kBinaryProbe).find('\0') != std::string_view::npos;
  // A whole file must be valid UTF-8 throughout. A truncated one is not judged by that, since the
  // cut may have split a character. The size is reported for binary files too, but no content.
  if (nul || (!out.truncated && ValidPrefix(bytes) != bytes.size())) {
    out.binary = true;
    return out;
  }
  // If the cut leaves a lone C3 after 262,143 letters, the prefix ends before it and 262,143 bytes
  // are kept.
  if (out.truncated) bytes.resize(ValidPrefix(bytes));
  out.content = std::move(bytes);
  return out;
}

}  // namespace vorn::machinesetup
