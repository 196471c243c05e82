// Small helpers of machine set-up shared by linking and the set-up wizard.
#pragma once

#include <string>
#include <string_view>

namespace vorn::setup {

// The name proposed for this machine in the console: the computer name
// trimmed; else the host name trimmed and without a final ".local", unless
// that is empty or looks like an IP address; else "My Mac" on darwin and "My
// computer" elsewhere.
std::string FriendlyName(std::string_view computer_name, std::string_view host_name, std::string_view system);

}  // namespace vorn::setup
