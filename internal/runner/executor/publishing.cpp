/*
 * Makes titles, commit subjects and note texts from what people and agents wrote, by plain text
 * rules that need no git. Each rule splits the text into lines, takes the first usable one and
 * shortens it by code points, so that no UTF-8 sequence is cut in half. The git questions go to a
 * function given at construction, or fail.
 */
#include "internal/runner/executor/publishing.h"

#include <vector>

#include "internal/base/quote.h"
#include "internal/base/strings.h"

namespace vorn::executor {
namespace {

// The byte offsets where each code point of text starts.
std::vector<size_t> RuneStarts(std::string_view text) {
  std::vector<size_t> starts;
  for (size_t i = 0; i < text.size();) {
    starts.push_back(i);
    // Advancing by at least one byte keeps the loop from standing still if a decoded width is
    // zero.
    i += std::max<size_t>(1, base::DecodeRune(text.substr(i)).second);
  }
  return starts;
}

// The views point into text, which must outlive them. Empty text gives one empty line, and a final
// line break gives an empty last line.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (true) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

}  // namespace

std::string CutAtWord(std::string_view text, size_t max) {
  const std::vector<size_t> starts = RuneStarts(text);
  if (starts.size() <= max) return std::string(text);
  // More than max code points exist here, so starts[max] is valid and head holds exactly max of
  // them.
  std::string_view head = text.substr(0, starts[max]);
  // The last word of head is dropped even when it ended right at the limit: "ab cd ef" with max 5
  // becomes "ab…". Without a space the cut stays inside the word.
  if (const size_t space = head.rfind(' '); space != std::string_view::npos && space > 0) head = head.substr(0, space);
  return std::string(base::TrimSpace(head)) + "…";
}

base::Result<workers::ProjectState> PlainPublishing::BaseStatus(const base::Context& ctx, const std::string& checkout,
                                                                const std::string& worktree,
                                                                const std::string& base_branch) const {
  // Calling an empty std::function would throw, so a missing one becomes an ordinary error.
  if (base_status_) return base_status_(ctx, checkout, worktree, base_branch);
  return base::Failf("no base status on this runner");
}

base::Result<PublishTarget> PlainPublishing::Target(const localconfig::Config&, const std::string&,
                                                    const protocol::Job&,
                                                    const std::vector<protocol::JobEvent>&) const {
  return base::Failf("no publishing on this runner");
}

std::string PlainPublishing::PromptTitle(std::string_view prompt) const {
  for (std::string_view line : SplitLines(prompt)) {
    line = base::TrimSpace(line);
    if (!line.empty()) return CutAtWord(line, 60);
  }
  return "";
}

std::string PlainPublishing::CommitSubject(std::string_view reply) const {
  for (std::string_view line : SplitLines(reply)) {
    line = base::TrimSpace(line);
    if (line.empty() || line.starts_with('#')) continue;
    for (size_t i = 0; i + 1 < line.size(); ++i) {
      // Requiring a space after the mark keeps "1.2" together. A mark at the very end of the line
      // needs no cut, as nothing follows it.
      if ((line[i] == '.' || line[i] == '!' || line[i] == '?') && line[i + 1] == ' ') {
        line = line.substr(0, i + 1);
        break;
      }
    }
    while (!line.empty() && (line.back() == '.' || line.back() == ':' || line.back() == ';')) line.remove_suffix(1);
    // The first usable line settles the result: if it held only such marks, the subject is empty
    // and later lines are not tried.
    return CutAtWord(base::TrimSpace(line), 72);
  }
  return "";
}

NoteText PlainPublishing::Summary(std::string_view note) const {
  const std::vector<std::string_view> lines = SplitLines(note);
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = base::TrimSpace(lines[i]);
    while (line.starts_with('#')) line.remove_prefix(1);
    line = base::TrimSpace(line);
    // A line made only of "#" marks is empty by now and is passed over like a blank one.
    if (line.empty()) continue;
    if (line.ends_with('.')) line.remove_suffix(1);
    std::string subject(line);
    const std::vector<size_t> starts = RuneStarts(subject);
    // 73 code points become the first 71 plus the ellipsis, 72 in all. Unlike CutAtWord, this may
    // cut inside a word.
    if (starts.size() > 72) subject = subject.substr(0, starts[71]) + "…";
    std::string body;
    for (size_t j = i + 1; j < lines.size(); ++j) {
      // The lines are joined again with "\n" alone, so a body written with "\r\n" loses its "\r"
      // characters.
      if (j > i + 1) body += "\n";
      body += lines[j];
    }
    return NoteText{std::move(subject), std::string(base::TrimSpace(body))};
  }
  return {};
}

}  // namespace vorn::executor
