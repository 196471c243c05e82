/*
 * Reads SSH public keys, describes the ones in a folder, and keeps a small JSON store of what is
 * known about each. A store record says whether the key was created here and how its last GitHub
 * test ended; KeyStore rereads the file on each call, under a mutex shared by all stores with the
 * same path. The parsing and explaining functions work on text alone, and the functions taking a
 * Manager combine them with the store, the files in ~/.ssh and the gh program. Deleting a key
 * needs its store record, and removing it from GitHub needs its .pub file, so the GitHub removal
 * has to come before the local deletion.
 */
#include "internal/runner/machinesetup/sshkeys.h"

#include <openssl/sha.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/base/regex.h"
#include "internal/base/strings.h"
#include "internal/ghauth/login.h"
#include "internal/runner/machinesetup/env.h"
#include "internal/runner/machinesetup/gitstate.h"
#include "internal/runner/machinesetup/task.h"
#include "internal/runner/machinesetup/text.h"
#include "internal/runner/machinesetup/words.h"

namespace vorn::machinesetup {
namespace {

namespace fs = std::filesystem;

// ScanKeys passes over .pub files larger than this many bytes.
constexpr size_t kMaxPublicKey = 16384;
// Applies to each gh run by itself, so listing and then deleting may take twice as long.
constexpr auto kGitHubKeysLimit = std::chrono::seconds(30);

// The whole store file.
struct KeyFile {
  std::map<std::string, KeyRecord> keys;
};
VORN_RECORD(KeyFile, ALWAYS(keys));

// One mutex per store path for the whole process.
std::shared_ptr<std::mutex> MutexFor(const std::string& path) {
  // The map is created with new and never freed, so it can still be used while other static
  // objects are destroyed at exit. It is keyed by the path's text: two spellings of one file would
  // get two mutexes.
  static std::mutex registry_mu;
  static auto* registry = new std::map<std::string, std::shared_ptr<std::mutex>>();
  std::lock_guard lock(registry_mu);
  auto& mu = (*registry)[path];
  if (!mu) mu = std::make_shared<std::mutex>();
  return mu;
}

// The records on disk: empty for a missing file; an error for one that
// cannot be read or decoded.
base::Result<std::map<std::string, KeyRecord>> Read(const std::string& path) {
  auto bytes = base::ReadFile(path);
  if (!bytes) {
    if (base::IsNotExist(bytes.error())) return std::map<std::string, KeyRecord>{};
    return base::Fail(bytes.error());
  }
  auto file = base::FromJSON<KeyFile>(*bytes);
  if (!file) return base::Fail(base::Wrap(file.error(), "read {}", path));
  return std::move(file->keys);
}

// Writes the whole store. Callers hold the path's mutex, because the content they pass comes from
// an earlier read that another writer must not overtake.
base::Status Save(const std::string& path, const std::map<std::string, KeyRecord>& keys) {
  if (path.empty()) return base::Fail(base::Error("key store has no path"));
  VORN_ASSIGN_OR_RETURN(std::string bytes, base::ToJSONIndent(KeyFile{keys}, "  "));
  while (!bytes.empty() && bytes.back() == '\n') bytes.pop_back();
  const fs::path dir = fs::path(path).parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    // The folder may be missing on first use. The chmod narrows it whatever the umask left, and a
    // folder that already exists keeps its mode.
    if (!fs::exists(dir)) {
      fs::create_directories(dir, ec);
      if (ec) return base::Failf("mkdir {}: {}", dir.string(), ec.message());
      ::chmod(dir.c_str(), 0700);
    }
  }
  return base::WriteFileAtomic(path, bytes, {.mode = 0600, .temp_name = fs::path(path).filename().string() + ".tmp"});
}

// KeyAt compares the whole word with these names, so a type missing here, such as an SSH
// certificate's, is not read as a key.
const std::vector<std::string_view>& KnownTypes() {
  static const std::vector<std::string_view> types = {
      "ssh-ed25519",
      "ssh-rsa",
      "ssh-dss",
      "ecdsa-sha2-nistp256",
      "ecdsa-sha2-nistp384",
      "ecdsa-sha2-nistp521",
      "sk-ssh-ed25519@openssh.com",
      "sk-ecdsa-sha2-nistp256@openssh.com",
  };
  return types;
}

// The key of "<type> <base64> [comment]" when type is known and the wire
// bytes begin with the same type.
std::optional<PublicKey> KeyAt(std::string_view line) {
  // The type is stated twice in a public key, as the first word and inside the decoded bytes, and
  // both must agree. That rejects damaged or mismatched lines which are still valid base64.
  std::vector<std::string_view> words = Words(line);
  if (words.size() < 2) return std::nullopt;
  if (std::find(KnownTypes().begin(), KnownTypes().end(), words[0]) == KnownTypes().end()) return std::nullopt;
  auto blob = base::Base64Decode(words[1]);
  // Four bytes are needed for the length read below, and they also keep size() - 4 from wrapping
  // round.
  if (!blob || blob->size() < 4) return std::nullopt;
  const auto* b = reinterpret_cast<const unsigned char*>(blob->data());
  // The length is stored with the highest byte first: 00 00 00 0b is 11, the length of
  // "ssh-ed25519".
  const size_t n = (size_t{b[0]} << 24) | (size_t{b[1]} << 16) | (size_t{b[2]} << 8) | size_t{b[3]};
  if (n > blob->size() - 4 || blob->compare(4, n, words[0]) != 0) return std::nullopt;
  PublicKey key{.type = std::string(words[0]), .blob = std::move(*blob), .base64 = std::string(words[1])};
  // The comment is the rest of the line after the key, as written.
  const size_t after = line.find(words[1]) + words[1].size();
  key.comment = std::string(base::TrimSpace(line.substr(after)));
  return key;
}

// The line without its leading options (quoted blanks allowed in them).
std::string_view SkipOptions(std::string_view line) {
  // Stops at the first blank outside quotes. In `command="echo hi",no-pty ssh-ed25519 AAAA` that
  // is the one after no-pty. The result begins with that blank, which the caller trims, and is
  // empty when there is none.
  bool quoted = false;
  size_t i = 0;
  for (; i < line.size(); ++i) {
    const char c = line[i];
    // Inside quotes a backslash hides the next character, so \" does not end the quoted part.
    if (c == '\\' && quoted && i + 1 < line.size()) {
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && (c == ' ' || c == '\t')) {
      break;
    }
  }
  return line.substr(i);
}

std::string SettingsPage() { return "https://" + std::string(kGitHubHost) + "/settings/keys"; }

std::string SSHDir(const Manager& m) { return (fs::path(m.options().Home) / ".ssh").string(); }

}  // namespace

