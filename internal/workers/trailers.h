// The trailer lines an agent ends its final reply with to ask the runner or
// the owner to act. Each reader looks only at the reply's last non-blank
// line: a trailer on an earlier line does not count.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/workers/turn.h"

namespace vorn::workers {

// "QUESTION: <question>" (prefix in capitals): the trimmed question, which
// must not be empty.
std::optional<std::string> ExtractQuestion(std::string_view reply);

// "SIGN-IN: <id>" (prefix in capitals): the id, trimmed of blanks and then
// of backquotes, asterisks and full stops at both ends; not empty.
std::optional<std::string> ExtractSignIn(std::string_view reply);

// "ACTION: <step>" (prefix in any case): the step, trimmed like a sign-in id
// and lower-cased, when it is one of kActionSteps.
std::optional<std::string> ExtractAction(std::string_view reply);

// The outcome a finished turn's final reply gives: waiting for a sign-in
// when it ends asking for one, else for the owner when it ends with a
// question, else a plain one.
Outcome OutcomeOfReply(std::string_view reply);

}  // namespace vorn::workers
