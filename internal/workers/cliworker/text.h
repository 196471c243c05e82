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

}  // namespace vorn::cliworker