// The prefix is optional and does not count towards the 40 characters: "laptop" and "vorn_laptop"
// both pass, while "vorn_" alone leaves an empty name and fails.
bool ValidNewKeyName(std::string_view name) {
  if (name.starts_with("vorn_")) name.remove_prefix(5);
  static const base::Regex re = base::Regex::MustCompile("^[a-z0-9_-]{1,40}$");
  return re.FullMatch(name);
}

// The bare prefix is not a key name, hence more than 5 characters.
bool IsManagedKeyFile(std::string_view file) { return file.starts_with("vorn_") && file.size() > 5; }

// Allows 1 to 64 characters with no slash, so the name stays inside its folder. A leading dot, a
// ".pub" ending and ".." anywhere are refused: "id_rsa" passes, "id_rsa.pub" does not.
bool ValidKeyFile(std::string_view file) {
  static const base::Regex re = base::Regex::MustCompile("^[A-Za-z0-9_-][A-Za-z0-9._-]{0,63}$");
  return re.FullMatch(file) && !file.ends_with(".pub") && file.find("..") == std::string_view::npos;
}

// These three take the old record and return it changed, the form KeyStore::Update expects. Fields
// they do not name are carried over, so a test does not lose the managed mark.
KeyRecord KeyRecord::Created(KeyRecord r) {
  r.managed = true;
  r.created_at = base::Now().UTC();
  return r;
}

KeyRecord KeyRecord::Tested(KeyRecord r, const std::string& login) {
  r.github_user = login;
  r.tested_at = base::Now().UTC();
  r.test_result = "accepted";
  return r;
}

// The login is cleared as well, or the key would still be shown as belonging to the account of an
// earlier test.
KeyRecord KeyRecord::Rejected(KeyRecord r) {
  r.github_user.clear();
  r.tested_at = base::Now().UTC();
  r.test_result = "rejected";
  return r;
}

// The mutex is looked up by path_, so path_ must be declared before mu_: members are initialised
// in the order of their declaration.
KeyStore::KeyStore(std::string path) : path_(std::move(path)), mu_(MutexFor(path_)) {}

