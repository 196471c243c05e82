/*
 * Collects the local picture paths named in a reply with two regex passes over the same text,
 * markdown pictures first and backticked names second. Both passes share one set of seen paths.
 */
#include <re2/re2.h>

#include <set>

#include "internal/base/strings.h"
#include "internal/runner/replyimages/replyimages.h"

namespace vorn::replyimages {
namespace {

const RE2& MarkdownPicture() {
  static const RE2 re(R"re(!\[([^\]\n]*)\]\(\s*<?([^)\s>]+)>?(?:\s+"[^"\n]*")?\s*\))re");
  return re;
}

const RE2& BacktickedName() {
  static const RE2 re(R"re(`([^`\s]+\.(?i:png|jpg|jpeg|gif|webp))`)re");
  return re;
}

std::string LastElement(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

bool IsRemote(std::string_view path) { return path.find("://") != std::string_view::npos || path.starts_with("data:"); }

std::vector<Reference> References(std::string_view text) {
  std::vector<Reference> refs;
  std::set<std::string> seen;
  auto add = [&](std::string caption, std::string path) {
    // Paths are compared as written, so "a.png" and "./a.png" are two references. For a repeated
    // path the first caption stays.
    if (IsRemote(path) || !seen.insert(path).second) return;
    refs.push_back({std::move(caption), std::move(path)});
  };
  re2::StringPiece in(text.data(), text.size());
  std::string caption, path;
  // FindAndConsume moves the start of its input past each match, so the second pass has to begin
  // with a fresh view of the text.
  while (RE2::FindAndConsume(&in, MarkdownPicture(), &caption, &path)) {
    add(std::string(base::TrimSpace(caption)), path);
  }
  in = re2::StringPiece(text.data(), text.size());
  while (RE2::FindAndConsume(&in, BacktickedName(), &path)) add(LastElement(path), path);
  return refs;
}

}  // namespace vorn::replyimages
