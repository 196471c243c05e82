#include "internal/workers/cliworker/text.h"

#include "internal/base/quote.h"
#include "internal/base/strings.h"

namespace vorn::cliworker {
namespace {

constexpr size_t kMaxSummary = 200;

}  // namespace

std::string Summarize(std::string_view text) {
  text = base::TrimSpace(text);
  std::string out;
  if (size_t nl = text.find('\n'); nl != std::string_view::npos) {
    out = std::string(base::TrimSpace(text.substr(0, nl))) + " …";
  } else {
    out = std::string(text);
  }
  size_t at = 0, runes = 0;
  while (at < out.size() && runes < kMaxSummary) {
    at += base::DecodeRune(std::string_view(out).substr(at)).second;
    ++runes;
  }
  if (at < out.size()) out = out.substr(0, at) + "…";
  return out;
}

std::string Relativize(std::string_view text, std::string_view folder) {
  while (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
  // The root would strip every slash; nothing of it is worth hiding.
  if (folder.empty()) return std::string(text);
  const std::string needle = std::string(folder) + "/";
  std::string out;
  size_t from = 0;
  for (size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, from)) {
    out.append(text.substr(from, at - from));
    from = at + needle.size();
  }
  out.append(text.substr(from));
  return out;
}

std::string LastLine(std::string_view text) {
  text = base::TrimSpace(text);
  if (size_t nl = text.rfind('\n'); nl != std::string_view::npos) text = text.substr(nl + 1);
  return std::string(text);
}

size_t JsonValueBound(std::string_view line) {
  size_t bound = 1;
  bool in_string = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character, whatever it is
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
      case ',':
      case ':': ++bound; break;
      default: break;
    }
  }
  return bound;
}

}  // namespace vorn::cliworker
