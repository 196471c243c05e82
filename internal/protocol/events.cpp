/*
 * Derives a job's status, its delivery summary and the folders a change touches from the job's
 * events, without keeping state between calls. The summary comes from one pass over the events in
 * order, where later ones replace or cancel what earlier ones said, followed by a choice of one
 * kind by precedence. Changed paths are cleaned and cut into folders before they are grouped into
 * areas.
 */
#include "internal/protocol/events.h"
#include "internal/base/strings.h"

#include <algorithm>
#include <set>

namespace vorn::protocol {
namespace {

// At most this many areas are shown; deeper levels are tried first.
constexpr size_t kMaxAreas = 12;
// At the deepest level a/b/c/d/e/f/x.cc counts as a/b/c/d/e.
constexpr size_t kMaxAreaDepth = 5;

// The closing is recognised only by the start of the log text, so the writer of that line and the
// prefix constant must change together. A payload that cannot be decoded counts as not closed.
bool ClosedWithoutMerging(const JobEvent& event) {
  auto text = base::FromJSON<TextPayload>(event.payload.bytes);
  return text && text->text.starts_with(kClosedWithoutMergingPrefix);
}

// Lexical clean of a slash-separated path: repeated slashes collapsed, "."
// segments dropped, ".." resolved against the segment before it. A relative
// path that climbs above its start keeps its leading "..", an absolute one
// stops at "/". An empty result is ".".
std::string CleanPath(std::string_view path) {
  const bool rooted = path.starts_with('/');
  std::vector<std::string_view> parts;
  size_t leading_up = 0;  // ".." segments kept at the front of a relative path
  while (!path.empty()) {
    const size_t slash = path.find('/');
    std::string_view seg = path.substr(0, slash);
    path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // Only a real folder may be removed, not a kept "..". For "a/../../b" the first ".." removes
      // a, the second finds nothing and is kept, giving "../b".
      if (parts.size() > leading_up) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
        ++leading_up;
      }
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(parts[i]);
  }
  return out.empty() ? "." : out;
}

// The folder components of one changed path, or nothing when the path gives
// no area (outside the worktree, or a file at the top level).
std::optional<std::vector<std::string>> FolderOf(std::string_view raw) {
  std::string path(base::TrimSpace(raw));
  std::ranges::replace(path, '\\', '/');
  path = CleanPath(path);
  // After cleaning, ".." can only stand at the front, so looking at the start is enough. The slash
  // in "../" keeps a folder such as "..cache" valid.
  if (path == "." || path.starts_with('/') || path.starts_with("../") || path == "..") {
    return std::nullopt;
  }
  const size_t last = path.rfind('/');
  if (last == std::string::npos) return std::nullopt;
  std::vector<std::string> components;
  // A view into path, which must stay unchanged during the loop. For "src/ui/a.ts" last is 6, the
  // view is "src/ui" and the components are src and ui.
  std::string_view folder(path.data(), last);
  while (true) {
    const size_t slash = folder.find('/');
    components.emplace_back(folder.substr(0, slash));
    if (slash == std::string_view::npos) break;
    folder.remove_prefix(slash + 1);
  }
  return components;
}

}  // namespace

std::optional<JobStatus> StatusOf(const JobEvent& event) {
  if (event.type != EventType::kStatus) return std::nullopt;
  auto payload = base::FromJSON<StatusPayload>(event.payload.bytes);
  // Tests the text and not the enum value, so a status this build does not know is still returned.
  if (!payload || payload->status.text().empty()) return std::nullopt;
  return std::move(payload->status);
}

// Must accept every event type that JobDeliveryOf acts on; a case added there needs one here.
bool AffectsJobDelivery(const JobEvent& event) {
  switch (event.type.value()) {
    case EventType::kPR:
    case EventType::kDiff:
    case EventType::kMerged:
      return true;
    case EventType::kLog:
      return ClosedWithoutMerging(event);
    default:
      return false;
  }
}

