// The credentials record (credentials.json): which console and relay this
// machine talks to, which runner it is there, and the secret it
// authenticates with.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/record.h"

namespace vorn::credentials {

// A plain value; callers change a copy and save it whole.
struct Credentials {
  std::string server_url;         // the console's web origin
  std::string relay_url;          // the relay's base address
  std::string runner_credential;  // the machine's own long-lived credential
  std::string session_token;      // a console session, until traded for a credential
  std::string runner_id;
  std::string runner_name;

  // Usable: a runner id and at least one secret.
  bool LoggedIn() const;
  // True when only a session token is held, which the start-up upgrade then
  // trades for a machine credential.
  bool NeedsExchange() const;
  // A copy holding credential and no session token, so that the next Save
  // drops the token from the file.
  Credentials WithRunnerCredential(std::string credential) const;

  bool operator==(const Credentials&) const = default;
};
VORN_RECORD(Credentials, ALWAYS(server_url), ALWAYS(relay_url), OMIT_EMPTY(runner_credential),
            OMIT_EMPTY(session_token), ALWAYS(runner_id), ALWAYS(runner_name));

// "vorn <command> --server <server_url>", the way every piece of advice
// names a command that works against a console: without --server, `vorn
// login` goes to the local development console and `vorn setup` refuses to
// start. An empty server_url (this machine knows no console) reads "<your
// console address>"; an address holding characters the shell treats
// specially is single-quoted, so the command runs as printed.
std::string ConsoleCommand(std::string_view command, std::string_view server_url);

// "not logged in: run `vorn login --server <your console address>` first"
const base::Error& ErrNotLoggedIn();

// Reads path. A missing file, or a record without a runner id or without
// any secret, gives ErrNotLoggedIn(), restated with the console the record
// names when it names one; read and JSON failures keep their own wording.
base::Result<Credentials> Load(const std::string& path);

// Writes the record as two-space indented JSON with one final newline,
// rewriting path in place (mode 0600 when created; parents made 0700).
base::Status Save(const std::string& path, const Credentials& creds);

}  // namespace vorn::credentials