// For readers that can do without the store: a file that cannot be read or decoded gives no
// records and no error.
std::map<std::string, KeyRecord> KeyStore::Load() const {
  std::lock_guard lock(*mu_);
  if (path_.empty()) return {};
  return Read(path_).value_or(std::map<std::string, KeyRecord>{});
}

// Reads, changes one record and saves under a single lock, so updates in this process do not lose
// each other's work. The change function runs with the lock held and must not use a store on the
// same path, or it would deadlock.
base::Status KeyStore::Update(const std::string& name, const std::function<KeyRecord(KeyRecord)>& change) const {
  std::lock_guard lock(*mu_);
  if (path_.empty()) return base::Fail(base::Error("key store has no path"));
  // Unlike Load, a damaged file is an error here. Starting from an empty map would overwrite every
  // record in it.
  VORN_ASSIGN_OR_RETURN(auto keys, Read(path_));
  auto it = keys.find(name);
  // A name with no record yet starts from a blank one.
  keys[name] = change(it == keys.end() ? KeyRecord{} : it->second);
  return Save(path_, keys);
}

// Deleting a name that is not there succeeds, and the file is written again all the same.
base::Status KeyStore::Delete(const std::string& name) const {
  std::lock_guard lock(*mu_);
  if (path_.empty()) return base::Fail(base::Error("key store has no path"));
  VORN_ASSIGN_OR_RETURN(auto keys, Read(path_));
  keys.erase(name);
  return Save(path_, keys);
}

// Returns the first line that holds a usable key; empty lines, comments and unreadable lines are
// passed over.
std::optional<PublicKey> ParsePublicKey(std::string_view text) {
  for (std::string_view line : SplitOn(text, '\n')) {
    line = base::TrimSpace(line);
    if (line.empty() || line.starts_with("#")) continue;
    // The plain form is tried first, because skipping options would take the type itself off a
    // plain line.
    if (auto key = KeyAt(line)) return key;
    if (auto key = KeyAt(base::TrimSpace(SkipOptions(line)))) return key;
  }
  return std::nullopt;
}

// Hashes the decoded bytes, not the base64 text. The unpadded encoding matches what ssh-keygen
// shows: 32 bytes give 43 characters after "SHA256:".
std::string Fingerprint(const PublicKey& key) {
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(key.blob.data()), key.blob.size(), sum);
  return "SHA256:" +
         base::Base64Encode(std::string_view(reinterpret_cast<const char*>(sum), sizeof sum), base::kRawStdBase64);
}

std::optional<protocol::SSHKey> DescribePublicKey(const std::string& name, std::string_view text,
                                                  const KeyRecord& record) {
  std::optional<PublicKey> key = ParsePublicKey(text);
  if (!key) return std::nullopt;
  // The public key is put together again from its parsed parts, so options or other lines in the
  // file do not reach the result.
  protocol::SSHKey out{.name = name,
                       .type = key->type,
                       .fingerprint = Fingerprint(*key),
                       .comment = key->comment,
                       .public_key = key->type + " " + key->base64};
  if (!key->comment.empty()) out.public_key += " " + key->comment;
  // The record alone is not enough: the name must carry the prefix too, the same two conditions
  // DeleteManagedKey sets.
  out.managed = record.managed && IsManagedKeyFile(name);
  out.github_user = record.github_user;
  out.tested_at = record.tested_at;
  out.test_result = record.test_result;
  // A record with a login but no result counts as accepted, since a login is recorded when GitHub
  // has greeted the key.
  if (out.test_result.empty() && !out.github_user.empty()) out.test_result = "accepted";
  return out;
}

// Lists the keys by their .pub files, so a private key without one does not appear. A folder that
// cannot be opened gives an empty list.
std::vector<protocol::SSHKey> ScanKeys(const std::string& folder, const std::map<std::string, KeyRecord>& records) {
  std::vector<protocol::SSHKey> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string file = entry.path().filename().string();
    if (!file.ends_with(".pub")) continue;
    std::error_code size_ec;
    const auto size = fs::file_size(entry.path(), size_ec);
    // The size is tested before reading, so that a huge file is not loaded, and again on the text,
    // as the file may have grown in between.
    if (size_ec || size > kMaxPublicKey) continue;
    auto text = base::ReadFile(entry.path());
    if (!text || text->size() > kMaxPublicKey) continue;
    const std::string name = file.substr(0, file.size() - 4);
    auto it = records.find(name);
    std::optional<protocol::SSHKey> key =
        DescribePublicKey(name, *text, it == records.end() ? KeyRecord{} : it->second);
    if (!key) continue;
    // Tests just that a file of that name exists; its content is not read.
    key->has_private = fs::exists(fs::path(folder) / name, size_ec);
    out.push_back(std::move(*key));
  }
  // A directory is read in no particular order, so sorting keeps the list steady between scans.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

