#include "internal/gitx/repofiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>

#include "internal/base/files.h"
#include "internal/base/settled.h"
#include "internal/base/strings.h"
#include "internal/gitx/gitx.h"

namespace vorn::gitx {
namespace {

namespace fs = std::filesystem;

// Largest small file (a .git file, commondir, HEAD, a reference) read.
constexpr size_t kMaxSmallBytes = 4096;
// Most configuration files read for one answer, includes included.
constexpr size_t kMaxConfigFiles = 64;
// Most checkouts whose answers are kept; past it the cache starts afresh.
constexpr size_t kMaxCached = 512;

// The content of path, at most limit bytes; nullopt when it is missing,
// larger, not a regular file, or (with own) a link.
std::optional<std::string> ReadBounded(const std::string& path, size_t limit, bool own) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (own ? O_NOFOLLOW : 0));
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::string out;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) <= limit;
  char buf[8192];
  while (ok) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    out.append(buf, static_cast<size_t>(n));
    ok = out.size() <= limit;
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return out;
}

bool Unsafe(const std::string& s) { return s.empty() || s.find('\0') != std::string::npos; }

bool IsMissing(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

std::string Lower(std::string_view s) { return base::AsciiLower(std::string(s)); }

// Whether two keys name one variable: section and name in any case, the
// subsection exactly.
bool SameKey(std::string_view a, std::string_view b) {
  const size_t a1 = a.find('.'), a2 = a.rfind('.'), b1 = b.find('.'), b2 = b.rfind('.');
  if (a1 == std::string_view::npos || b1 == std::string_view::npos) return Lower(a) == Lower(b);
  return Lower(a.substr(0, a1)) == Lower(b.substr(0, b1)) && Lower(a.substr(a2)) == Lower(b.substr(b2)) &&
         a.substr(a1, a2 - a1) == b.substr(b1, b2 - b1);
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// Parses configuration text a line at a time, as git does.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  std::optional<ConfigEntries> Run() {
    while (Skip(), i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '#' || c == ';') {
        SkipLine();
      } else if (c == '[') {
        if (!Section()) return std::nullopt;
      } else if (std::isalpha(static_cast<unsigned char>(c))) {
        if (section_.empty() || !Entry()) return std::nullopt;
      } else {
        return std::nullopt;
      }
    }
    return std::move(out_);
  }

 private:
  // Spaces, tabs and line ends (and a UTF-8 byte order mark at the start).
  void Skip() {
    if (i_ == 0 && s_.starts_with("\xEF\xBB\xBF")) i_ = 3;
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  void SkipLine() {
    while (i_ < s_.size() && s_[i_] != '\n') ++i_;
  }

  // "[name]", "[name "sub"]" or the older "[name.sub]".
  bool Section() {
    ++i_;
    std::string name;
    while (i_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[i_])) || s_[i_] == '-' || s_[i_] == '.')) {
      name += static_cast<char>(std::tolower(static_cast<unsigned char>(s_[i_++])));
    }
    if (name.empty() || i_ >= s_.size()) return false;
    if (s_[i_] == ']') {
      ++i_;
      section_ = name;  // "name.sub" of the older form is lower case, as git has it
      return true;
    }
    if (s_[i_] != ' ' || name.find('.') != std::string::npos) return false;
    while (i_ < s_.size() && s_[i_] == ' ') ++i_;
    if (i_ >= s_.size() || s_[i_++] != '"') return false;
    std::string sub;
    while (i_ < s_.size() && s_[i_] != '"') {
      if (s_[i_] == '\n') return false;
      if (s_[i_] == '\\' && i_ + 1 < s_.size()) ++i_;
      sub += s_[i_++];
    }
    if (i_ + 1 >= s_.size() || s_[i_ + 1] != ']') return false;
    i_ += 2;
    section_ = name + "." + sub;
    return true;
  }

  // "key", "key = value": a bare key counts as "".
  bool Entry() {
    std::string key;
    while (i_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[i_])) || s_[i_] == '-')) {
      key += static_cast<char>(std::tolower(static_cast<unsigned char>(s_[i_++])));
    }
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
    std::string value;
    if (i_ < s_.size() && s_[i_] == '=') {
      ++i_;
      if (!Value(value)) return false;
    } else if (i_ < s_.size() && s_[i_] != '\n' && s_[i_] != '\r' && s_[i_] != '#' && s_[i_] != ';') {
      return false;
    } else {
      SkipLine();
    }
    out_.emplace_back(section_ + "." + key, std::move(value));
    return true;
  }

  // The rest of the line as git reads it: quotes, escapes and continued
  // lines; outside quotes a comment ends it, and each blank becomes a space,
  // except at either end.
  bool Value(std::string& out) {
    bool quoted = false;
    size_t spaces = 0;
    for (; i_ < s_.size(); ++i_) {
      const char c = s_[i_];
      if (c == '\n') break;
      if (!quoted && std::isspace(static_cast<unsigned char>(c))) {
        if (!out.empty()) ++spaces;
        continue;
      }
      if (!quoted && (c == '#' || c == ';')) {
        SkipLine();
        break;
      }
      out.append(spaces, ' ');
      spaces = 0;
      if (c == '"') {
        quoted = !quoted;
        continue;
      }
      if (c != '\\') {
        out += c;
        continue;
      }
      if (++i_ >= s_.size()) return false;
      const char e = s_[i_];
      if (e == '\n') continue;
      if (e == '\r' && i_ + 1 < s_.size() && s_[i_ + 1] == '\n') {
        ++i_;
        continue;
      }
      static constexpr char kEscapes[] = "ntb\"\\", kMeanings[] = "\n\t\b\"\\";
      const char* at = e == 0 ? nullptr : std::strchr(kEscapes, e);
      if (at == nullptr) return false;
      out += kMeanings[at - kEscapes];
    }
    return !quoted;
  }

  std::string_view s_;
  size_t i_ = 0;
  std::string section_;
  ConfigEntries out_;
};

