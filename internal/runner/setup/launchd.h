// The property list of the per-user launchd agent that keeps `vorn start`
// running.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace vorn::setup {

// The property list text of the agent labelled label, associated with the
// app bundle bundle_id, running `<program> start` with env (written sorted
// by name) and sending both output streams to log_path. The program path,
// the log path and env's names and values are XML-escaped; the label and
// the bundle identifier are fixed names and go in as they are.
std::string LaunchdPlist(std::string_view label, std::string_view bundle_id, std::string_view program,
                         std::string_view log_path, const std::map<std::string, std::string>& env);

// "&", "<", ">" and '"' replaced by their entities in one pass; apostrophes
// stay.
std::string XmlEscape(std::string_view text);

}  // namespace vorn::setup