// Turns gh's output into advice, or "" when nothing matches and the caller must find other words.
// The output is lowercased first, so the phrases searched for must be in lower case: "HTTP 404" is
// found as "http 404".
std::string ExplainGHKeyAddFailure(std::string_view output) {
  std::string lower(output);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view s : {"admin:public_key", "write:public_key", "http 403", "http 404"}) {
    if (lower.find(s) != std::string::npos) {
      return "this GitHub sign-in may not add SSH keys; sign in to GitHub again from the console (it asks for the "
             "admin:public_key permission), then retry";
    }
  }
  if (lower.find("key is already in use") != std::string::npos) {
    return "this key is already on a GitHub account (or used as a deploy key); test it to see which account, or "
           "create a new key for this machine";
  }
  return "";
}

// Compares with ssh's own messages, upper and lower case included. The first match wins when the
// output holds several, and "" means none was recognised.
std::string ExplainSSHTestFailure(std::string_view output) {
  const auto has = [output](std::string_view s) { return output.find(s) != std::string_view::npos; };
  const std::string host(kGitHubHost);
  if (has("Permission denied (publickey)")) {
    return "GitHub did not accept this key: it is not on any GitHub account yet. Add it to GitHub, then test again";
  }
  if (has("Host key verification failed") || has("REMOTE HOST IDENTIFICATION HAS CHANGED")) {
    return host +
           " did not match the host key this machine trusts; if ~/.ssh/known_hosts has an old GitHub key, remove "
           "those lines and test again";
  }
  if (has("Could not resolve hostname") || has("Connection timed out") || has("Network is unreachable")) {
    return "this machine could not reach " + host + " over SSH (port 22); check its network, or use HTTPS instead";
  }
  if (has("Connection refused") || has("Connection closed")) {
    return host + " refused the SSH connection; port 22 may be blocked on this network, so use HTTPS instead";
  }
  return "";
}

// Each listing line is "<id> <type> <base64>", the shape RemoveKeyFromGitHub asks gh for. Type and
// base64 must both be equal, and the comment is ignored: "42 ssh-ed25519 AAAA" gives "42" for the
// key "ssh-ed25519 AAAA me@host".
std::string GitHubKeyID(std::string_view listing, std::string_view public_key) {
  const std::vector<std::string_view> key = Words(public_key);
  if (key.size() < 2) return "";
  for (std::string_view line : SplitOn(listing, '\n')) {
    const std::vector<std::string_view> w = Words(line);
    if (w.size() >= 3 && w[1] == key[0] && w[2] == key[1]) return std::string(w[0]);
  }
  return "";
}

// "Hi octocat! You've successfully authenticated" gives "octocat". A name with a slash, such as
// owner/repo, does not match and gives "".
std::string ParseGitHubSSHUser(std::string_view output) {
  static const base::Regex greeting =
      base::Regex::MustCompile(R"(Hi ([A-Za-z0-9-]+)! You've successfully authenticated)");
  auto m = greeting.FindFirst(output);
  return m ? (*m)[1] : "";
}

// Marks the key as made here; without that mark DeleteManagedKey refuses it. The error says that
// the key exists even though the record failed.
base::Status RememberManagedKey(Manager& m, const std::string& name) {
  auto st = KeyStore(m.options().StateFile).Update(name, KeyRecord::Created);
  if (!st) return base::Fail(base::Wrap(st.error(), "created the key but could not remember it"));
  return base::Ok();
}

