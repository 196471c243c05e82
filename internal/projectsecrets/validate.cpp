/*
 * Decides whether a secret's name, value and GitHub target are acceptable, returning a status
 * whose message says what to enter instead. The target check starts with the plain name check and
 * then adds GitHub's own rules, stopping at the first failure. Environment names are decoded from
 * UTF-8 by small helpers, so that spaces and control characters outside ASCII are caught too.
 */
#include "internal/projectsecrets/validate.h"

#include <array>

#include <re2/re2.h>

#include "internal/ghauth/login.h"

namespace vorn::projectsecrets {
namespace {

// Matched at the start of a name, underscore included: "LD_PRELOAD" is reserved, "LDX" is not.
constexpr std::array<std::string_view, 5> kReservedPrefixes = {"VORN_", "QUORVANE_", "RELAY_", "LD_", "DYLD_"};
// Matched as whole names, so "PATHX" stays usable.
constexpr std::array<std::string_view, 9> kReservedNames = {
    "PATH", "HOME", "SHELL", "ENV", "BASH_ENV", "NODE_OPTIONS", "PYTHONPATH", "PYTHONHOME", "RUNNER_NO_BROWSER"};

bool Reserved(std::string_view name) {
  for (auto prefix : kReservedPrefixes) {
    if (name.starts_with(prefix)) return true;
  }
  for (auto reserved : kReservedNames) {
    if (name == reserved) return true;
  }
  return false;
}

bool ValidRepositoryName(std::string_view name) {
  // The class allows dots, so "." and ".." fit the pattern and need their own refusal below.
  static const RE2 pattern(R"([A-Za-z0-9_.-]{1,100})");
  return RE2::FullMatch(name, pattern) && name != "." && name != "..";
}

bool ValidRepository(std::string_view repository) {
  // Splits at the first slash; for "octo/a/b" the name part is "a/b", which the second search
  // refuses.
  auto slash = repository.find('/');
  if (slash == std::string_view::npos) return false;
  auto owner = repository.substr(0, slash);
  auto name = repository.substr(slash + 1);
  return name.find('/') == std::string_view::npos && ghauth::ValidLogin(owner) && ValidRepositoryName(name);
}

// Decodes the UTF-8 sequence at s[i]; invalid bytes decode as themselves so
// that they are neither spaces nor controls.
char32_t RuneAt(std::string_view s, size_t i, size_t* len) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  *len = 1;
  if (c < 0x80) return c;
  // The lead byte gives the sequence length; 0 marks a continuation byte, which cannot start one.
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  // Malformed input leaves *len at 1, so a caller moves on by a single byte and still makes
  // progress.
  if (n == 0 || i + n > s.size()) return 0xFFFD;
  // Keeps the payload bits of the lead byte. For C2 A0, n is 2: C2 & 1F is 2, then 2 << 6 | 20
  // gives U+00A0.
  char32_t r = c & (0x7F >> n);
  for (size_t k = 1; k < n; k++) {
    if ((b(i + k) & 0xC0) != 0x80) return 0xFFFD;
    r = (r << 6) | (b(i + k) & 0x3F);
  }
  *len = n;
  return r;
}

// The last rune of a non-empty text.
char32_t LastRune(std::string_view s) {
  // Wraps around on empty text, so the caller must rule that out first. The loop then steps back
  // over continuation bytes, looking at no more than the last four bytes.
  size_t start = s.size() - 1;
  while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) start--;
  size_t len = 0;
  char32_t r = RuneAt(s, start, &len);
  // A sequence that ends before the text does means stray bytes follow it, as in "a" plus 0x80;
  // the "a" is then not the last rune.
  return start + len == s.size() ? r : 0xFFFD;
}

// Unicode white space, as trimming functions understand it.
bool IsSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// C0 and C1 control characters and DEL.
bool HasControl(std::string_view s) {
  // RuneAt sets len on each pass and never to 0, which keeps the loop moving.
  for (size_t i = 0, len = 0; i < s.size(); i += len) {
    char32_t r = RuneAt(s, i, &len);
    // Testing runes rather than bytes matters here: 0x85 is a control as a rune, but also the
    // second byte of "Å" (C3 85).
    if (r < 0x20 || (r >= 0x7F && r <= 0x9F)) return true;
  }
  return false;
}

bool ValidEnvironmentName(std::string_view env) {
  // The limit counts bytes, not characters. The empty test must stay first, since the next checks
  // read a byte.
  if (env.empty() || env.size() > 255) return false;
  size_t len = 0;
  if (IsSpace(RuneAt(env, 0, &len)) || IsSpace(LastRune(env))) return false;
  return !HasControl(env);
}

}  // namespace

base::Status ValidateName(std::string_view name) {
  // One leading character plus up to 127 more gives the limit of 128; a digit cannot lead.
  static const RE2 pattern(R"([A-Z_][A-Z0-9_]{0,127})");
  if (!RE2::FullMatch(name, pattern)) {
    return base::Failf("use an uppercase environment variable name, up to 128 characters");
  }
  if (Reserved(name)) return base::Failf("this environment variable is reserved for the runtime");
  return base::Ok();
}

base::Status ValidateValue(std::string_view value) {
  // The message spells the limit out, so it has to change together with kMaxValueBytes.
  if (value.empty() || value.size() > kMaxValueBytes || value.find('\0') != std::string_view::npos) {
    return base::Failf("secret must contain 1 to 16384 bytes and no null characters");
  }
  return base::Ok();
}

base::Status ValidateGitHubTarget(std::string_view name, std::string_view repository, std::string_view scope,
                                  std::string_view environment, std::string_view application,
                                  std::string_view account) {
  if (auto st = ValidateName(name); !st) return st;
  // Refused for GitHub targets only; ValidateName itself accepts "GITHUB_TOKEN".
  if (name.starts_with("GITHUB_")) return base::Failf("GitHub reserves secret names starting with GITHUB_");
  if (!ValidRepository(repository)) return base::Failf("GitHub repository must be owner/repository");
  if (!ghauth::ValidLogin(account)) return base::Failf("choose a GitHub account signed in on the machine");
  // Exact lower-case comparison: "Actions" is refused, although the message writes it that way.
  if (application != "actions" && application != "dependabot" && application != "codespaces") {
    return base::Failf("choose Actions, Dependabot or Codespaces secrets");
  }
  if (scope == "repository") {
    // A stray environment is an error rather than being ignored.
    if (!environment.empty()) return base::Failf("repository secrets cannot specify an environment");
    return base::Ok();
  }
  if (scope == "environment") {
    if (application != "actions") return base::Failf("environment secrets are for Actions only");
    if (!ValidEnvironmentName(environment)) {
      return base::Failf("enter an existing GitHub environment name (1-255 bytes)");
    }
    return base::Ok();
  }
  // Reached by any other scope, the empty one included, once the rules above have passed.
  return base::Failf("choose repository or environment secrets");
}

}  // namespace vorn::projectsecrets
