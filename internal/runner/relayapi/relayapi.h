// The relay's HTTP calls about the machine itself: registration when it is
// linked and renaming.
#pragma once

#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/protocol/frames.h"

namespace vorn::relayapi {

// POST /runners {"name"} with a relay token; the relay answers 201 with its
// record of the new machine.
base::Result<protocol::Runner> RegisterRunner(const base::Context& ctx, std::string_view relay_url,
                                              std::string_view relay_token, std::string_view name);

// PUT /runners/<id>/name {"name"}; the relay answers 200 with the record
// under the name it kept. The id is percent-escaped as one path segment, so
// a stored id can never reach another path of the relay.
base::Result<protocol::Runner> RenameRunner(const base::Context& ctx, std::string_view relay_url,
                                            std::string_view relay_token, std::string_view runner_id,
                                            std::string_view name);

}  // namespace vorn::relayapi
