// Fitting one job event under the relay's frame size.
//
// The relay accepts job events only up to a frame size, while a single reply,
// tool output or diff can be far larger. Fit keeps as much of an event as it
// can: it cuts the longest strings of the payload, marking each cut with the
// number of bytes removed, and when that is not enough replaces the event by
// an "error" event saying what was dropped. The job id and sequence number
// survive in every case, so a job's numbering stays whole.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/protocol/events.h"

namespace vorn::eventsize {

// The limit the job engine fits every event to before it is stored.
inline constexpr int64_t kEventLimit = 512 * 1024;

struct Fitted {
  int64_t before = 0;  // frame size of the given event
  int64_t after = 0;   // frame size of the event returned
  bool cut = false;       // strings of the payload were cut
  bool replaced = false;  // the event became the "error" event
  protocol::JobEvent event;
};

// Makes event fit in limit bytes of "job.event" frame. At most one of cut and
// replaced is set; with neither, the event is returned unchanged. An event
// that cannot be encoded counts as size 0 and passes through unchanged.
Fitted Fit(int64_t limit, const protocol::JobEvent& event);

// Length in bytes of event encoded as a "job.event" frame; 0 when it cannot
// be encoded.
int64_t FrameSize(const protocol::JobEvent& event);

// The first keep bytes of s (moved back so that no UTF-8 character is split)
// followed by "… [truncated N bytes]"; s unchanged when keep >= its length.
std::string Truncate(std::string_view s, int64_t keep);

}  // namespace vorn::eventsize
