// Versions of agent programs, reasoning-effort levels and labels of
// plan-usage windows.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::workers {

// The first version number in text: at least two dot-separated numbers,
// optionally a hyphen and a pre-release tag ("codex-cli 0.46.0" gives
// "0.46.0"); "" when there is none.
std::string ParseCLIVersion(std::string_view text);

// -1, 0 or 1 as the version in a is older than, equal to or newer than the
// one in b. Numbers compare position by position (a missing one counts as
// 0); with equal numbers a release beats its pre-release and two tags
// compare as bytes. A text without a version counts as no numbers and no
// tag.
int CompareVersions(std::string_view a, std::string_view b);

// The requested effort level fitted to what a model supports: unchanged when
// empty, when nothing is listed or when supported; otherwise the strongest
// supported known level weaker than the request, else the weakest supported
// known level, else the request. Known levels, weakest first: none, minimal,
// low, medium, high, xhigh, max, ultra.
std::string FitEffort(std::string_view effort, const std::vector<std::string>& supported);

// "Weekly" for 10080 minutes, "Daily" for 1440, "Limit" for 0 or less,
// otherwise "%dd" for whole days, "%dh" for whole hours, else "%dm".
std::string WindowLabel(int64_t minutes);

}  // namespace vorn::workers
