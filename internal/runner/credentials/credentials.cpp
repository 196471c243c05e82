/*
 * Keeps the runner's login record in a JSON file and words the advice given when it is unusable.
 * Load parses the file and tests it with LoggedIn; a missing file or an incomplete record becomes
 * the ErrNotLoggedIn error, whose text comes from ConsoleCommand. Save makes the parent directory,
 * then replaces the file.
 */
#include "internal/runner/credentials/credentials.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include <fmt/format.h>

#include "internal/base/files.h"
#include "internal/base/strings.h"

namespace vorn::credentials {

bool Credentials::LoggedIn() const {
  return !runner_id.empty() && (!runner_credential.empty() || !session_token.empty());
}

// A credential wins over a token: with both held there is nothing to exchange. The runner id is
// not looked at, so LoggedIn has to be asked separately.
bool Credentials::NeedsExchange() const { return runner_credential.empty() && !session_token.empty(); }

Credentials Credentials::WithRunnerCredential(std::string credential) const {
  Credentials out = *this;
  out.runner_credential = std::move(credential);
  out.session_token.clear();
  return out;
}

namespace {

// Characters an address may hold that no shell reads specially.
bool ShellSafe(std::string_view text) {
  // The cast matters: isalnum is undefined for the negative values a plain char can take.
  return std::ranges::all_of(text, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view("-_.:/@%+=,~").find(c) != std::string_view::npos;
  });
}

std::string NotLoggedInText(std::string_view server_url) {
  return fmt::format("not logged in: run `{}` first", ConsoleCommand("login", server_url));
}

}  // namespace

std::string ConsoleCommand(std::string_view command, std::string_view server_url) {
  std::string server = base::TrimTrailingSlashes(server_url);
  if (server.empty()) {
    server = "<your console address>";
  } else if (!ShellSafe(server)) {
    std::string quoted = "'";
    // A single quote cannot be escaped inside single quotes, so each one closes the string, adds
    // \' and reopens it: it's becomes 'it'\''s'.
    for (char c : server) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    server = quoted + "'";
  }
  return fmt::format("vorn {} --server {}", command, server);
}

const base::Error& ErrNotLoggedIn() {
  static const base::Error err = base::Error::Sentinel(NotLoggedInText(""));
  return err;
}

base::Result<Credentials> Load(const std::string& path) {
  auto bytes = base::ReadFile(path);
  if (!bytes) {
    if (base::IsNotExist(bytes.error())) return base::Fail(ErrNotLoggedIn());
    return base::Fail(bytes.error());
  }
  VORN_ASSIGN_OR_RETURN(Credentials creds, base::FromJSON<Credentials>(*bytes));
  if (!creds.LoggedIn()) {
    if (creds.server_url.empty()) return base::Fail(ErrNotLoggedIn());
    // Restated changes only the wording; the error still matches ErrNotLoggedIn under base::Is.
    return base::Fail(ErrNotLoggedIn().Restated(NotLoggedInText(creds.server_url)));
  }
  return creds;
}

// The file is replaced whole, never rewritten in place: a save cut short
// leaves the previous record, so the machine stays linked, and a reader never
// sees half a record.
base::Status Save(const std::string& path, const Credentials& creds) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  // A bare file name has an empty parent path and needs no directory.
  if (!parent.empty()) VORN_RETURN_IF_ERROR(base::MkdirAll(parent, 0700));
  VORN_ASSIGN_OR_RETURN(std::string bytes, base::ToJSONIndent(creds, "  "));
  bytes.push_back('\n');
  return base::WriteFileAtomic(path, bytes, base::AtomicOptions::StateFile());
}

}  // namespace vorn::credentials
