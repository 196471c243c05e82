/*
 * Wraps RE2 behind standard library types. Compile is where a program is built and checked;
 * MustCompile goes through it and ends the process on an error, and the matching methods only read
 * the shared program. Text goes to RE2 as a view, while what FindFirst and ReplaceAll return is
 * owned by the caller.
 */
#include "internal/base/regex.h"

#include <re2/re2.h>

#include <cstdio>
#include <cstdlib>

namespace vorn::base {

Result<Regex> Regex::Compile(std::string_view pattern) {
  RE2::Options options;
  options.set_log_errors(false);  // the error comes back to the caller instead
  auto re = std::make_shared<const RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!re->ok()) return Failf("regexp {}: {}", pattern, re->error());
  return Regex(std::move(re));
}

Regex Regex::MustCompile(std::string_view pattern) {
  auto re = Compile(pattern);
  if (!re) {
    std::fprintf(stderr, "fatal: %s\n", re.error().Message().c_str());
    std::abort();
  }
  return std::move(*re);
}

const std::string& Regex::Pattern() const { return re_->pattern(); }

int Regex::Groups() const { return re_->NumberOfCapturingGroups(); }

bool Regex::Match(std::string_view text) const {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *re_);
}

bool Regex::FullMatch(std::string_view text) const {
  return RE2::FullMatch(re2::StringPiece(text.data(), text.size()), *re_);
}

std::optional<std::vector<std::string>> Regex::FindFirst(std::string_view text) const {
  // One slot more than the groups, since slot 0 takes the whole match: a pattern with 3 groups
  // asks for 4.
  const int n = re_->NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> groups(static_cast<size_t>(n));
  const re2::StringPiece input(text.data(), text.size());
  if (!re_->Match(input, 0, input.size(), RE2::UNANCHORED, groups.data(), n)) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(groups.size());
  // A group that took no part has a null data pointer, kept away from the pointer-and-length
  // constructor. The copies let the result outlive text.
  for (const auto& g : groups) out.emplace_back(g.data() == nullptr ? std::string() : std::string(g.data(), g.size()));
  return out;
}

std::string Regex::ReplaceAll(std::string_view text, std::string_view replacement) const {
  // RE2's rewrite strings give '\' a meaning; double it to keep it literal.
  std::string rewrite;
  for (char c : replacement) {
    if (c == '\\') rewrite += '\\';
    rewrite += c;
  }
  std::string out(text);
  RE2::GlobalReplace(&out, *re_, re2::StringPiece(rewrite));
  return out;
}

}  // namespace vorn::base
