/*
 * Decides whether names, paths, links and agent-written lists are acceptable, and brings some
 * lists into a normal form. The checks of single values join an anchored pattern or a lexically
 * cleaned path with tests for what the pattern lets through, and answer with a bool. The two list
 * validators go item by item, stop at the first problem and put the item's 1-based position into
 * the message, so the order of the tests decides what is reported. Apart from the patterns and one
 * empty list, which are built once, nothing is kept between calls, so no order of calls is needed.
 */
#include "internal/protocol/validate.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdint>
#include <unordered_set>

#include "internal/base/quote.h"
#include "internal/base/strings.h"

namespace vorn::protocol {
namespace {

// Limits of the agent-written files.
constexpr size_t kMaxLabelBytes = 64;
// Each limit is the largest accepted value: 200 tasks pass, 201 are refused.
constexpr size_t kMaxTasks = 200;
constexpr size_t kMaxTaskIDBytes = 200;
constexpr size_t kMaxTitleBytes = 500;
constexpr size_t kMaxShortFieldBytes = 200;
constexpr size_t kMaxNotesBytes = 2000;
constexpr size_t kMaxURLBytes = 2048;
constexpr size_t kMaxResults = 50;
constexpr size_t kMaxResultIDBytes = 64;
constexpr size_t kMaxAreas = 12;
// Counted in characters by RuneCount; the byte limits compare size().
constexpr size_t kMaxReasonChars = 280;
constexpr size_t kMaxAreaBytes = 200;
constexpr size_t kMaxRepositories = 30;
constexpr size_t kMaxSessionPathBytes = 512;

// Compiled on the first call and reused afterwards, as are the patterns below. One character plus
// up to 29 more gives 1 to 30.
const RE2& AccountPattern() {
  static const RE2 re("^[a-z0-9][a-z0-9-]{0,29}$");
  return re;
}
// One letter, 4 to 28 inner characters and one last character add up to 6 to 30. The last class is
// separate so that a trailing hyphen is refused.
const RE2& GCloudProjectPattern() {
  static const RE2 re("^[a-z][a-z0-9-]{4,28}[a-z0-9]$");
  return re;
}
const RE2& SourcePattern() {
  static const RE2 re("^[a-z][a-z0-9-]{0,31}$");
  return re;
}
// The owner has 1 + 38 characters at most. The name class also admits "." and "..", which
// ValidRepository has to refuse itself.
const RE2& RepositoryPattern() {
  static const RE2 re("^[A-Za-z0-9](?:[A-Za-z0-9-]{0,38})/[A-Za-z0-9._-]{1,100}$");
  return re;
}
const RE2& GitRefPattern() {
  static const RE2 re("^[A-Za-z0-9._/-]{1,200}$");
  return re;
}

// PartialMatch finds a pattern anywhere in s, so each pattern must bring its own ^ and $. Outside
// multi-line mode RE2 matches $ only at the very end, so "work\n" is refused.
bool Matches(std::string_view s, const RE2& re) { return RE2::PartialMatch(s, re); }

// The second value is the step in bytes to the next character; the loop ends only because it is at
// least 1 for non-empty text.
size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); i += base::DecodeRune(s.substr(i)).second) ++n;
  return n;
}

// The shortest path equal to p by purely lexical processing, "/" separated:
// repeated slashes collapsed, "." removed, ".." resolved against the element
// before it; "." for an empty result.
std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  std::string out;
  size_t dotdot = 0;  // out[:dotdot] cannot be backtracked over
  size_t r = 0;
  if (rooted) {
    out.push_back('/');
    r = dotdot = 1;
  }
  const size_t n = p.size();
  while (r < n) {
    if (p[r] == '/') {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      // This branch also takes a "." at the very end, so the next one can read p[r + 1] without
      // leaving p.
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        // Drops the last element with its slash: for "a/b" w goes from 2 to 1 and "a" is left.
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        // A relative path with nothing left to drop keeps the "..", and dotdot moves behind it:
        // "a/../../x" becomes "../x". A rooted path skips this, so "/.." becomes "/".
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      if (out.size() != (rooted ? 1u : 0u)) out.push_back('/');
      for (; r < n && p[r] != '/'; ++r) out.push_back(p[r]);
    }
  }
  return out.empty() ? "." : out;
}