// The files read for one answer, in the order read, missing ones included
// (a file that appears later changes the answer).
struct Reading {
  std::vector<std::string> files;
  ConfigEntries entries;
  size_t bytes = 0;  // of every file read, includes included
  bool unsure = false;
};

std::string ExpandPath(const std::string& path, const std::string& including) {
  if (path.starts_with("~/")) return Env("HOME") + path.substr(1);
  if (!path.empty() && path[0] == '/') return path;
  return (fs::path(including).parent_path() / path).string();
}

// Reads one configuration file into r with its includes; own files are
// never read through a link.
void ReadConfigFile(const std::string& path, bool own, int depth, Reading& r) {
  // Includes may fan out (a file including another twice, ten deep): past
  // these bounds the answer is git's.
  if (r.files.size() >= kMaxConfigFiles || r.bytes > kMaxConfigBytes) {
    r.unsure = true;
    return;
  }
  r.files.push_back(path);
  if (IsMissing(path)) return;
  auto text = ReadBounded(path, kMaxConfigBytes - r.bytes, own);
  if (text) r.bytes += text->size();
  auto entries = text ? ParseConfig(*text) : std::nullopt;
  if (!entries) {
    r.unsure = true;
    return;
  }
  for (auto& [key, value] : *entries) {
    if (key.starts_with("includeif.")) {
      // Whether it applies is git's to say; its file is stamped with the
      // rest, so that git is asked again when it changes.
      r.unsure = true;
      if (key.ends_with(".path") && !value.empty() && r.files.size() < kMaxConfigFiles) {
        r.files.push_back(ExpandPath(value, path));
      }
      continue;
    }
    if (key == "include.path") {
      if (depth >= kMaxIncludeDepth || value.empty()) {
        r.unsure = r.unsure || !value.empty();
        continue;
      }
      ReadConfigFile(ExpandPath(value, path), false, depth + 1, r);
      continue;
    }
    r.entries.emplace_back(std::move(key), std::move(value));
  }
}

// The git folder and the common git folder of the checkout at dir.
struct GitDirs {
  std::string git, common;
  std::vector<std::string> files;  // what locating them read
};

