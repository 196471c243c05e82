// The GitHub accounts the gh program is signed in to.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"

namespace vorn::ghauth {

struct Status {
  std::vector<std::string> accounts;  // logins in the order gh lists them
  std::string active;                 // the active login, or ""

  // Whether login is one of accounts, ignoring letter case.
  bool Has(std::string_view login) const;
  bool operator==(const Status&) const = default;
};

// Reads the output of `gh auth status`. A "Failed to log in" line detaches the
// current login, so a later "Active account: true" is not credited to it. With
// no active marker and exactly one login, that login is active.
Status ParseStatus(std::string_view output);

// The first account equal to preferred ignoring case (in gh's spelling), else
// the first equal to fallback, else the active login (possibly "").
std::string Resolve(const Status& status, std::string_view preferred, std::string_view fallback);

// Asks gh which accounts it holds for the web host (15 s limit). Never fails:
// a machine without gh or without accounts gives an empty Status. gh's
// answer is kept until SignInStamp changes (a sign-in, a sign-out, a switch
// of account or another gh); a run cut short before gh said anything is not
// kept.
Status Accounts(const base::Context& ctx);

// gh's hosts file, where its sign-ins live: hosts.yml in $GH_CONFIG_DIR,
// else in $XDG_CONFIG_HOME/gh, else in ~/.config/gh.
std::string HostsFile();

// Changes whenever gh's sign-ins may have: the stamps of the hosts file and
// of the gh found on PATH.
std::string SignInStamp();

}  // namespace vorn::ghauth
