// Titles of Claude Code conversations, read from their transcripts, and the
// sign-in state of the default account.
#pragma once

#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/workers/cliworker/adapter.h"

namespace vorn::claude {

// The transcript files of a conversation: <folder>/projects/*/<id>.jsonl
// for the default account and then each named account, project folders in
// ascending order. An id that is empty or holds a path separator or a
// pattern character has none.
std::vector<std::string> Transcripts(std::string_view home, std::string_view session_id);

// The last custom title of a transcript, else its last generated title, else
// "". Lines that are not JSON are skipped; a line over 8 MiB ends the
// reading, keeping the titles found before it.
std::string TitleFromTranscript(std::istream& in);

// The JSON of `claude auth status` as a sign-in state; fails with "could not
// read `claude auth status`" for text that is not JSON.
base::Result<cliworker::Login> ParseAuthStatus(std::string_view text);

}  // namespace vorn::claude