// Whether the git folder a ".git" file names is a linked worktree's that
// names that file back, as `git worktree add` leaves them. A ".git" file is
// where an agent writes: one that names a git folder of its own making is
// left to the caller, who knows the project and checks the link before any
// git runs there; its files are not read as the checkout's.
bool NamesItBack(const std::string& git, const std::string& dot, std::vector<std::string>& files) {
  const std::string back_file = git + "/gitdir";
  files.push_back(back_file);
  auto text = ReadBounded(back_file, kMaxSmallBytes, true);
  if (!text) return false;
  std::string back(base::TrimSpace(*text));
  if (Unsafe(back) || back.find('\n') != std::string::npos) return false;
  if (back[0] != '/') back = git + "/" + back;
  std::error_code ec1, ec2;
  const fs::path a = fs::canonical(back, ec1), b = fs::canonical(dot, ec2);
  return !ec1 && !ec2 && a == b;
}

std::optional<GitDirs> Locate(const std::string& dir) {
  GitDirs d;
  const std::string dot = dir + "/.git";
  d.files.push_back(dot);
  struct stat st {};
  if (::lstat(dot.c_str(), &st) != 0) return std::nullopt;
  if (S_ISDIR(st.st_mode)) {
    d.git = dot;
  } else if (S_ISREG(st.st_mode)) {
    auto text = ReadBounded(dot, kMaxSmallBytes, true);
    if (!text || !text->starts_with("gitdir: ")) return std::nullopt;
    std::string to(base::TrimSpace(std::string_view(*text).substr(8)));
    if (to.empty() || to.find('\n') != std::string::npos || to.find('\0') != std::string::npos) return std::nullopt;
    d.git = to[0] == '/' ? to : dir + "/" + to;
    if (!NamesItBack(d.git, dot, d.files)) return std::nullopt;
  } else {
    return std::nullopt;  // a link: git's answer, not ours
  }
  const std::string common_file = d.git + "/commondir";
  d.files.push_back(common_file);
  d.common = d.git;
  if (!IsMissing(common_file)) {
    auto text = ReadBounded(common_file, kMaxSmallBytes, true);
    if (!text) return std::nullopt;
    std::string to(base::TrimSpace(*text));
    if (to.empty() || to.find('\n') != std::string::npos || to.find('\0') != std::string::npos) return std::nullopt;
    d.common = to[0] == '/' ? to : d.git + "/" + to;
  }
  return d;
}

// Configuration passed through the environment, or a git folder named by
// it, is git's to read.
bool EnvironmentDecides() {
  for (const char* name : {"GIT_CONFIG_PARAMETERS", "GIT_CONFIG_COUNT", "GIT_CONFIG", "GIT_DIR", "GIT_COMMON_DIR"}) {
    if (std::getenv(name) != nullptr) return true;
  }
  return false;
}

Reading ReadAll(const std::string& dir) {
  Reading r;
  if (EnvironmentDecides()) {
    r.unsure = true;
    return r;
  }
  auto dirs = Locate(dir);
  if (!dirs) {
    r.files = {dir + "/.git"};
    r.unsure = true;
    return r;
  }
  if (std::getenv("GIT_CONFIG_NOSYSTEM") == nullptr) {
    const std::string system = Env("GIT_CONFIG_SYSTEM");
    ReadConfigFile(system.empty() ? "/etc/gitconfig" : system, false, 0, r);
  }
  if (const char* global = std::getenv("GIT_CONFIG_GLOBAL"); global != nullptr) {
    if (*global != 0) ReadConfigFile(global, false, 0, r);
  } else {
    const std::string xdg = Env("XDG_CONFIG_HOME"), home = Env("HOME");
    if (!xdg.empty()) {
      ReadConfigFile(xdg + "/git/config", false, 0, r);
    } else if (!home.empty()) {
      ReadConfigFile(home + "/.config/git/config", false, 0, r);
    }
    if (!home.empty()) ReadConfigFile(home + "/.gitconfig", false, 0, r);
  }
  r.files.insert(r.files.end(), dirs->files.begin(), dirs->files.end());
  ReadConfigFile(dirs->common + "/config", true, 0, r);
  for (const auto& [key, value] : r.entries) {
    // Per-worktree files and other reference stores are git's to read.
    if (key == "extensions.worktreeconfig" || key == "extensions.refstorage") r.unsure = true;
  }
  // A checkout's own settings, where extensions.worktreeConfig reads them.
  r.files.push_back(dirs->git + "/config.worktree");
  return r;
}

// An answer kept behind the stamps of the files it came from.
struct Kept {
  std::vector<std::string> files;
  std::string stamps;
  std::optional<std::string> answer;
};

