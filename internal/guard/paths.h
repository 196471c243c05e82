// Whether a path a command names lies outside the session's folder, judged
// on its text alone.
#pragma once

#include <string>
#include <string_view>

namespace vorn::guard {

struct Folders {
  std::string_view cwd;   // the session's folder; may be empty
  std::string_view home;  // the user's home folder; may be empty
  std::string_view tmp;   // the temporary folder the caller names
};

// True unless word names the session's folder, a path below it, or a path
// strictly below a temporary root (tmp, /tmp, /private/tmp, /var/folders).
// "~", $HOME and ${HOME} at the start stand for the home folder; every other
// variable or substitution, "~user", the root and, without a session
// folder, every relative path count as outside. An empty word never does.
bool Escapes(std::string_view word, const Folders& folders);

// The path cleaned lexically: repeated separators, "." and ".." resolved;
// "" gives ".".
std::string CleanPath(std::string_view path);

}  // namespace vorn::guard