// --- https addresses, parsed by the usual URL rules ---

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Characters a host may hold unescaped (beyond non-ASCII bytes).
bool HostCharOK(char c) {
  if (static_cast<uint8_t>(c) >= 0x80 || IsAlnum(c)) return true;
  return std::string_view("!$&'()*+,;=:[]<>\"-_.~").find(c) != std::string_view::npos;
}

// Every "%" starts two hex digits; in a host an escape stands only for a
// non-ASCII byte (or is "%25"), and unescaped characters must be allowed.
bool EscapesOK(std::string_view s, bool host) {
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return false;
      // The first digit is the high half of the byte, so below '8' means ASCII: "%41" is refused
      // in a host, "%C3" passes.
      if (host && s[i + 1] < '8' && s.substr(i, 3) != "%25") return false;
      i += 3;
      continue;
    }
    if (host && !HostCharOK(s[i])) return false;
    ++i;
  }
  return true;
}

// Takes the colon along with the digits. Empty text means no port, and a lone ":" passes because
// all_of holds for an empty range.
bool PortOK(std::string_view colon_port) {
  if (colon_port.empty()) return true;
  if (colon_port[0] != ':') return false;
  return std::ranges::all_of(colon_port.substr(1), [](char c) { return c >= '0' && c <= '9'; });
}

// '@' is allowed because the caller splits at the last one: "a@b@host" has the user part "a@b".
// '%' passes the loop and is then judged by EscapesOK.
bool UserinfoOK(std::string_view u) {
  for (char c : u) {
    if (IsAlnum(c)) continue;
    if (std::string_view("-._:~!$&'()*+,;=%@").find(c) == std::string_view::npos) return false;
  }
  return EscapesOK(u, false);
}

// The host part of an authority (port included), or nullopt when malformed.
std::optional<std::string_view> ParseAuthorityHost(std::string_view authority) {
  std::string_view host = authority;
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    if (!UserinfoOK(authority.substr(0, at))) return std::nullopt;
    host = authority.substr(at + 1);
  }
  // Colons inside the brackets belong to the address, so only the text after the last ']' is taken
  // as the port: "[::1]:8443" gives ":8443".
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos || !PortOK(host.substr(close + 1))) return std::nullopt;
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!PortOK(host.substr(colon))) return std::nullopt;
  }
  if (!EscapesOK(host, true)) return std::nullopt;
  return host;
}

bool IsHTTPSAddress(std::string_view s) {
  if (s.size() > kMaxURLBytes) return false;
  if (std::ranges::any_of(s, [](char c) { return static_cast<uint8_t>(c) < 0x20 || c == 0x7F; })) {
    return false;
  }
  std::string_view rest = s;
  // The fragment is cut off first, so that a '?' or '/' inside it is not taken for the start of a
  // query or path.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    if (!EscapesOK(rest.substr(hash + 1), false)) return false;
    rest = rest.substr(0, hash);
  }
  // The scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  size_t colon = 0;
  while (colon < rest.size() && rest[colon] != ':') {
    char c = rest[colon];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!letter && !(other && colon > 0)) return false;  // no scheme at all
    ++colon;
  }
  if (colon == 0 || colon == rest.size()) return false;
  std::string scheme(rest.substr(0, colon));
  // Setting bit 0x20 lowers the letters and leaves digits, '+', '-' and '.' unchanged, as they
  // already have it.
  std::ranges::transform(scheme, scheme.begin(), [](char c) { return c | 0x20; });
  if (scheme != "https") return false;
  rest = rest.substr(colon + 1);
  rest = rest.substr(0, rest.find('?'));  // the query is not checked
  // Only "//authority" gives a host; "https:x" and "https:///x" have none.
  if (!rest.starts_with("//") || rest.starts_with("///")) return false;
  rest.remove_prefix(2);
  size_t slash = rest.find('/');
  auto host = ParseAuthorityHost(rest.substr(0, slash));
  if (!host || host->empty()) return false;
  return slash == std::string_view::npos || EscapesOK(rest.substr(slash), false);
}

