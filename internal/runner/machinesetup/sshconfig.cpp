/*
 * Edits the two SSH client files that decide how this machine reaches GitHub. The text functions
 * work on strings alone: they build, find, replace and remove a marked block in ~/.ssh/config, and
 * work out which host key lines known_hosts lacks. The step operations at the end read the files,
 * call those functions, write the result and report to the task's output. Config rewrites share
 * one process-wide mutex and replace the file whole, while known_hosts is appended to without that
 * mutex.
 */
#include "internal/runner/machinesetup/sshconfig.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/runner/machinesetup/gitstate.h"
#include "internal/runner/machinesetup/sshkeys.h"
#include "internal/runner/machinesetup/words.h"

namespace vorn::machinesetup {
namespace {

namespace fs = std::filesystem;

// FetchGitHubHostKeys puts both limits on its own client, whatever limits the caller's client has.
constexpr auto kMetaLimit = std::chrono::seconds(20);
constexpr size_t kMetaMaxBody = 1 << 20;

// Blocks are found by this exact text, the words in brackets included. If the wording changed,
// blocks already on disk would no longer be recognised: a new one would go above them and the old
// one would stay.
std::string StartMarker() {
  return "# >>> vorn: " + std::string(kGitHubHost) +
         " (managed from the console; keep your own settings outside this block)";
}
constexpr std::string_view kEndMarker = "# <<< vorn";

// Serialises every rewrite of ~/.ssh/config in this process.
std::mutex& ConfigMutex() {
  static std::mutex mu;
  return mu;
}

// The one field taken from GitHub's answer.
struct Meta {
  std::vector<std::string> ssh_keys;
};
VORN_RECORD(Meta, ALWAYS(ssh_keys));

// The file's text; "" for a missing file.
base::Result<std::string> ReadOrEmpty(const fs::path& path) {
  auto text = base::ReadFile(path);
  if (!text && base::IsNotExist(text.error())) return std::string();
  return text;
}

// "403 Forbidden": the status and its reason phrase, as a status line
// shows them.
std::string StatusLine(int status) {
  // A status that is not in the table is shown as its bare number, so 418 gives "418".
  static const std::map<int, std::string_view> reasons = {
      {301, "Moved Permanently"}, {302, "Found"},
      {400, "Bad Request"},       {401, "Unauthorized"},
      {403, "Forbidden"},         {404, "Not Found"},
      {429, "Too Many Requests"}, {500, "Internal Server Error"},
      {502, "Bad Gateway"},       {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
  };
  auto it = reasons.find(status);
  return it == reasons.end() ? std::to_string(status) : fmt::format("{} {}", status, it->second);
}

}  // namespace

// The closing "Host *" matters: a Host section runs until the next one, so without it the person's
// own settings at the top of their file would apply to GitHub alone.
std::string SSHConfigBlock(std::string_view key) {
  const std::string host(kGitHubHost);
  return StartMarker() + "\n" + "Host " + host + "\n" + "  HostName " + host + "\n" + "  User git\n" +
         "  IdentityFile ~/.ssh/" + std::string(key) + "\n" + "  IdentitiesOnly yes\n" + "Host *\n" +
         std::string(kEndMarker) + "\n";
}

// Removes from the start marker through the end marker and one newline after it, and joins what
// stood before and after. Without an end marker nothing is cut, since it is unknown where the
// person's own text begins.
std::pair<std::string, bool> WithoutSSHConfigBlock(std::string_view text) {
  const size_t start = text.find(StartMarker());
  if (start == std::string_view::npos) return {std::string(text), false};
  const size_t end = text.find(kEndMarker, start);
  if (end == std::string_view::npos) return {std::string(text), false};
  size_t cut = end + kEndMarker.size();
  if (cut < text.size() && text[cut] == '\n') ++cut;
  return {std::string(text.substr(0, start)) + std::string(text.substr(cut)), true};
}

// The block goes on top because ssh takes the first value it finds for most settings. A blank line
// is added before other text unless it begins with a newline already, so repeated calls do not
// pile up blank lines.
std::string WithSSHConfigBlock(std::string_view text, std::string_view key) {
  std::string rest = WithoutSSHConfigBlock(text).first;
  if (!rest.empty() && rest.front() != '\n') rest.insert(0, "\n");
  return SSHConfigBlock(key) + rest;
}

// Returns the file name from the first IdentityFile line in the block: "IdentityFile
// ~/.ssh/vorn_laptop" gives "vorn_laptop". Without an end marker it reads to the end of the text,
// although WithoutSSHConfigBlock would not cut such a block.
std::string SSHConfigKey(std::string_view text) {
  const size_t start = text.find(StartMarker());
  if (start == std::string_view::npos) return "";
  std::string_view block = text.substr(start);
  if (const size_t end = block.find(kEndMarker); end != std::string_view::npos) block = block.substr(0, end);
  for (std::string_view line : SplitOn(block, '\n')) {
    line = base::TrimSpace(line);
    if (!line.starts_with("IdentityFile ")) continue;
    // 13 is the length of "IdentityFile " with its blank.
    std::string_view path = base::TrimSpace(line.substr(13));
    if (const size_t slash = path.rfind('/'); slash != std::string_view::npos) path = path.substr(slash + 1);
    return std::string(base::TrimSpace(path));
  }
  return "";
}

base::Status WriteFileAtomicKeepingMode(const std::string& path, std::string_view bytes, mode_t mode) {
  struct stat st {};
  // The mask keeps the permission bits and drops the file type that st_mode also holds. When stat
  // fails, the caller's mode stands.
  if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  return base::WriteFileAtomic(path, bytes,
                               {.mode = mode, .temp_name = fs::path(path).filename().string() + ".vorn.tmp"});
}

base::Result<std::vector<std::string>> FetchGitHubHostKeys(const base::Context& ctx, const base::HttpClient& client,
                                                           const std::string& meta_url) {
  // A new client is made to carry the limits; the caller's redirect setting is the one option
  // carried over.
  const base::HttpClient bounded(
      {.timeout = kMetaLimit, .follow_redirects = client.options().follow_redirects, .max_body = kMetaMaxBody});
  VORN_ASSIGN_OR_RETURN(base::HttpResponse resp, bounded.Do(ctx, base::HttpRequest{.url = meta_url}.Header(
                                                                     "Accept", "application/vnd.github+json")));
  if (resp.status != 200) return base::Failf("{} answered {}", meta_url, StatusLine(resp.status));
  VORN_ASSIGN_OR_RETURN(Meta meta, base::FromJSON<Meta>(resp.body));
  return std::move(meta.ssh_keys);
}

// Entries that do not parse are skipped, so the result may be shorter than the input or empty.
// Comments are left out, which keeps the lines the same from one run to the next.
std::vector<std::string> GitHubKnownHostLines(const std::vector<std::string>& keys) {
  std::vector<std::string> out;
  for (const std::string& entry : keys) {
    std::optional<PublicKey> key = ParsePublicKey(entry);
    if (!key) continue;
    out.push_back(std::string(kGitHubHost) + " " + key->type + " " + key->base64);
  }
  return out;
}

// Compares whole lines, so a key recorded in another form, such as with a hashed host name, counts
// as missing and is added in this form.
std::vector<std::string> MissingKnownHostLines(std::string_view known_hosts, const std::vector<std::string>& lines) {
  std::set<std::string, std::less<>> present;
  for (std::string_view line : SplitOn(known_hosts, '\n')) present.emplace(base::TrimSpace(line));
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    if (!present.contains(line)) out.push_back(line);
  }
  return out;
}

base::Status UseSSHKeyForGitHub(Manager& m, Manager::Task& task, const std::string& key) {
  const std::string path = (fs::path(m.options().Home) / ".ssh" / "config").string();
  {
    // The lock spans reading and writing; otherwise two tasks could start from the same text and
    // the later write would undo the earlier one.
    std::lock_guard lock(ConfigMutex());
    VORN_ASSIGN_OR_RETURN(std::string text, ReadOrEmpty(path));
    VORN_RETURN_IF_ERROR(WriteFileAtomicKeepingMode(path, WithSSHConfigBlock(text, key), 0600));
  }
  m.appendOutput(task,
                 "~/.ssh/config: " + std::string(kGitHubHost) + " now uses ~/.ssh/" + key + " (and only that key)\n");
  return base::Ok();
}

base::Status DropSSHConfigBlock(Manager& m, Manager::Task& task, const std::string& key) {
  const std::string path = (fs::path(m.options().Home) / ".ssh" / "config").string();
  {
    std::lock_guard lock(ConfigMutex());
    auto text = base::ReadFile(path);
    if (!text) {
      if (base::IsNotExist(text.error())) return base::Ok();
      return base::Fail(text.error());
    }
    // A block that names another key is left alone, so removing an unused key does not disturb the
    // one in use. A missing file or block ends here as success, with no output.
    if (SSHConfigKey(*text) != key) return base::Ok();
    VORN_RETURN_IF_ERROR(WriteFileAtomicKeepingMode(path, WithoutSSHConfigBlock(*text).first, 0600));
  }
  m.appendOutput(task, "~/.ssh/config no longer points " + std::string(kGitHubHost) + " at " + key + "\n");
  return base::Ok();
}

// Fetches the keys, then appends the lines that are missing. Existing lines are never changed or
// removed, so an outdated GitHub key stays in the file.
base::Status TrustGitHubHostKeys(Manager& m, const base::Context& ctx, Manager::Task& task) {
  auto keys = FetchGitHubHostKeys(ctx, *m.options().HTTPClient, m.options().GitHubMetaURL);
  if (!keys) return base::Fail(base::Wrap(keys.error(), "could not read GitHub's host keys"));
  const std::vector<std::string> lines = GitHubKnownHostLines(*keys);
  // An empty list would otherwise look like "nothing missing" and pass as success.
  if (lines.empty()) return base::Failf("GitHub listed no usable host keys");
  const fs::path dir = fs::path(m.options().Home) / ".ssh";
  const fs::path path = dir / "known_hosts";
  VORN_ASSIGN_OR_RETURN(std::string text, ReadOrEmpty(path));
  const std::vector<std::string> missing = MissingKnownHostLines(text, lines);
  if (missing.empty()) return base::Ok();
  std::error_code ec;
  // Permissions are set just for a folder made here; one that exists keeps its own.
  if (!fs::exists(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) return base::Failf("mkdir {}: {}", dir.string(), ec.message());
    ::chmod(dir.c_str(), 0700);
  }
  // A last line without a newline is ended first, or the first new entry would be glued onto it.
  // With text "a" and missing lines x and y, what gets appended is "\nx\ny\n".
  std::string add = !text.empty() && text.back() != '\n' ? "\n" : "";
  for (size_t i = 0; i < missing.size(); ++i) add += (i > 0 ? "\n" : "") + missing[i];
  add += "\n";
  VORN_RETURN_IF_ERROR(base::AppendFile(path, add, 0600));
  m.appendOutput(task, "Trusted GitHub's published host keys in ~/.ssh/known_hosts\n");
  return base::Ok();
}

}  // namespace vorn::machinesetup
