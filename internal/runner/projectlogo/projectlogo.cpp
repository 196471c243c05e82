/*
 * Finds a project's logo by trying a fixed list of usual places and returns it as a data URL that
 * holds the image itself. Find resolves the project folder, has Matches expand each candidate to
 * existing paths, and takes the first one ReadLogo can turn into a URL. An empty string means "no
 * logo" throughout, so a file that is missing, unreadable, too large or outside the project just
 * moves the search on. All does this for a map of projects.
 */
#include "internal/runner/projectlogo/projectlogo.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

#include "internal/base/encoding.h"

namespace vorn::projectlogo {
namespace {

std::string MediaType(std::string_view ext) {
  std::string lower(ext);
  // The unsigned char parameter matters: tolower is undefined for negative values, which plain
  // char may hold.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == ".svg") return "image/svg+xml";
  if (lower == ".png") return "image/png";
  if (lower == ".ico") return "image/x-icon";
  if (lower == ".jpg" || lower == ".jpeg") return "image/jpeg";
  if (lower == ".webp") return "image/webp";
  return "";
}

bool Exists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a dangling link counts as existing here; ReadLogo drops it
  // when it cannot be resolved.
  return ::lstat(path.c_str(), &st) == 0;
}

// The paths matching one candidate: itself when it has no "*", else one per
// entry of the folder before the "*", in name order.
std::vector<std::string> Matches(const std::string& dir, std::string_view candidate) {
  const size_t star = candidate.find('*');
  if (star == std::string_view::npos) {
    std::string path = dir + "/" + std::string(candidate);
    return Exists(path) ? std::vector<std::string>{path} : std::vector<std::string>{};
  }
  const std::string parent = dir + "/" + std::string(candidate.substr(0, star));
  const std::string_view rest = candidate.substr(star + 1);
  std::vector<std::string> names;
  if (DIR* d = ::opendir(parent.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(std::move(name));
    }
    ::closedir(d);
  }
  // readdir promises no order; sorting makes the same folder give the same logo each time.
  std::sort(names.begin(), names.end());
  std::vector<std::string> out;
  for (const std::string& name : names) {
    std::string path = parent + name + std::string(rest);
    if (Exists(path)) out.push_back(std::move(path));
  }
  return out;
}

// Compares whole path elements, so "/p/app2" is not inside "/p/app", and a folder is not inside
// itself.
bool Inside(const std::filesystem::path& path, const std::filesystem::path& folder) {
  auto [f, p] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return f == folder.end() && p != path.end();
}

// The logo in one file, or "": a regular file of 1 to kMaxLogoBytes whose
// real place lies inside the project.
std::string ReadLogo(const std::string& path, const std::filesystem::path& real_project) {
  std::error_code ec;
  const std::filesystem::path real = std::filesystem::canonical(path, ec);
  if (ec || !Inside(real, real_project)) return "";
  // The last element cannot be swapped for a link between the check and
  // the open.
  int fd = ::open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return "";
  std::string bytes;
  struct stat st;
  // Type and size come from the open descriptor, so they describe the file being read. O_NONBLOCK
  // kept the open from waiting on a named pipe, which is turned down here.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 1 &&
      static_cast<size_t>(st.st_size) <= kMaxLogoBytes) {
    bytes.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < bytes.size()) {
      ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    // A file that shrank or failed while being read gives no bytes, and so no logo, instead of a
    // cut image.
    bytes.resize(got == bytes.size() ? got : 0);
  }
  ::close(fd);
  const std::string name = std::filesystem::path(path).filename().string();
  // The extension is that of the matched name, not of the file a link leads to.
  const size_t dot = name.rfind('.');
  return DataURL(dot == std::string::npos ? "" : std::string_view(name).substr(dot), bytes);
}

}  // namespace

// The order is the priority: "src/app/icon.svg" wins over "logo.svg" when both are usable.
const std::vector<std::string_view> kCandidates = {
    "src/app/icon.svg",          "src/app/icon.png",          "app/icon.svg",
    "app/icon.png",              "src/app/favicon.ico",       "app/favicon.ico",
    "public/favicon.svg",        "public/favicon.png",        "public/icon.svg",
    "public/icon.png",           "public/logo.svg",           "public/logo.png",
    "public/favicon.ico",        "static/favicon.svg",        "static/favicon.png",
    "static/favicon.ico",        "apps/*/src/app/icon.svg",   "apps/*/src/app/icon.png",
    "apps/*/app/icon.png",       "apps/*/src/app/favicon.ico", "apps/*/public/favicon.svg",
    "apps/*/public/favicon.png", "apps/*/public/favicon.ico", "favicon.svg",
    "favicon.png",               "favicon.ico",               "logo.svg",
    "logo.png",                  "icon.png",                  ".github/logo.svg",
    ".github/logo.png",          "docs/logo.svg",             "docs/logo.png",
};

std::string DataURL(std::string_view ext, std::string_view bytes) {
  const std::string type = MediaType(ext);
  // An unknown extension or empty content gives "", which is how ReadLogo's failed reads reach
  // Find.
  if (type.empty() || bytes.empty()) return "";
  return "data:" + type + ";base64," + base::Base64Encode(bytes);
}

std::string Find(const std::string& project_dir) {
  if (project_dir.empty()) return "";
  std::error_code ec;
  const std::filesystem::path real_project = std::filesystem::canonical(project_dir, ec);
  if (ec) return "";
  for (std::string_view candidate : kCandidates) {
    for (const std::string& match : Matches(project_dir, candidate)) {
      if (std::string logo = ReadLogo(match, real_project); !logo.empty()) return logo;
    }
  }
  return "";
}

std::map<std::string, std::string> All(const std::map<std::string, std::string>& projects) {
  std::map<std::string, std::string> logos;
  for (const auto& [name, dir] : projects) {
    // Projects without a logo get no entry, so callers see a missing key and not an empty value.
    if (std::string logo = Find(dir); !logo.empty()) logos[name] = logo;
  }
  return logos;
}

}  // namespace vorn::projectlogo
