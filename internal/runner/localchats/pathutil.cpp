/*
 * Path handling on text, shared by the package's comparisons. Clean gives one spelling per path,
 * and Dir, Base, Join and Resolve return their results in that form; Within and StrictlyWithin
 * compare bytes, so both arguments must be cleaned first.
 */
#include "internal/runner/localchats/pathutil.h"

#include <filesystem>
#include <system_error>

namespace vorn::localchats::pathutil {

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  // Normalising "/a/x/.." leaves "/a/", so trailing slashes are stripped next, down to a lone "/".
  std::string cleaned = std::filesystem::path(path).lexically_normal().string();
  while (cleaned.size() > 1 && cleaned.back() == '/') cleaned.pop_back();
  if (cleaned.empty()) return ".";
  // "/.." is the root, as the lexical rules above the root say.
  while (cleaned.starts_with("/../")) cleaned.erase(0, 3);
  if (cleaned == "/..") cleaned = "/";
  return cleaned;
}

std::string Dir(std::string_view path) {
  std::string cleaned = Clean(path);
  size_t slash = cleaned.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return cleaned.substr(0, slash);
}

std::string Base(std::string_view path) {
  std::string cleaned = Clean(path);
  if (cleaned == "/") return "/";
  size_t slash = cleaned.rfind('/');
  return slash == std::string::npos ? cleaned : cleaned.substr(slash + 1);
}

std::string Join(std::string_view a, std::string_view b) {
  if (a.empty()) return Clean(b);
  if (b.empty()) return Clean(a);
  return Clean(std::string(a) + "/" + std::string(b));
}

std::string Resolve(std::string_view path) {
  std::error_code ec;
  // canonical needs the whole path to exist: one missing last element leaves the links before it
  // unresolved too.
  std::filesystem::path resolved = std::filesystem::canonical(std::filesystem::path(path), ec);
  if (ec) return Clean(path);
  return Clean(resolved.string());
}

bool Within(std::string_view path, std::string_view folder) {
  if (path == folder) return true;
  return StrictlyWithin(path, folder);
}

bool StrictlyWithin(std::string_view path, std::string_view folder) {
  // The size test keeps the index in range; the slash test keeps "/a/bc" out of "/a/b".
  return path.size() > folder.size() && path.substr(0, folder.size()) == folder && path[folder.size()] == '/';
}

}  // namespace vorn::localchats::pathutil