JobDelivery JobDeliveryOf(std::span<const JobEvent> events) {
  std::optional<PRPayload> pr;
  bool closed = false;
  DiffPayload diff;
  bool diff_seen = false;
  std::optional<MergedPayload> merge;
  base::Time merged_at;

  for (const JobEvent& event : events) {
    switch (event.type.value()) {
      case EventType::kPR:
        if (auto decoded = base::FromJSON<PRPayload>(event.payload.bytes)) {
          pr = std::move(*decoded);
          // A newer pull request event cancels an earlier closing, so a reopened one shows as open
          // again.
          closed = false;
        }
        break;
      case EventType::kLog:
        if (ClosedWithoutMerging(event)) closed = true;
        break;
      case EventType::kDiff:
        // Decoded over the running record: keys a later payload leaves out
        // keep the values an earlier one gave.
        (void)base::FromJSONInto(event.payload.bytes, diff);
        diff_seen = true;
        // A diff after a merge means new work. For pr, diff, merged, diff the summary falls back
        // to the state of the pull request.
        merge.reset();
        break;
      case EventType::kMerged:
        if (auto decoded = base::FromJSON<MergedPayload>(event.payload.bytes)) {
          merge = std::move(*decoded);
          merged_at = event.at;
        }
        break;
      default:
        break;
    }
  }

  JobDelivery out;
  // Merged comes first and needs no diff event; without a merge or a diff, the kind is none even
  // if a pull request was seen.
  if (merge) {
    out.kind = kDeliveryMerged;
    out.url = merge->url;
    if (!merged_at.IsZero()) out.merged_at = merged_at;
  } else if (!diff_seen) {
    out.kind = kDeliveryNone;
    return out;
  } else if (pr && pr->opened && closed) {
    // Has to be tested before the open case, whose condition also holds for a closed pull request.
    out.kind = kDeliveryClosed;
    out.url = pr->url;
  } else if (pr && pr->opened) {
    out.kind = kDeliveryOpen;
    out.url = pr->url;
    out.draft = pr->draft;
    out.conflicts = pr->conflicts;
    out.ci = pr->ci;
  } else if (pr) {
    out.kind = kDeliveryCompare;
    out.url = pr->url;
  } else {
    out.kind = kDeliveryUnpublished;
  }
  out.files = diff.files;
  out.insertions = diff.insertions;
  out.deletions = diff.deletions;
  std::vector<std::string> paths;
  paths.reserve(diff.changes.size());
  for (const FileChange& change : diff.changes) paths.push_back(change.path);
  out.areas = AreasOf(paths);
  return out;
}

std::vector<std::string> AreasOf(std::span<const std::string> paths) {
  std::vector<std::vector<std::string>> folders;
  for (const std::string& path : paths) {
    if (auto folder = FolderOf(path)) folders.push_back(std::move(*folder));
  }
  // Stops at 1, so the unsigned depth does not wrap around. With 13 folders a/1 to a/13, levels 5
  // to 2 each give 13 areas, and level 1 gives just "a".
  for (size_t depth = kMaxAreaDepth; depth >= 1; --depth) {
    std::set<std::string> areas;
    for (const auto& components : folders) {
      std::string area;
      for (size_t i = 0; i < components.size() && i < depth; ++i) {
        if (i > 0) area.push_back('/');
        area.append(components[i]);
      }
      areas.insert(std::move(area));
    }
    // The set has already merged duplicates and sorted the names. With no folders at all, the
    // first round returns an empty list.
    if (areas.size() <= kMaxAreas) return {areas.begin(), areas.end()};
  }
  return {};
}

std::optional<std::string> DeliveryActionOf(const CommandKind& kind) {
  switch (kind.value()) {
    case CommandKind::kDraft:
    case CommandKind::kMerge:
    case CommandKind::kReady:
    case CommandKind::kFixCI:
    case CommandKind::kPublish:
    case CommandKind::kResolve:
    case CommandKind::kClosePR:
    case CommandKind::kAutoMerge:
      return std::string(kind.text());
    default:
      return std::nullopt;
  }
}

}  // namespace vorn::protocol
