#include "internal/envfile/envfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <set>

#include <fmt/format.h>

#include "internal/base/error.h"

namespace vorn::envfile {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsKeyStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool IsKeyChar(char c) { return IsKeyStart(c) || (c >= '0' && c <= '9') || c == '.'; }

// A cursor over the whole file; quoted values may run across lines, so the
// parser works on the text rather than on split lines.
class Parser {
 public:
  explicit Parser(std::string text) : s_(std::move(text)) {}

  base::Result<Entries> Run() {
    Entries out;
    while (i_ < s_.size()) {
      SkipBlanks();
      if (AtLineEnd()) {
        NextLine();
        continue;
      }
      if (s_[i_] == '#') {
        SkipToLineEnd();
        NextLine();
        continue;
      }
      auto entry = Entry();
      if (!entry) return base::Fail(entry.error());
      out.push_back(std::move(*entry));
      NextLine();
    }
    return out;
  }

 private:
  bool AtLineEnd() const { return i_ >= s_.size() || s_[i_] == '\n'; }
  void SkipBlanks() {
    while (i_ < s_.size() && IsBlank(s_[i_])) ++i_;
  }
  void SkipToLineEnd() {
    while (!AtLineEnd()) ++i_;
  }
  void NextLine() {
    if (i_ < s_.size()) ++i_;  // the '\n'
    ++line_;
  }
  base::Error Bad(std::string_view what) const { return base::Errorf("line {}: {}", line_, what); }

  base::Result<std::pair<std::string, std::string>> Entry() {
    if (s_.compare(i_, 6, "export") == 0 && i_ + 6 < s_.size() && IsBlank(s_[i_ + 6])) {
      i_ += 6;
      SkipBlanks();
    }
    if (i_ >= s_.size() || !IsKeyStart(s_[i_])) return base::Fail(Bad("expected a variable name"));
    const size_t key_start = i_;
    while (i_ < s_.size() && IsKeyChar(s_[i_])) ++i_;
    std::string key = s_.substr(key_start, i_ - key_start);
    SkipBlanks();
    if (i_ >= s_.size() || s_[i_] != '=') return base::Fail(Bad("expected '=' after " + key));
    ++i_;
    SkipBlanks();
    auto value = Value();
    if (!value) return base::Fail(value.error());
    return std::pair{std::move(key), std::move(*value)};
  }

  base::Result<std::string> Value() {
    if (i_ < s_.size() && (s_[i_] == '\'' || s_[i_] == '"')) {
      auto v = s_[i_] == '\'' ? SingleQuoted() : DoubleQuoted();
      if (!v) return v;
      SkipBlanks();
      if (i_ < s_.size() && s_[i_] == '#') SkipToLineEnd();
      if (!AtLineEnd()) return base::Fail(Bad("unexpected text after the quoted value"));
      return v;
    }
    const size_t start = i_;
    size_t end = start;
    while (!AtLineEnd()) {
      if (s_[i_] == '#' && i_ > start && IsBlank(s_[i_ - 1])) {
        SkipToLineEnd();
        break;
      }
      ++i_;
      end = i_;
    }
    while (end > start && IsBlank(s_[end - 1])) --end;
    return s_.substr(start, end - start);
  }

  base::Result<std::string> SingleQuoted() {
    const int start_line = line_;
    ++i_;
    std::string v;
    for (; i_ < s_.size(); ++i_) {
      if (s_[i_] == '\'') {
        ++i_;
        return v;
      }
      if (s_[i_] == '\n') ++line_;
      v.push_back(s_[i_]);
    }
    return base::Failf("line {}: unterminated quoted value", start_line);
  }

  base::Result<std::string> DoubleQuoted() {
    const int start_line = line_;
    ++i_;
    std::string v;
    for (; i_ < s_.size(); ++i_) {
      char c = s_[i_];
      if (c == '"') {
        ++i_;
        return v;
      }
      if (c == '\\' && i_ + 1 < s_.size()) {
        char e = s_[++i_];
        switch (e) {
          case 'n': v.push_back('\n'); continue;
          case 'r': v.push_back('\r'); continue;
          case 't': v.push_back('\t'); continue;
          case '"': v.push_back('"'); continue;
          case '\\': v.push_back('\\'); continue;
          default:
            v.push_back('\\');
            c = e;
            break;
        }
      }
      if (c == '\n') ++line_;
      v.push_back(c);
    }
    return base::Failf("line {}: unterminated quoted value", start_line);
  }