// Judges the test by what ssh printed, since GitHub offers no shell and ssh ends with a failure
// code even when the key is accepted. The result is stored before it is reported.
base::Status RecordSSHTest(Manager& m, Manager::Task& task, const std::string& name, std::string_view output) {
  const KeyStore store(m.options().StateFile);
  if (std::string login = ParseGitHubSSHUser(output); !login.empty()) {
    VORN_RETURN_IF_ERROR(store.Update(name, [&](KeyRecord r) { return KeyRecord::Tested(std::move(r), login); }));
    m.appendOutput(task, "Works: GitHub knows this key as " + login + "\n");
    return base::Ok();
  }
  // Just a refusal of the key itself is recorded. A network or host key problem says nothing about
  // the key, so the earlier result stays.
  if (output.find("Permission denied (publickey)") != std::string_view::npos) {
    VORN_RETURN_IF_ERROR(store.Update(name, KeyRecord::Rejected));
  }
  if (std::string sentence = ExplainSSHTestFailure(output); !sentence.empty()) {
    return base::Fail(base::Error(std::move(sentence)));
  }
  // For output nobody has a sentence for, the last line is quoted.
  std::string last = LastLine(output);
  return base::Failf("GitHub did not accept this key ({})", last.empty() ? "no answer" : last);
}

base::Status DeleteManagedKey(Manager& m, Manager::Task& task, const std::string& name) {
  const KeyStore store(m.options().StateFile);
  const auto records = store.Load();
  auto it = records.find(name);
  // Both the record and the name must say the key is the runner's own, so a person's key is never
  // deleted. An unreadable store loads as empty and therefore refuses too.
  if (it == records.end() || !it->second.managed || !IsManagedKeyFile(name)) {
    return base::Failf("{} was not created by vorn, so it is not deleted from the console", name);
  }
  const fs::path base = fs::path(SSHDir(m)) / name;
  for (const fs::path& p : {base, fs::path(base.string() + ".pub")}) {
    // A file that is already gone is no error, so a deletion that stopped halfway can be repeated.
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) return base::Fail(base::ErrnoError(errno, "remove", p.string()));
  }
  // The record goes last: had it gone first and an unlink failed, a second try would be refused as
  // not created here.
  VORN_RETURN_IF_ERROR(store.Delete(name));
  m.appendOutput(task, "Deleted ~/.ssh/" + name + " and ~/.ssh/" + name + ".pub\n");
  return base::Ok();
}

// Does what it can and returns no status: most failures become a line in the task's output that
// points to the settings page. A missing .pub file ends it silently, as there is nothing to
// compare with the account's keys.
void RemoveKeyFromGitHub(Manager& m, const base::Context& ctx, Manager::Task& task, const std::string& name,
                         const std::string& login) {
  auto public_key = base::ReadFile(fs::path(SSHDir(m)) / (name + ".pub"));
  if (!public_key) return;
  auto token = m.options().GitHubToken(ctx, login);
  if (!token) {
    m.appendOutput(task, "Could not reach " + login + "'s GitHub keys; remove it at " + SettingsPage() + "\n");
    return;
  }
  m.addSecret(task, *token);
  // The token travels in the environment rather than in the arguments, where other users' process
  // listings could show it.
  const std::vector<std::string> env = TaskEnv(base::CurrentEnviron(), m.options().Home, {"GH_TOKEN=" + *token});
  auto gh = LookPathIn("gh", EnvValue(env, "PATH"));
  // Gives gh's output, or nothing when gh is not on the PATH, cannot be run or exits with a
  // failure. A missing gh is thus reported as a failed listing.
  const auto run = [&](std::vector<std::string> args) -> std::optional<std::string> {
    if (!gh) return std::nullopt;
    args.insert(args.begin(), *gh);
    auto r = base::RunProcess(ctx, {.argv = args,
                                    .env = env,
                                    .dir = m.options().Home,
                                    .timeout = kGitHubKeysLimit,
                                    .kill_grace = base::Duration::zero()});
    if (!r || !r->Success()) return std::nullopt;
    return r->stdout_data;
  };
  // All pages are fetched, because the key may be beyond the first one. The jq filter prints id
  // and key on one line for GitHubKeyID.
  auto listing = run({"api", "user/keys", "--paginate", "--jq", R"jq(.[] | "\(.id) \(.key)")jq"});
  if (!listing) {
    m.appendOutput(task, "Could not list " + login + "'s GitHub keys; remove it at " + SettingsPage() + "\n");
    return;
  }
  const std::string id = GitHubKeyID(*listing, *public_key);
  // The account does not have this key, so there is nothing to remove or report.
  if (id.empty()) return;
  if (!run({"api", "-X", "DELETE", "user/keys/" + id})) {
    m.appendOutput(task,
                   "Could not remove it from " + login + "'s GitHub account; remove it at " + SettingsPage() + "\n");
    return;
  }
  m.appendOutput(task, "Removed it from " + login + "'s GitHub account\n");
}

}  // namespace vorn::machinesetup
