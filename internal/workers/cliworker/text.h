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

// Lines whose parse may build more values than this are dense: a parsed
// value costs about 200 bytes however short its text, so a line of tiny
// values ("[[],[],...]") costs some 60 times its own size while it is read.
// Any line within the line limit is read; dense ones one at a time.
inline constexpr size_t kDenseJsonValues = 16384;

}  // namespace vorn::cliworker
