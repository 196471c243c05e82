// The size of a set of changes as git's short summary gives it.
#pragma once

#include <cstdint>

namespace vorn::publish {

struct DiffStat {
  int64_t files = 0;
  int64_t insertions = 0;
  int64_t deletions = 0;
  bool operator==(const DiffStat&) const = default;
};

}  // namespace vorn::publish
