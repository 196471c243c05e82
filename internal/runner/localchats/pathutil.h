// Lexical path operations with the rules every test of this package uses:
// paths are cleaned before they are compared, and resolving symbolic links
// falls back to the path as given.
#pragma once

#include <string>
#include <string_view>

namespace vorn::localchats::pathutil {

// The shortest lexical equivalent: repeated separators, "." and ".."
// resolved, no trailing slash (except the root); "" gives ".".
std::string Clean(std::string_view path);
// Everything but the last element, cleaned ("/a/b" gives "/a").
std::string Dir(std::string_view path);
// The last element of the cleaned path.
std::string Base(std::string_view path);
// a and b joined by one slash and cleaned.
std::string Join(std::string_view a, std::string_view b);
// The path with every symbolic link resolved; the cleaned path itself when
// that fails (a missing path included).
std::string Resolve(std::string_view path);
// Whether path equals folder or begins with folder and a slash; both
// already cleaned. (Nothing lies below "/" by this rule but "/" itself.)
bool Within(std::string_view path, std::string_view folder);
// Whether path lies strictly below folder; both already cleaned.
bool StrictlyWithin(std::string_view path, std::string_view folder);

}  // namespace vorn::localchats::pathutil
