// Version texts of the gh program ("gh version 2.40.0 (2024-01-01)").
#pragma once

#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace vorn::ghauth {

// The first x.y.z in the text (three runs of digits joined by dots), or "".
std::string ParseVersion(std::string_view text);

// Whether the first version in a is older than the first one in b, comparing
// major, minor and patch numerically. False when either text has none.
bool Older(std::string_view a, std::string_view b);

// The oldest gh the runner works with: several accounts on one host
// (`auth token --user`) and the pull-request fields it reads.
inline constexpr std::string_view kGHMinimum = "2.40.0";

// What the runner says where it skips gh for being older than kGHMinimum:
// "gh 2.23.0 is older than 2.40.0, which Vorn needs; update gh on this
// machine's page in the console".
std::string OutdatedSentence(std::string_view version);

// The x.y.z of the gh found on PATH; "" when it is missing or its version
// cannot be read. `gh --version` runs once per program file (its path,
// inode, size and change time), so a gh updated in place counts at once.
std::string InstalledVersion(const base::Context& ctx);

// The detail CheckVersion's error carries (found with base::As), so a
// caller talking to an owner whose machine has no page in the console yet
// can say the way to a newer gh that works there.
struct OutdatedGH {
  std::string version;  // x.y.z of the gh found on PATH
};

// Fails with OutdatedSentence (and the OutdatedGH detail) while the gh found
// on PATH is older than kGHMinimum, so callers skip their gh calls instead of showing gh's own
// complaint about an unknown flag or field. No error when gh is new enough,
// missing, or its version cannot be read (its own calls then say what is
// wrong).
base::Status CheckVersion(const base::Context& ctx);

}  // namespace vorn::ghauth