  std::string s_;
  size_t i_ = 0;
  int line_ = 1;
};

std::string Normalize(std::string_view content) {
  if (content.starts_with("\xEF\xBB\xBF")) content.remove_prefix(3);
  std::string out;
  out.reserve(content.size());
  for (size_t i = 0; i < content.size(); ++i) {
    if (content[i] == '\r' && i + 1 < content.size() && content[i + 1] == '\n') continue;
    out.push_back(content[i]);
  }
  return out;
}

std::string Parent(const std::string& dir) {
  size_t slash = dir.find_last_of('/');
  if (slash == std::string::npos) return dir;
  return slash == 0 ? "/" : dir.substr(0, slash);
}

// The names a file may not set, by family, each with why; names are
// separated by blanks, and a trailing '*' matches any rest of the name.
// TMPDIR, locale and colour settings, tokens and the runner's own settings
// stay the file's to give: they choose no code.
struct Family {
  std::string_view why;
  std::string_view names;
};
constexpr Family kRunsOtherCode[] = {
    {"which program a bare name runs", "PATH"},
    {"libraries the loader puts into every program", "LD_* DYLD_* GCONV_PATH GLIBC_TUNABLES"},
    {"OpenSSL's configuration, the folder its relative includes are read from and its module folders: the "
     "providers and engines they name are loaded as code by every program that links OpenSSL, the runner "
     "itself, ssh and gcloud among them",
     "OPENSSL_CONF OPENSSL_CONF_INCLUDE OPENSSL_MODULES OPENSSL_ENGINES"},
    {"libraries and helpers loaded for sign-in: ssh's security-key provider and helper, Kerberos's "
     "configuration (its plugin modules, for ssh's and git's https sign-in) and the list of GSS mechanism "
     "libraries",
     "SSH_SK_PROVIDER SSH_SK_HELPER KRB5_CONFIG GSS_MECH_CONFIG"},
    {"message bus addresses: a unixexec: address names a program that is started to carry the bus, by the "
     "browser opener and by the keyrings gh and git's credential helpers use",
     "DBUS_SESSION_BUS_ADDRESS DBUS_SYSTEM_BUS_ADDRESS DBUS_STARTER_ADDRESS"},
    {"git's ssh, askpass, editor, pager, exec path, config and folders", "GIT_*"},
    {"files and commands a shell runs as it starts or prompts",
     "BASH_* ENV SHELL SHELLOPTS BASHOPTS ZDOTDIR PROMPT_COMMAND IFS"},
    {"modules and options an interpreter loads before the program",
     "NODE_OPTIONS NODE_PATH NPM_CONFIG_* PYTHON* PERL5OPT PERL5LIB PERLLIB PERL5DB RUBYOPT RUBYLIB "
     "JAVA_TOOL_OPTIONS _JAVA_OPTIONS JDK_JAVA_OPTIONS"},
    {"the folders a version manager's shims take node, python or npm from, and the hooks they source",
     "VOLTA_HOME ASDF_* MISE_* PYENV_* NODENV_* COREPACK_HOME"},
    {"programs started to edit, page, browse or ask for a password",
     "EDITOR VISUAL PAGER MANPAGER LESSOPEN LESSCLOSE BROWSER SSH_ASKPASS* SUDO_ASKPASS GH_EDITOR GH_PAGER GH_BROWSER"},
    {"the gh that gh writes into git's credential helper", "GH_PATH"},
    {"folders whose config names commands: git's, ssh's, gh's, gpg's, the agents'",
     "HOME XDG_CONFIG_HOME XDG_CONFIG_DIRS GH_CONFIG_DIR GNUPGHOME CLAUDE_CONFIG_DIR CODEX_HOME"},
    {"the folders of .desktop files and mimeapps.list, which choose the program the browser opener runs with "
     "an address, and of gh's extensions; the desktop opener's module folders and launcher",
     "XDG_DATA_HOME XDG_DATA_DIRS GIO_MODULE_DIR GIO_EXTRA_MODULES GIO_LAUNCH_DESKTOP"},
    {"the folder of curl's .curlrc, read by the curl of every install step: it can load an engine library and "
     "read further config files",
     "CURL_HOME"},
    {"gcloud's Python, its arguments and site packages, the Python of gsutil and bq, its config folder (whose "
     "virtualenv gcloud activates) and its properties, which name programs and credential files; the switch "
     "that lets a Google credentials file name a command to run",
     "CLOUDSDK_* GOOGLE_EXTERNAL_ACCOUNT_ALLOW_EXECUTABLES"},
    {"docker's config folder: the CLI plugins, plugin folders and credential helpers of the clean-up's docker",
     "DOCKER_CONFIG"},
    {"package installers' settings, which choose the index, the interpreter or the config file a package "
     "comes from: pip's and pipx's, npm's global prefix (whose etc/npmrc npm reads) and Homebrew's",
     "PIP_* PIPX_* PREFIX HOMEBREW_*"},
    {"the shell an agent runs its commands in, the prefix that wraps each of them and the file sourced before "
     "each",
     "CLAUDE_CODE_SHELL CLAUDE_CODE_SHELL_PREFIX CLAUDE_CODE_GIT_BASH_PATH CLAUDE_ENV_FILE"},
};

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool Matches(std::string_view pattern, std::string_view name) {
  const bool prefix = pattern.ends_with('*');
  if (prefix) pattern.remove_suffix(1);
  if (prefix ? name.size() < pattern.size() : name.size() != pattern.size()) return false;
  for (size_t i = 0; i < pattern.size(); i++) {
    if (Upper(name[i]) != pattern[i]) return false;
  }
  return true;
}

// The path with every link resolved; "" when it cannot be resolved.
std::string RealPath(const std::string& path) {
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) == nullptr ? "" : std::string(buf);
}