class AnswerCache {
 public:
  // The answer for key, asking `compute` (with the files it read into the
  // stamp) when none is kept or a file changed.
  template <typename Compute>
  std::optional<std::string> Get(const std::string& key, Compute compute) {
    {
      std::lock_guard lock(mu_);
      if (auto it = kept_.find(key); it != kept_.end() && base::FileStamps(it->second.files) == it->second.stamps) {
        return it->second.answer;
      }
    }
    Kept k;
    k.answer = compute(k.files);
    // Stamped after the read: a file changed meanwhile is not settled, and
    // an answer from unsettled files is not kept.
    k.stamps = base::FileStamps(k.files);
    if (!base::FilesSettled(k.files)) return k.answer;
    std::lock_guard lock(mu_);
    if (kept_.size() >= kMaxCached) kept_.clear();
    kept_[key] = k;
    return k.answer;
  }

 private:
  std::mutex mu_;
  std::map<std::string, Kept> kept_;
};

AnswerCache& Answers() {
  static AnswerCache* cache = new AnswerCache();
  return *cache;
}

// The reference a symbolic reference file names ("ref: <name>"); "" for a
// file that holds an object name; nullopt when it cannot be read.
std::optional<std::string> SymbolicTarget(const std::string& path) {
  auto text = ReadBounded(path, kMaxSmallBytes, true);
  if (!text) return std::nullopt;
  const std::string_view line = base::TrimSpace(*text);
  if (!line.starts_with("ref: ")) return std::string();
  std::string target(base::TrimSpace(line.substr(5)));
  if (Unsafe(target) || target.find('\n') != std::string::npos || target.find("..") != std::string::npos) {
    return std::nullopt;
  }
  return target;
}

// The references of a common git folder, loose or packed; packed-refs is
// read at most once, when a name is not found loose.
class Refs {
 public:
  explicit Refs(std::string common) : common_(std::move(common)) {}

  // Whether a reference of that full name exists; nullopt when packed-refs
  // cannot be read.
  std::optional<bool> Exists(const std::string& name) {
    struct stat st {};
    if (::lstat((common_ + "/" + name).c_str(), &st) == 0) return true;
    if (!packed_) {
      const std::string path = common_ + "/packed-refs";
      packed_ = IsMissing(path) ? std::optional<std::string>("") : ReadBounded(path, 64 << 20, true);
    }
    if (!*packed_) return std::nullopt;
    return (*packed_)->find(" " + name + "\n") != std::string::npos;
  }

 private:
  std::string common_;
  std::optional<std::optional<std::string>> packed_;
};

// A big-endian number of n bytes at data[at], which the caller has bounded.
uint32_t BigEndian(std::string_view data, size_t at, size_t n) {
  uint32_t v = 0;
  for (size_t i = 0; i < n; i++) v = (v << 8) | static_cast<unsigned char>(data[at + i]);
  return v;
}

bool SameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Reads git's index file (versions 2 to 4) to find whether an entry's name
// is path. Every length in the file is checked against what is left of it;
// whatever it holds that is not understood leaves the answer to git.
class IndexReader {
 public:
  IndexReader(std::string_view data, size_t hash_bytes) : d_(data), hash_(hash_bytes) {}

  std::optional<bool> Records(std::string_view path) {
    if (d_.size() < 12 + hash_ || d_.substr(0, 4) != "DIRC") return std::nullopt;
    version_ = BigEndian(d_, 4, 4);
    if (version_ < 2 || version_ > 4) return std::nullopt;
    const uint32_t count = BigEndian(d_, 8, 4);
    end_ = d_.size() - hash_;  // the checksum closes the file
    at_ = 12;
    bool found = false;
    for (uint32_t i = 0; i < count; i++) {
      auto name = NextName();
      if (!name) return std::nullopt;
      found = found || SameIgnoringCase(*name, path);
    }
    // A split index keeps entries in another file, a sparse one folders
    // standing for the files under them.
    while (at_ < end_) {
      if (end_ - at_ < 8) return std::nullopt;
      const std::string_view signature = d_.substr(at_, 4);
      const uint32_t size = BigEndian(d_, at_ + 4, 4);
      if (signature == "link" || signature == "sdir" || size > end_ - at_ - 8) return std::nullopt;
      at_ += 8 + size;
    }
    return found;
  }

