// The app bundle Vorn.app around the program's executable: the files whose
// bytes the executable's code signature seals, the executable itself, the
// command-line link to it, and the console address remembered per bundle.
//
// A bundle is a plain folder; nothing here needs the Mac's own services.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace vorn::macapp {

// The bundle identifier, also the signing identifier of the release build.
inline constexpr std::string_view kBundleID = "app.vorn.runner";

// The built-in app icon (an .icns holding the sizes 16 to 1024 pixels).
std::string_view IconBytes();

// The exact bytes of Contents/Info.plist and of
// Contents/_CodeSignature/CodeResources (whose hashes follow the icon).
std::string InfoPlist();
std::string CodeResources();

// The three sealed files as (path relative to the bundle, bytes): Info.plist,
// the icon, CodeResources, in that order.
std::vector<std::pair<std::string, std::string>> BundleFiles();

// Creates or refreshes the bundle around executable: writes each sealed file
// whose bytes differ (a new one 0644), moves a legacy console address out of
// the bundle, copies the executable to Contents/MacOS/vorn unless it already
// is that file, and touches the bundle folder. Returns the bundle's
// executable path. A bundle that is current gets no write at all besides the
// folder's times.
base::Result<std::string> Install(const std::string& bundle, const std::string& executable);

// Makes path a symbolic link to target in one step (through path + ".link"),
// replacing whatever stood there; nothing when both already name one file.
base::Status Link(const std::string& path, const std::string& target);

// The bundle folder of an executable at <bundle>.app/Contents/MacOS/<name>,
// else "". The extension must be ".app" exactly.
std::string BundleOf(std::string_view executable);

// The console address remembered for bundle (the file in the home's macapp
// folder, else the bundle's legacy Contents/Resources/server-url), trimmed;
// "" when neither reads.
std::string ServerURL(const std::string& bundle);

// Remembers address for bundle: "<address>\n", file 0600, folder 0700.
base::Status SetServerURL(const std::string& bundle, std::string_view address);

// <home>/macapp/<sha256 hex of the cleaned bundle path>.server-url
std::string ServerURLFile(const std::string& bundle);

// True only when both paths exist and are the same file (device and inode).
bool SameFile(const std::string& a, const std::string& b);

}  // namespace vorn::macapp
