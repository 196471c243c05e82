/*
 * Turns the text a program prints for its "models" argument into a ModelListing and caches it.
 * ListModels runs the program and hands its standard output to ParseModelList; ModelCache calls
 * ListModels, or the fetch it was given, when it holds no entry young enough. An empty listing
 * stands for failure along the whole path, so callers have no separate error to handle.
 */
#include "internal/workers/cursor/models.h"

#include "internal/base/process.h"
#include "internal/base/regex.h"

namespace vorn::cursor {
namespace {

const base::Regex& ModelLine() {
  // Blanks are required around the separating dash, so hyphens inside an id do not split it:
  // "gpt-5 - GPT-5 (current)" gives "gpt-5" and "GPT-5 (current)".
  static const base::Regex re = base::Regex::MustCompile(R"(^\s*([a-z0-9][a-z0-9._-]*)\s+-\s+(.+)$)");
  return re;
}

const base::Regex& Marker() {
  static const base::Regex re =
      base::Regex::MustCompile(R"(\(((?:current|default)(?:, (?:current|default))*)\)\s*$)");
  return re;
}

}  // namespace

ModelListing ParseModelList(std::string_view output) {
  ModelListing out;
  std::string current, marked_default;
  size_t at = 0;
  // The last line needs no newline: for "a", end becomes 1, at becomes 2 and the loop stops.
  while (at <= output.size()) {
    size_t end = output.find('\n', at);
    if (end == std::string_view::npos) end = output.size();
    const std::string_view line = output.substr(at, end - at);
    at = end + 1;
    auto m = ModelLine().FindFirst(line);
    if (!m) continue;
    const std::string& id = (*m)[1];
    out.models.push_back(id);
    auto mark = Marker().FindFirst((*m)[2]);
    if (!mark) continue;
    // The words are "current" or "default" joined by ", ", so a search for
    // the word is exact.
    if ((*mark)[1].find("current") != std::string::npos) current = id;
    if ((*mark)[1].find("default") != std::string::npos) marked_default = id;
  }
  out.current = current.empty() ? marked_default : current;
  return out;
}

ModelListing ListModels(const base::Context& ctx, const std::string& program) {
  base::ProcessSpec spec;
  spec.argv = {program, "models"};
  spec.timeout = kListLimit;
  spec.kill_grace = base::Duration::zero();
  spec.kill_group_on_exit = true;
  auto r = base::RunProcess(ctx, spec);
  if (!r || !r->Success()) return {};
  return ParseModelList(r->stdout_data);
}

ModelCache::ModelCache(const base::Clock& clock, Fetch fetch) : clock_(clock), fetch_(std::move(fetch)) {
  if (!fetch_) {
    fetch_ = [](const std::string& program) { return ListModels(base::Background(), program); };
  }
}

ModelListing ModelCache::Listed(const std::string& program) {
  // One mutex serves all programs, so a fetch for one also delays callers asking for another.
  std::lock_guard lock(mu_);
  const auto now = clock_.Monotonic();
  auto it = entries_.find(program);
  if (it != entries_.end() && now - it->second.at < kListCacheTime) return it->second.listing;
  ModelListing fresh = fetch_(program);
  // The clock is read again after the fetch, so a slow run does not shorten the entry's life.
  if (!fresh.models.empty()) entries_[program] = Entry{fresh, clock_.Monotonic()};
  return fresh;
}

ModelCache& SharedModelCache() {
  static ModelCache* cache = new ModelCache();  // lives as long as the process
  return *cache;
}

}  // namespace vorn::cursor