 private:
  // The next entry's name; nullopt when the entry runs past the end, is a
  // sparse folder, or is not one of its version.
  std::optional<std::string_view> NextName() {
    const size_t flags_at = at_ + 40 + hash_;
    if (flags_at + 2 > end_) return std::nullopt;
    if ((BigEndian(d_, at_ + 24, 4) & 0170000) == 0040000) return std::nullopt;
    size_t name_at = flags_at + 2;
    if (BigEndian(d_, flags_at, 2) & 0x4000) {
      if (version_ < 3) return std::nullopt;
      name_at += 2;
    }
    if (name_at > end_) return std::nullopt;
    const size_t length = BigEndian(d_, flags_at, 2) & 0xFFF;  // 0xFFF: that long or longer
    if (version_ == 4) {
      auto name = PrefixedName(name_at);
      if (!name || (length < 0xFFF && name->size() != length)) return std::nullopt;
      return name;
    }
    const size_t nul = d_.find('\0', name_at);
    if (nul == std::string_view::npos || nul >= end_ || (length < 0xFFF && nul - name_at != length)) {
      return std::nullopt;
    }
    // One to eight NULs pad the entry to a multiple of eight bytes.
    const size_t next = at_ + ((nul - at_ + 8) & ~size_t{7});
    if (next > end_) return std::nullopt;
    at_ = next;
    return d_.substr(name_at, nul - name_at);
  }

  // Version 4: how many bytes of the last name to drop, as git's offset
  // varint, then the rest of the name up to a NUL.
  std::optional<std::string_view> PrefixedName(size_t at) {
    uint64_t drop = 0;
    for (;;) {
      if (at >= end_ || drop > (uint64_t{1} << 40)) return std::nullopt;
      const unsigned char c = static_cast<unsigned char>(d_[at++]);
      drop = (drop << 7) | (c & 127);
      if (!(c & 128)) break;
      drop++;
    }
    if (drop > last_.size()) return std::nullopt;
    const size_t nul = d_.find('\0', at);
    if (nul == std::string_view::npos || nul >= end_) return std::nullopt;
    last_.resize(last_.size() - drop);
    last_.append(d_.substr(at, nul - at));
    at_ = nul + 1;
    return last_;
  }

  std::string_view d_;
  size_t hash_;
  uint32_t version_ = 0;
  size_t end_ = 0;
  size_t at_ = 0;
  std::string last_;  // version 4's last name
};

}  // namespace

std::optional<bool> IndexTracks(const std::string& dir, std::string_view path) {
  for (const char* name : {"GIT_INDEX_FILE", "GIT_WORK_TREE"}) {
    if (std::getenv(name) != nullptr) return std::nullopt;
  }
  if (Unsafe(std::string(path))) return std::nullopt;
  auto config = ReadRepoConfig(dir);  // leaves GIT_DIR and the like to git
  if (!config) return std::nullopt;
  auto dirs = Locate(dir);
  if (!dirs) return std::nullopt;
  if (config->Get("core.worktree") || config->Get("core.bare").value_or("false") != "false") return std::nullopt;
  const std::string format = Lower(config->Get("extensions.objectformat").value_or("sha1"));
  if (format != "sha1" && format != "sha256") return std::nullopt;
  // What git takes for a git folder: else it would look further up.
  struct stat st {};
  if (::lstat((dirs->git + "/HEAD").c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // A checkout of another user's is git's to judge (safe.directory).
  for (const std::string& own : {dir, dirs->git}) {
    if (::stat(own.c_str(), &st) != 0 || st.st_uid != ::geteuid()) return std::nullopt;
  }
  const std::string index = dirs->git + "/index";
  if (IsMissing(index)) return false;
  auto data = ReadBounded(index, kMaxIndexBytes, true);
  if (!data) return std::nullopt;
  return IndexReader(*data, format == "sha1" ? 20 : 32).Records(path);
}

std::optional<ConfigEntries> ParseConfig(std::string_view text) { return Parser(text).Run(); }

bool LinksBack(const std::string& dir) {
  struct stat st {};
  return ::lstat((dir + "/.git").c_str(), &st) == 0 && S_ISREG(st.st_mode) && Locate(dir).has_value();
}

std::optional<std::string> RepoConfig::Get(std::string_view key) const {
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (SameKey(it->first, key)) return it->second;
  }
  return std::nullopt;
}

std::vector<std::string> RepoConfig::GetAll(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : entries) {
    if (SameKey(k, key)) out.push_back(v);
  }
  return out;
}

