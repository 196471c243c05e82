// Downloads the ZIP attachments of a job from the relay.
//
// The console uploads each attachment to the relay and names it by an
// archive id, "arc_" and the SHA-256 of the bytes the relay stores. On a
// paired machine those bytes are a sealed text of the ZIP: the client checks
// that the bytes are the ones the id names before it opens them. Checking
// and unpacking the ZIP itself is archives::Open and archives::Extract.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/chatcrypto/key.h"
#include "internal/runner/tokens/tokens.h"

namespace vorn::archiveclient {

// The most of a relay answer that is read: 14 MiB and one byte.
inline constexpr size_t kMaxBodyBytes = 14 * 1024 * 1024 + 1;

// A plain value without state; Download may run in several tasks at once.
struct Client {
  chatcrypto::KeyRef chat_key;  // null when the machine is not paired
  std::string relay_url;        // the relay address of credentials.json
  std::shared_ptr<tokens::Source> tokens;

  // GET /runner/jobs/<job>/archives/<id> on the relay (redirects not
  // followed, 60 s for the whole exchange) and the ZIP bytes it holds.
  base::Result<std::string> Download(const base::Context& ctx, std::string_view job_id,
                                     std::string_view archive_id) const;
};

}  // namespace vorn::archiveclient
