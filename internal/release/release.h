// Release versions: "v" and three numbers (v1.4.0) on an annotated tag.
// The arithmetic of reading them from tags or from what the owner typed,
// finding the latest, and the next version for a bump. Pure: nothing here
// runs git.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace vorn::release {

// Every value made here has all three numbers at zero or more, and each
// below the 64-bit maximum, so Next never overflows.
struct Version {
  int64_t Major = 0;
  int64_t Minor = 0;
  int64_t Build = 0;

  // "1.4.0"
  std::string String() const;
  // "v1.4.0": the only form of a release tag.
  std::string Tag() const;
  bool Less(const Version& other) const;
  // The version after this one for a bump word: "major", "minor", anything
  // else counts as "build".
  Version Next(std::string_view bump) const;
  bool operator==(const Version&) const = default;
};

// The version of a project without any release yet, whatever the bump.
inline constexpr Version kFirst{0, 1, 0};

// "build", "minor" or "major", exactly.
bool ValidBump(std::string_view text);

// A version text, trimmed, with one optional leading "v": three dot-separated
// decimal numbers without sign or leading zeros.
std::optional<Version> Parse(std::string_view text);

// The greatest version among the tags that begin with "v"; the first met
// among equals.
std::optional<Version> Latest(const std::vector<std::string>& tags);

// The next version after the latest release for bump; kFirst without one.
Version NextVersion(const std::vector<std::string>& tags, std::string_view bump);

// What a release request's text becomes: a bump word (or "") gives the next
// version; an explicit version must be newer than the latest release.
base::Result<Version> Resolve(const std::vector<std::string>& tags, std::string_view text);

}  // namespace vorn::release
