#include "internal/runner/credentials/credentials.h"

#include <filesystem>

#include "internal/base/files.h"

namespace vorn::credentials {

bool Credentials::LoggedIn() const {
  return !runner_id.empty() && (!runner_credential.empty() || !session_token.empty());
}

bool Credentials::NeedsExchange() const { return runner_credential.empty() && !session_token.empty(); }

Credentials Credentials::WithRunnerCredential(std::string credential) const {
  Credentials out = *this;
  out.runner_credential = std::move(credential);
  out.session_token.clear();
  return out;
}

const base::Error& ErrNotLoggedIn() {
  static const base::Error err =
      base::Error::Sentinel("not logged in: run `vorn login --server <your console address>` first");
  return err;
}

base::Result<Credentials> Load(const std::string& path) {
  auto bytes = base::ReadFile(path);
  if (!bytes) {
    if (base::IsNotExist(bytes.error())) return base::Fail(ErrNotLoggedIn());
    return base::Fail(bytes.error());
  }
  VORN_ASSIGN_OR_RETURN(Credentials creds, base::FromJSON<Credentials>(*bytes));
  if (!creds.LoggedIn()) return base::Fail(ErrNotLoggedIn());
  return creds;
}

// The file is replaced whole, never rewritten in place: a save cut short
// leaves the previous record, so the machine stays linked, and a reader never
// sees half a record.
base::Status Save(const std::string& path, const Credentials& creds) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) VORN_RETURN_IF_ERROR(base::MkdirAll(parent, 0700));
  VORN_ASSIGN_OR_RETURN(std::string bytes, base::ToJSONIndent(creds, "  "));
  bytes.push_back('\n');
  return base::WriteFileAtomic(path, bytes, base::AtomicOptions::StateFile());
}

}  // namespace vorn::credentials