std::string RepoConfig::RemoteURL(std::string_view remote) const {
  const auto urls = GetAll("remote." + std::string(remote) + ".url");
  if (urls.empty()) return "";
  const std::string& url = urls.front();
  // url.<base>.insteadof = <prefix>: the longest prefix wins.
  std::string base, prefix;
  for (const auto& [key, value] : entries) {
    if (!key.starts_with("url.") || Lower(key.substr(key.rfind('.'))) != ".insteadof") continue;
    if (value.empty() || !url.starts_with(value) || value.size() <= prefix.size()) continue;
    prefix = value;
    base = key.substr(4, key.rfind('.') - 4);
  }
  return prefix.empty() ? url : base + url.substr(prefix.size());
}

std::optional<RepoConfig> ReadRepoConfig(const std::string& dir) {
  Reading r = ReadAll(dir);
  if (r.unsure) return std::nullopt;
  return RepoConfig{.entries = std::move(r.entries)};
}

std::string CachedRemoteURL(const base::Context& ctx, const std::string& dir, const std::string& remote) {
  auto answer = Answers().Get("url\n" + remote + "\n" + dir, [&](std::vector<std::string>& files) {
    Reading r = ReadAll(dir);
    files = std::move(r.files);
    if (!r.unsure) return std::optional<std::string>(RepoConfig{.entries = std::move(r.entries)}.RemoteURL(remote));
    auto out = Ask(ctx, dir, {"remote", "get-url", remote});
    return std::optional<std::string>(out ? *out : "");
  });
  return answer.value_or("");
}

std::optional<std::string> CachedConfigValue(const base::Context& ctx, const std::string& dir, const std::string& key) {
  return Answers().Get("config\n" + key + "\n" + dir, [&](std::vector<std::string>& files) {
    Reading r = ReadAll(dir);
    files = std::move(r.files);
    if (!r.unsure) return RepoConfig{.entries = std::move(r.entries)}.Get(key);
    auto out = Ask(ctx, dir, {"config", "--get", key});
    return out ? std::optional<std::string>(*out) : std::nullopt;
  });
}

std::optional<std::string> HeadBranch(const std::string& dir) {
  if (EnvironmentDecides()) return std::nullopt;
  auto dirs = Locate(dir);
  if (!dirs || base::Exists(dirs->common + "/reftable")) return std::nullopt;
  auto target = SymbolicTarget(dirs->git + "/HEAD");
  if (!target) return std::nullopt;
  if (target->empty()) return "HEAD";
  if (!target->starts_with("refs/heads/")) return std::nullopt;
  const std::string name = target->substr(11);
  Refs refs(dirs->common);
  if (!refs.Exists(*target).value_or(false)) return std::nullopt;  // unborn: git fails
  // git shortens to a longer form when another reference of that short name exists.
  for (const std::string& other :
       {name, "refs/" + name, "refs/tags/" + name, "refs/remotes/" + name, "refs/remotes/" + name + "/HEAD"}) {
    auto exists = refs.Exists(other);
    if (!exists || *exists) return std::nullopt;
  }
  return name;
}

std::optional<std::string> RemoteHeadBranch(const std::string& dir, const std::string& remote) {
  if (EnvironmentDecides() || Unsafe(remote) || remote.find('/') != std::string::npos) return std::nullopt;
  auto dirs = Locate(dir);
  if (!dirs || base::Exists(dirs->common + "/reftable")) return std::nullopt;
  const std::string prefix = "refs/remotes/" + remote + "/";
  const std::string path = dirs->common + "/" + prefix + "HEAD";
  if (IsMissing(path)) return std::string();  // symbolic references are never packed
  auto target = SymbolicTarget(path);
  if (!target) return std::nullopt;
  if (target->empty()) return std::string();
  if (!target->starts_with(prefix)) return std::nullopt;
  return target->substr(prefix.size());
}

}  // namespace vorn::gitx