// Returns the first problem without the task's position, which ValidateBacklogImport adds. An
// empty url, status, list or due is accepted, and notes are limited in length only, so they may
// hold line breaks.
base::Status ValidateTask(const ImportedTask& t) {
  if (base::Blank(t.id) || t.id.size() > kMaxTaskIDBytes || HasControl(t.id)) {
    return base::Failf("every task needs its id in the tool");
  }
  if (base::Blank(t.title) || t.title.size() > kMaxTitleBytes || HasControl(t.title)) {
    return base::Failf("every task needs a title");
  }
  if (!t.url.empty() && !IsHTTPSAddress(t.url)) {
    return base::Failf("a task's link must be an https address");
  }
  const std::string_view shorts[] = {t.status, t.list, t.due};
  if (std::ranges::any_of(shorts, [](std::string_view s) { return s.size() > kMaxShortFieldBytes; })) {
    return base::Failf("status, list and due are short words");
  }
  if (std::ranges::any_of(shorts, HasControl)) {
    return base::Failf("status, list and due are one line each");
  }
  if (t.notes.size() > kMaxNotesBytes) {
    return base::Failf("notes are at most {} bytes", kMaxNotesBytes);
  }
  return base::Ok();
}

// The known values named by entries, each once, in the known order.
template <size_t N>
NormalizedList NormalizeKnown(std::span<const std::string> entries, const std::array<std::string_view, N>& known) {
  // Refusing comes before building: an unknown entry gives an empty list with ok false, while no
  // entries at all give an empty list with ok true.
  for (const auto& e : entries) {
    if (std::ranges::find(known, e) == known.end()) return {};
  }
  NormalizedList out{.ok = true};
  // Walking the known values instead of the entries fixes the order and drops repeats.
  for (std::string_view k : known) {
    if (std::ranges::find(entries, k) != entries.end()) out.list.emplace_back(k);
  }
  return out;
}

std::string ASCIILower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](char c) { return (c >= 'A' && c <= 'Z') ? char(c | 0x20) : c; });
  return out;
}

}  // namespace

