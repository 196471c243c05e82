// SSH keys in ~/.ssh and the key store: the rules for key names, the store
// ssh-keys.json in which the runner remembers the keys it created and what
// the last GitHub test said, the scan behind the snapshot's `ssh_keys`, the
// sentences that explain a failed key upload or SSH test, and the step
// operations that keep the store in line (remember a created key, record a
// test, delete a created key, remove a key from a GitHub account).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/record.h"
#include "internal/base/time.h"
#include "internal/protocol/machine_page.h"
#include "internal/runner/machinesetup/manager.h"
#include "internal/runner/machinesetup/plan.h"

namespace vorn::machinesetup {

// A typed name for a new key: without one leading "vorn_", 1 to 40 of
// a-z, 0-9, "_" and "-".
bool ValidNewKeyName(std::string_view name);
// Begins with "vorn_" and has more after it.
bool IsManagedKeyFile(std::string_view file);
// An existing key's file name safe to join to ~/.ssh: no folder, no leading
// dot, no "..", not a ".pub" file, at most 64 characters.
bool ValidKeyFile(std::string_view file);

// What the runner remembers of one key.
struct KeyRecord {
  bool managed = false;
  std::optional<base::Time> created_at;
  std::string github_user;
  std::optional<base::Time> tested_at;
  std::string test_result;  // "accepted" or "rejected"
  bool operator==(const KeyRecord&) const = default;

  // The changes the steps make; every other field stays.
  static KeyRecord Created(KeyRecord r);
  static KeyRecord Tested(KeyRecord r, const std::string& login);
  static KeyRecord Rejected(KeyRecord r);
};
VORN_RECORD(KeyRecord, OMIT_EMPTY(managed), OMIT_EMPTY(created_at), OMIT_EMPTY(github_user), OMIT_EMPTY(tested_at),
            OMIT_EMPTY(test_result));

// The store file ssh-keys.json. Every read-modify-write of one path is
// serialised within the process, whichever KeyStore value does it.
class KeyStore {
 public:
  explicit KeyStore(std::string path);

  const std::string& Path() const { return path_; }
  // The records on disk; an unreadable or malformed file reads as empty.
  std::map<std::string, KeyRecord> Load() const;
  // Applies change to the name's record (a zero record when absent) and
  // saves. A file that exists but cannot be read or decoded is refused with
  // an error and left as it is.
  base::Status Update(const std::string& name, const std::function<KeyRecord(KeyRecord)>& change) const;
  // Removes the name's record (absent is fine) and saves; refuses an
  // unreadable file as Update does.
  base::Status Delete(const std::string& name) const;

 private:
  std::string path_;
  std::shared_ptr<std::mutex> mu_;
};

// One public key line parsed: the algorithm, its wire bytes and the comment.
struct PublicKey {
  std::string type;
  std::string blob;  // the decoded key
  std::string base64;
  std::string comment;
};
// The first key line of an authorized_keys text (blank and "#" lines
// skipped, leading options allowed); none when no line holds a key.
std::optional<PublicKey> ParsePublicKey(std::string_view text);
// "SHA256:" and the unpadded base64 of the SHA-256 of the key's wire bytes.
std::string Fingerprint(const PublicKey& key);

// The snapshot's key of one public key file, without has_private.
std::optional<protocol::SSHKey> DescribePublicKey(const std::string& name, std::string_view text,
                                                  const KeyRecord& record);
// The keys of folder's *.pub files, sorted by name; never fails and never
// none.
std::vector<protocol::SSHKey> ScanKeys(const std::string& folder, const std::map<std::string, KeyRecord>& records);

// A sentence for a refused key upload, or "".
std::string ExplainGHKeyAddFailure(std::string_view output);
// A sentence for a failed SSH test against GitHub, or "".
std::string ExplainSSHTestFailure(std::string_view output);
// The id of the listing line ("<id> <algorithm> <base64>") that holds the
// public key, or "".
std::string GitHubKeyID(std::string_view listing, std::string_view public_key);
// The login of GitHub's SSH greeting, or "".
std::string ParseGitHubSSHUser(std::string_view output);

// Step operations.
base::Status RememberManagedKey(Manager& m, const std::string& name);
base::Status RecordSSHTest(Manager& m, Manager::Task& task, const std::string& name, std::string_view output);
base::Status DeleteManagedKey(Manager& m, Manager::Task& task, const std::string& name);
// Never fails: every problem becomes an output line naming the settings page.
void RemoveKeyFromGitHub(Manager& m, const base::Context& ctx, Manager::Task& task, const std::string& name,
                         const std::string& login);

}  // namespace vorn::machinesetup
