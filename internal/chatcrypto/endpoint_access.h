// The check that the console's own SSH key cannot reach a machine that holds
// the recovery key.
#pragma once

#include <filesystem>

#include "internal/base/error.h"

namespace vorn::chatcrypto {

// The comment the console puts on the SSH key it manages.
inline constexpr std::string_view kConsoleSSHKeyComment = "quorvane";

// Fails when .ssh/authorized_keys in the user's home folder holds the
// console-managed key: a line of four or more blank-separated fields whose
// next-to-last field is exactly kConsoleSSHKeyComment. A missing file passes.
// Run before pairing and at every start of a paired machine.
base::Status CheckEndpointAccess(const std::filesystem::path& home);

}  // namespace vorn::chatcrypto
