#include "internal/workers/versions.h"

#include <algorithm>
#include <array>
#include <charconv>

#include <fmt/format.h>

#include "internal/base/regex.h"

namespace vorn::workers {
namespace {

struct Version {
  std::vector<uint64_t> numbers;
  std::string tag;
};

Version SplitVersion(std::string_view text) {
  const std::string v = ParseCLIVersion(text);
  std::string_view core = v;
  Version out;
  if (size_t hyphen = core.find('-'); hyphen != std::string_view::npos) {
    out.tag = std::string(core.substr(hyphen + 1));
    core = core.substr(0, hyphen);
  }
  while (!core.empty()) {
    const size_t dot = core.find('.');
    std::string_view piece = core.substr(0, dot);
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
    if (ec == std::errc() && end == piece.data() + piece.size() && !piece.empty()) out.numbers.push_back(n);
    if (dot == std::string_view::npos) break;
    core.remove_prefix(dot + 1);
  }
  return out;
}

constexpr std::array<std::string_view, 8> kEffortLevels = {"none", "minimal", "low",  "medium",
                                                           "high", "xhigh",   "max", "ultra"};

// The level's place on the ladder, or -1 for an unknown level.
int Rank(std::string_view level) {
  auto it = std::ranges::find(kEffortLevels, level);
  return it == kEffortLevels.end() ? -1 : static_cast<int>(it - kEffortLevels.begin());
}

}  // namespace

std::string ParseCLIVersion(std::string_view text) {
  static const base::Regex kVersion = base::Regex::MustCompile(R"(\d+(?:\.\d+)+(?:-[0-9A-Za-z.]+)?)");
  auto m = kVersion.FindFirst(text);
  return m ? (*m)[0] : std::string();
}

int CompareVersions(std::string_view a, std::string_view b) {
  const Version va = SplitVersion(a), vb = SplitVersion(b);
  const size_t n = std::max(va.numbers.size(), vb.numbers.size());
  for (size_t i = 0; i < n; ++i) {
    const uint64_t x = i < va.numbers.size() ? va.numbers[i] : 0;
    const uint64_t y = i < vb.numbers.size() ? vb.numbers[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  if (va.tag == vb.tag) return 0;
  if (va.tag.empty()) return 1;
  if (vb.tag.empty()) return -1;
  return va.tag < vb.tag ? -1 : 1;
}

std::string FitEffort(std::string_view effort, const std::vector<std::string>& supported) {
  if (effort.empty() || supported.empty() || std::ranges::find(supported, effort) != supported.end()) {
    return std::string(effort);
  }
  const int wanted = Rank(effort);
  int weakest = -1, below = -1;
  for (int rank = 0; rank < static_cast<int>(kEffortLevels.size()); ++rank) {
    if (std::ranges::find(supported, kEffortLevels[rank]) == supported.end()) continue;
    if (weakest < 0) weakest = rank;
    if (wanted >= 0 && rank < wanted) below = rank;
  }
  if (below >= 0) return std::string(kEffortLevels[below]);
  if (weakest >= 0) return std::string(kEffortLevels[weakest]);
  return std::string(effort);
}

std::string WindowLabel(int64_t minutes) {
  if (minutes == 10080) return "Weekly";
  if (minutes == 1440) return "Daily";
  if (minutes <= 0) return "Limit";
  if (minutes % 1440 == 0) return fmt::format("{}d", minutes / 1440);
  if (minutes % 60 == 0) return fmt::format("{}h", minutes / 60);
  return fmt::format("{}m", minutes);
}

}  // namespace vorn::workers
