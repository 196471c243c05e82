// The names of order-numbered files: "%020d.json", the order as twenty
// decimal digits. Folders that keep one file per stored item (the event
// outbox, the command inbox) name their files this way, so that the names
// sort in storing order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::base {

// "00000000000000000042.json" for 42. Orders are never negative.
std::string OrderName(int64_t order);

// The order in a name OrderName wrote: exactly twenty digits, then ".json".
// Anything else (a sign, fewer or more digits, a number beyond 64 bits,
// another suffix) is no order name.
std::optional<int64_t> ParseOrderName(std::string_view name);

}  // namespace vorn::base
