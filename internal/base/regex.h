// Regular expressions with RE2: the same syntax as the patterns we are given
// and matching in time linear in the text. Never std::regex.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace re2 {
class RE2;
}

namespace vorn::base {

// A compiled pattern; immutable and safe to share between threads. Copies
// share the compiled program.
class Regex {
 public:
  // Compiles pattern; the error names the pattern and RE2's reason.
  static Result<Regex> Compile(std::string_view pattern);
  // For fixed patterns compiled once at start-up: aborts with the reason when
  // the pattern does not compile, since that is a bug in the program.
  static Regex MustCompile(std::string_view pattern);

  const std::string& Pattern() const;
  // Number of capture groups.
  int Groups() const;

  // Whether the pattern matches somewhere in text.
  bool Match(std::string_view text) const;
  // Whether the pattern matches the whole of text.
  bool FullMatch(std::string_view text) const;
  // The leftmost match: element 0 is the whole match, then one element per
  // group ("" for a group that did not take part). nullopt when no match.
  std::optional<std::vector<std::string>> FindFirst(std::string_view text) const;
  // Every non-overlapping match replaced by replacement, taken literally (no
  // group references). An empty match right after a match is not replaced.
  std::string ReplaceAll(std::string_view text, std::string_view replacement) const;

 private:
  explicit Regex(std::shared_ptr<const re2::RE2> re) : re_(std::move(re)) {}
  std::shared_ptr<const re2::RE2> re_;
};

}  // namespace vorn::base
