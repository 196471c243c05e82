#include "internal/protocol/snapshots.h"

namespace vorn::protocol {

bool ValidCheckStatus(std::string_view status) {
  return status == kCheckOK || status == kCheckWarn || status == kCheckFail ||
         status == kCheckInfo;
}

bool SameChecks(const std::optional<Readiness>& a, const std::optional<Readiness>& b) {
  if (!a.has_value() || !b.has_value()) return a.has_value() == b.has_value();
  // A list never filled and one filled with nothing both hold no checks.
  static const std::vector<Check> kNone;
  const auto& x = a->checks ? *a->checks : kNone;
  const auto& y = b->checks ? *b->checks : kNone;
  return x == y;
}

}  // namespace vorn::protocol