// U+0000 to U+001F, U+007F and U+0080 to U+009F (line breaks and tabs count).
bool HasControl(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<uint8_t>(s[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // The C1 controls are encoded as C2 80 .. C2 9F.
    if (c == 0xC2 && i + 1 < s.size() && static_cast<uint8_t>(s[i + 1]) <= 0x9F &&
        static_cast<uint8_t>(s[i + 1]) >= 0x80) {
      return true;
    }
  }
  return false;
}

// The word "default" fits the pattern, so it has to be excluded by name.
bool ValidAgentAccountName(std::string_view name) { return name != "default" && Matches(name, AccountPattern()); }

bool ValidSetupAgent(std::string_view name) { return std::ranges::find(kSetupAgents, name) != kSetupAgents.end(); }

bool ValidGCloudProject(std::string_view id) { return Matches(id, GCloudProjectPattern()); }

bool ValidArea(std::string_view folder) {
  if (folder.empty() || folder.size() > kMaxAreaBytes) return false;
  // Only a path already in shortest form equals its cleaned text: "src/" cleans to "src" and is
  // refused.
  if (CleanPath(folder) != folder) return false;
  // These are clean forms too, so the comparison above lets them through. A folder named "..x"
  // still passes, as only a whole ".." element is refused.
  if (folder == "." || folder == ".." || folder.starts_with("/") || folder.starts_with("../")) {
    return false;
  }
  return !HasControl(folder) && folder.find('\\') == std::string_view::npos;
}

NormalizedList NormalizeAutoFixes(std::span<const std::string> fixes) { return NormalizeKnown(fixes, kKnownAutoFixes); }

NormalizedList NormalizeReviewSteps(std::span<const std::string> steps) {
  return NormalizeKnown(steps, kKnownReviewSteps);
}

base::Status ValidateBacklogImport(std::string_view source, std::string_view label,
                                   std::span<const ImportedTask> tasks) {
  if (!Matches(source, SourcePattern())) {
    return base::Failf("source must be the tool's lowercase id, e.g. \"clickup\"");
  }
  if (label.size() > kMaxLabelBytes || HasControl(label)) {
    return base::Failf("label must be a short name, e.g. ClickUp");
  }
  if (tasks.empty()) return base::Failf("there are no tasks in it");
  if (tasks.size() > kMaxTasks) return base::Failf("at most {} tasks at a time", kMaxTasks);
  // Holds views into the ids of tasks, which outlive the set. Ids are compared exactly, case
  // included.
  std::unordered_set<std::string_view> seen;
  for (size_t i = 0; i < tasks.size(); ++i) {
    const ImportedTask& t = tasks[i];
    // Runs before the repeat test, so an id put into the message below has already passed the
    // length and control checks.
    if (auto st = ValidateTask(t); !st) return base::Fail(base::Wrap(st.error(), "task {}", i + 1));
    if (!seen.insert(t.id).second) {
      return base::Failf("task {}: {} is listed twice", i + 1, t.id);
    }
  }
  return base::Ok();
}

base::Status ValidateTriage(std::span<const TriageResult> results) {
  if (results.empty()) return base::Failf("no results");
  if (results.size() > kMaxResults) return base::Failf("at most {} results", kMaxResults);
  for (size_t i = 0; i < results.size(); ++i) {
    const TriageResult& r = results[i];
    const size_t n = i + 1;
    if (base::Blank(r.task_id)) return base::Failf("result {} has no task_id", n);
    if (r.task_id.size() > kMaxResultIDBytes || r.related_chat.size() > kMaxResultIDBytes) {
      return base::Failf("result {}: an id is longer than {} bytes", n, kMaxResultIDBytes);
    }
    // Gives the reference below something lasting to bind to, so that unset areas count as an
    // empty list and nothing is copied.
    static const std::vector<std::string> kNoAreas;
    const auto& areas = r.areas ? *r.areas : kNoAreas;
    if (areas.size() > kMaxAreas) {
      return base::Failf("result {} has more than {} areas", n, kMaxAreas);
    }
    if (RuneCount(r.reason) > kMaxReasonChars) {
      return base::Failf("result {}: the reason is longer than {} characters", n, kMaxReasonChars);
    }
    for (const auto& area : areas) {
      if (!ValidArea(area)) {
        // The refused area may hold control characters, so it is quoted with escapes.
        return base::Failf("result {}: {} is not a folder relative to the project", n, base::GoQuote(area));
      }
    }
  }
  return base::Ok();
}

bool ValidRepository(std::string_view name) {
  return Matches(name, RepositoryPattern()) && !name.ends_with("/.") && !name.ends_with("/..");
}

NormalizedList NormalizeRepositories(std::span<const std::string> repositories) {
  NormalizedList out;
  std::unordered_set<std::string> seen;  // lower-case spellings kept so far
  for (const auto& entry : repositories) {
    std::string_view name = base::TrimSpace(entry);
    // Trimming has to come first, or a trailing space would hide the ending. One ending is dropped
    // at most: "a/b.git.git" becomes "a/b.git".
    if (name.size() > 3 && name.ends_with(".git")) name.remove_suffix(4);
    if (!ValidRepository(name)) return {};
    if (seen.insert(ASCIILower(name)).second) out.list.emplace_back(name);
  }
  // Counted after repeats are dropped, so 31 entries with one repeat among them still pass.
  out.ok = out.list.size() <= kMaxRepositories;
  return out;
}

bool ValidGitRef(std::string_view ref) {
  // With a leading hyphen git could read the ref as an option.
  if (!Matches(ref, GitRefPattern()) || ref.starts_with("-")) return false;
  const bool forbidden = ref.find("..") != std::string_view::npos || ref.find("//") != std::string_view::npos ||
                         ref.starts_with("/") || ref.ends_with("/") || ref.ends_with(".lock");
  return !forbidden;
}

bool ValidSessionFilePath(std::string_view path) {
  if (path.empty() || path.size() > kMaxSessionPathBytes) return false;
  if (HasControl(path)) return false;
  if (path[0] == '/' || path[0] == '\\') return false;
  // Unlike in ValidArea, the path need not be clean; what counts is where it ends. "a/../b" cleans
  // to "b" and passes, "a/.." cleans to "." and is refused.
  const std::string clean = CleanPath(path);
  return clean != "." && clean != ".." && !clean.starts_with("../");
}

}  // namespace vorn::protocol
