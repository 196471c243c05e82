// Making a set-up command's terminal output presentable: escape sequences
// and control characters removed, redrawn progress lines collapsed to their
// last state, the shown output cut to its last lines, a sign-in's address
// and device code picked out, secrets masked, and the line that explains a
// failure chosen. Every function here is pure.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vorn::machinesetup {

// What a masked secret shows as: four bullets.
inline constexpr std::string_view kMask = "\u2022\u2022\u2022\u2022";

// The text without terminal escape sequences (CSI, OSC ended by BEL or
// ESC \, and two-byte escapes).
std::string StripANSI(std::string_view text);

// The visible lines of terminal output: escapes stripped, each line shown in
// the state after its last carriage return, control characters dropped,
// trailing blanks trimmed, blank lines left out.
std::vector<std::string> CleanLines(std::string_view text);

// The first "https://" address, without trailing punctuation; "" when none.
std::string FirstURL(std::string_view text);

// The first device code (4 or 5 upper-case letters or digits, "-", 4 or 5
// more) outside any address; "" when none.
std::string FirstCode(std::string_view text);

// Every secret of 4 bytes or more replaced by kMask; shorter ones stay.
std::string Redact(std::string_view text, const std::vector<std::string>& secrets);

struct Summary {
  std::vector<std::string> lines;  // the last `limit` visible lines, masked
  std::string url;                 // with sign_in: FirstURL of all lines
  std::string code;                // with sign_in: FirstCode of all lines
};
Summary Summarize(std::string_view raw, const std::vector<std::string>& secrets, bool sign_in, size_t limit);

// The line that explains a failure: the message before the first "Usage:"
// line that follows a non-blank line, else the last visible line.
std::string FailureLine(std::string_view output);

// The last visible line, trimmed; "" when none.
std::string LastLine(std::string_view output);

}  // namespace vorn::machinesetup
