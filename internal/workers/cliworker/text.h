// Text helpers shared by the runner, the adapters and the chat readers.
#pragma once

#include <string>
#include <string_view>

namespace vorn::cliworker {

// One line of at most 200 characters: trimmed; a text of several lines
// keeps its first line and gets " …"; over 200 code points it keeps the
// first 200 and gets "…". For tool details and status lines.
std::string Summarize(std::string_view text);

// The text without every occurrence of folder (trailing slashes removed)
// followed by one slash; unchanged for an empty folder or the root.
std::string Relativize(std::string_view text, std::string_view folder);

// The last line of the trimmed text.
std::string LastLine(std::string_view text);

// An upper bound of the values a JSON parse of line would build: one, plus
// every bracket, brace, comma and colon outside strings. Never reads past
// the line, whatever it holds.
size_t JsonValueBound(std::string_view line);

// Whether parsing line may build that many values: a parsed value costs
// about 200 bytes however short its text, so a line dense with tiny values
// ("[[],[],...]") would cost some 60 times its own size. Allowed: at least
// kMinJsonValues, and one value per kBytesPerJsonValue of the line, which
// keeps a parse within about 7 times the line.
inline constexpr size_t kMinJsonValues = 16384;
inline constexpr size_t kBytesPerJsonValue = 32;
bool WithinJsonBudget(std::string_view line);

}  // namespace vorn::cliworker
