// The terminal form of a job event.
#include <fmt/format.h>

#include "internal/base/record.h"
#include "internal/runner/journal/journal.h"
#include "internal/base/strings.h"

namespace vorn::journal {
namespace {

// The payload fields any printed line may need, whatever the event's type.
struct PrintedFields {
  std::string status;
  std::string reason;
  std::string text;
  std::string message;
  std::string name;
  std::string detail;
  std::string url;
  int64_t files = 0;
  int64_t insertions = 0;
  int64_t deletions = 0;
};
VORN_RECORD(PrintedFields, ALWAYS(status), ALWAYS(reason), ALWAYS(text), ALWAYS(message), ALWAYS(name),
            ALWAYS(detail), ALWAYS(url), ALWAYS(files), ALWAYS(insertions), ALWAYS(deletions));

}  // namespace

std::string Format(const protocol::JobEvent& event) {
  PrintedFields p;
  // A payload that does not decode leaves the fields it did not reach empty.
  (void)base::FromJSONInto(event.payload.bytes, p);
  const protocol::EventType& type = event.type;
  if (type == protocol::kEventPR) return "PR: " + p.url;
  if (type == protocol::kEventLog) return "  " + p.text;
  if (type == protocol::kEventDiff) return fmt::format("  {} files +{} \u2212{}", p.files, p.insertions, p.deletions);
  if (type == protocol::kEventTool) return fmt::format("  \u00b7 {} {}", p.name, p.detail);
  if (type == protocol::kEventUser) return "you  \u203a " + p.text;
  if (type == protocol::kEventError) return "error: " + p.message;
  if (type == protocol::kEventStatus) {
    return std::string(base::TrimSpace(fmt::format("\u2500\u2500 {} {}", p.status, p.reason)));
  }
  if (type == protocol::kEventAssistant) return "agent\u203a " + p.text;
  return event.payload.bytes;
}

}  // namespace vorn::journal