// Whether real (a resolved path, "" for none) is one of rooms or lies below
// one, or a folder from real up to the root passes is_room.
bool InAnyRoom(const std::string& real, const std::vector<std::string>& rooms, const RoomTest& is_room) {
  if (real.empty()) return false;
  for (const std::string& room : rooms) {
    if (real == room || (real.starts_with(room) && (room == "/" || real[room.size()] == '/'))) return true;
  }
  if (!is_room) return false;
  for (std::string dir = real;; dir = Parent(dir)) {
    if (is_room(dir)) return true;
    if (dir == "/" || dir.find('/') == std::string::npos) return false;
  }
}

// The content of the regular file at path (links followed), at most
// kMaxFileBytes. What it names is looked at before it is opened, since
// opening a device may itself do something, and again once open, since the
// name may have been pointed elsewhere in between; O_NONBLOCK keeps a FIFO
// put there meanwhile from holding the open up.
base::Result<std::string> ReadRegular(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::Fail(base::ErrnoError(errno, "stat", path));
  if (!S_ISREG(st.st_mode)) return base::Fail(ErrNotRegular());
  if (static_cast<uint64_t>(st.st_size) > kMaxFileBytes) return base::Fail(ErrTooLarge());
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return base::Fail(base::ErrnoError(errno, "open", path));
  base::Result<std::string> out = std::string();
  if (::fstat(fd, &st) != 0) {
    out = base::Fail(base::ErrnoError(errno, "fstat", path));
  } else if (!S_ISREG(st.st_mode)) {
    out = base::Fail(ErrNotRegular());
  }
  // Read to one byte past the limit: a file that grew since is refused
  // rather than cut.
  char buf[8192];
  while (out && out->size() <= kMaxFileBytes) {
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, kMaxFileBytes + 1 - out->size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) out = base::Fail(base::ErrnoError(errno, "read", path));
    if (n <= 0) break;
    out->append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (out && out->size() > kMaxFileBytes) return base::Fail(ErrTooLarge());
  return out;
}

}  // namespace

