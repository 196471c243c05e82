// vorn chats: which of the owner's own terminal chats the runner found, and
// why each is or is not shown in the console. Reads only.
#pragma once

#include <string>
#include <vector>

#include "cmd/vorn/dispatch.h"
#include "internal/base/time.h"
#include "internal/runner/localchats/scanner.h"

namespace vorn::cmd {

// vorn chats [--days N]: N is 7 unless given as a separate whole number
// above 0.
CommandResult CmdChats(Args args);

// The report of the chats last updated no earlier than earliest, in the
// catalog's order: three lines each (local update time, agent and title;
// where it is shown or why not; its folder), or "No chats in the last <days>
// days." when none is that recent.
std::string ChatsReport(const std::vector<localchats::Found>& found, base::Time earliest, int days);

// The instant days calendar days before now on the local clock.
base::Time DaysBefore(base::Time now, int days);

}  // namespace vorn::cmd
