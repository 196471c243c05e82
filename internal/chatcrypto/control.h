// Sealed machine controls ("endpoint.control"): the only way the console can
// act on a paired machine outside a job. A control is sealed for one runner
// and one task id, carries the control nonce of the current relay connection
// and expires within five minutes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/record.h"
#include "internal/base/time.h"
#include "internal/chatcrypto/key.h"

namespace vorn::chatcrypto {

// The plaintext of a sealed control.
struct Control {
  std::string id;       // 16 to 128 bytes; never carried out twice
  std::string nonce;    // the control nonce of the connection it was sealed for
  int64_t expires = 0;  // Unix seconds
  std::string kind;     // one of the kControl... kinds
  base::RawJSON data;   // the request record of that kind
  bool operator==(const Control&) const = default;
};
VORN_RECORD(Control, ALWAYS(id), ALWAYS(nonce), ALWAYS(expires), ALWAYS(kind), ALWAYS(data));

inline constexpr std::string_view kControlRepo = "repo";
inline constexpr std::string_view kControlClose = "close";
inline constexpr std::string_view kControlInput = "input";
inline constexpr std::string_view kControlSetup = "setup";
inline constexpr std::string_view kControlPublication = "publication";

inline constexpr int64_t kControlLifetimeSeconds = 300;

// Opens a control sealed for runner_id and task_id and accepts it only when
// its nonce equals control_nonce (which must not be empty), its id is 16 to
// 128 bytes long and it expires between now and now + 300 s (whole Unix
// seconds). Anything else is OpeningError(). Replays within a connection are
// the caller's to refuse.
base::Result<Control> OpenControl(const Key& key, std::string_view runner_id, std::string_view task_id,
                                  std::string_view sealed, std::string_view control_nonce, base::Time now);

}  // namespace vorn::chatcrypto
