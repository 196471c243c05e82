// Project logos for the console: the first usable icon file among the usual
// places of web and app projects, as a data URL.
//
// A logo is read only from inside its project: a candidate that is, or
// passes through, a symbolic link leading out of the project folder is never
// opened, so a cloned project cannot make the runner send a file from
// elsewhere on the machine (its logos leave the machine unsealed).
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::projectlogo {

// Largest logo file read, in bytes (48 KiB).
inline constexpr size_t kMaxLogoBytes = 48 * 1024;

// The candidates, relative to the project folder, in the order tried; "*"
// matches one folder name.
extern const std::vector<std::string_view> kCandidates;

// The data URL of the project's logo, or "".
std::string Find(const std::string& project_dir);

// Project name -> data URL, for the projects (name -> folder) that have one.
std::map<std::string, std::string> All(const std::map<std::string, std::string>& projects);

// "data:<media type>;base64,<bytes>"; "" for an extension (".svg", any case)
// without a media type, or for no bytes.
std::string DataURL(std::string_view ext, std::string_view bytes);

}  // namespace vorn::projectlogo
