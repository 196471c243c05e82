/*
 * Reads the simple "key: value" block at the head of a Markdown file and makes sure a usable
 * description comes with it where possible. Lines pass through LineReader, which bounds their
 * length, and ReadFrontMatter bounds their number. Without a description in the block, the first
 * line of text after it serves instead. This is no YAML parser: nested values are skipped.
 */
#include <cstdio>
#include <memory>

#include "internal/base/strings.h"
#include "internal/runner/slashcommands/slashcommands.h"

namespace vorn::slashcommands {
namespace {

// Reads lines of at most kMaxLineBytes; a longer line ends the reading.
class LineReader {
 public:
  explicit LineReader(FILE* f) : f_(f) {}
  // A last line without a newline is still delivered, and a blank line returns true with line
  // empty. The newline is tested before the length, so a line of exactly kMaxLineBytes passes.
  bool Next(std::string& line) {
    line.clear();
    int c;
    while ((c = std::fgetc(f_)) != EOF) {
      if (c == '\n') return true;
      if (line.size() == kMaxLineBytes) return false;
      line.push_back(static_cast<char>(c));
    }
    return !line.empty();
  }

 private:
  FILE* f_;
};

std::string_view TrimQuotes(std::string_view v) {
  while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
  return v;
}

std::string_view TrimHeading(std::string_view v) {
  while (!v.empty() && (v.front() == '#' || v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  return v;
}

// The first kMaxDescriptionBytes bytes (backed off to a whole UTF-8
// character), trimmed, and "…".
std::string Shorten(const std::string& d) {
  if (d.size() <= kMaxDescriptionBytes) return d;
  // d[end] is the first byte dropped; while it is a continuation byte the cut would split a
  // character, so end moves back. The ellipsis comes on top of the limit.
  size_t end = kMaxDescriptionBytes;
  while (end > 0 && (static_cast<unsigned char>(d[end]) & 0xC0) == 0x80) --end;
  return std::string(base::TrimSpace(std::string_view(d).substr(0, end))) + "…";
}

}  // namespace

std::optional<std::map<std::string, std::string>> ReadFrontMatter(const std::string& path) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!f) return std::nullopt;
  std::map<std::string, std::string> keys;
  LineReader reader(f.get());
  std::string raw;
  bool inside = false;
  // The "---" lines count towards the limit as well.
  for (int n = 0; n < kMaxFrontMatterLines && reader.Next(raw); ++n) {
    std::string_view line = base::TrimSpace(raw);
    if (n == 0 && line == "---") {
      inside = true;
      continue;
    }
    if (inside) {
      if (line == "---") {
        inside = false;
        continue;
      }
      size_t colon = line.find(':');
      // Indentation is tested on raw, because line has already lost it to trimming. The split is
      // at the first colon, so "description: a: b" keeps "a: b".
      if (colon == std::string_view::npos || raw.starts_with(' ')) continue;
      keys[std::string(base::TrimSpace(line.substr(0, colon)))] =
          std::string(TrimQuotes(base::TrimSpace(line.substr(colon + 1))));
      continue;
    }
    // operator[] creates an empty entry when the key is absent; the code after the loop removes it
    // if no text was found. A line of bare '#' marks trims to nothing, so the next line is tried.
    if (keys["description"].empty() && !line.empty()) keys["description"] = std::string(TrimHeading(line));
    if (!keys["description"].empty()) break;
  }
  if (auto it = keys.find("description"); it != keys.end()) {
    if (it->second.empty()) {
      keys.erase(it);
    } else {
      it->second = Shorten(it->second);
    }
  }
  return keys;
}

}  // namespace vorn::slashcommands