base::Result<Entries> Parse(std::string_view content) { return Parser(Normalize(content)).Run(); }

bool RunsOtherCode(std::string_view name) {
  for (const Family& family : kRunsOtherCode) {
    for (std::string_view rest = family.names; !rest.empty();) {
      const size_t blank = std::min(rest.find(' '), rest.size());
      if (Matches(rest.substr(0, blank), name)) return true;
      rest.remove_prefix(std::min(blank + 1, rest.size()));
    }
  }
  return false;
}

const base::Error& ErrNotRegular() {
  static const base::Error err = base::Error::Sentinel("it is not a regular file");
  return err;
}

const base::Error& ErrTooLarge() {
  static const base::Error err = base::Error::Sentinel(fmt::format("it is larger than {} KiB", kMaxFileBytes / 1024));
  return err;
}

base::Result<std::vector<std::string>> Load(const std::string& path, Kept kept) {
  auto content = ReadRegular(path);
  if (!content) return base::Fail(content.error());
  auto entries = Parse(*content);
  if (!entries) return base::Fail(base::Wrap(entries.error(), "{}", path));
  // Decide what was set before touching anything, so that a key given twice
  // in the file takes its last value.
  std::set<std::string> preset;
  std::vector<std::string> refused;
  for (const auto& [key, value] : *entries) {
    if (RunsOtherCode(key)) {
      if (std::find(refused.begin(), refused.end(), key) == refused.end()) refused.push_back(key);
      preset.insert(key);
    } else if (std::getenv(key.c_str()) != nullptr || std::find(kept.begin(), kept.end(), key) != kept.end()) {
      preset.insert(key);
    }
  }
  for (const auto& [key, value] : *entries) {
    if (preset.contains(key)) continue;
    if (setenv(key.c_str(), value.c_str(), 1) != 0) return base::Fail(base::ErrnoError(errno, "setenv", key));
  }
  return refused;
}

Loaded LoadNearest(Kept kept, Rooms rooms, const RoomTest& is_room, const TrackTest& is_tracked) {
  char buf[PATH_MAX];
  if (getcwd(buf, sizeof buf) == nullptr) return {};
  std::vector<std::string> real_rooms;
  for (const std::string& room : rooms) {
    if (std::string real = RealPath(room); !real.empty()) real_rooms.push_back(std::move(real));
  }
  Loaded loaded;
  std::string dir = buf;
  for (;;) {
    std::string candidate = dir == "/" ? "/.env" : dir + "/.env";
    struct stat st {};
    if (stat(candidate.c_str(), &st) == 0) {
      if (InAnyRoom(RealPath(dir), real_rooms, is_room) || InAnyRoom(RealPath(candidate), real_rooms, is_room)) {
        loaded.passed.push_back(std::move(candidate));
      } else if (auto tracked = is_tracked ? is_tracked(candidate) : base::Result<bool>(false); !tracked) {
        return Loaded{.passed = std::move(loaded.passed),
                      .tracked = std::move(loaded.tracked),
                      .untold = Unread{.path = std::move(candidate), .why = tracked.error().Message()}};
      } else if (*tracked) {
        loaded.tracked.push_back(std::move(candidate));
      } else {
        auto refused = Load(candidate, kept);
        if (!refused) {
          if (base::Is(refused.error(), ErrNotRegular()) || base::Is(refused.error(), ErrTooLarge())) {
            loaded.unread = Unread{.path = std::move(candidate), .why = refused.error().Message()};
          }
          return Loaded{.passed = std::move(loaded.passed),
                        .tracked = std::move(loaded.tracked),
                        .unread = std::move(loaded.unread)};
        }
        loaded.path = std::move(candidate);
        loaded.refused = std::move(*refused);
        return loaded;
      }
    }
    std::string parent = Parent(dir);
    if (parent == dir) return loaded;
    dir = std::move(parent);
  }
}

}  // namespace vorn::envfile
