// The WebSocket upgrade of the relay stand-in's TLS sessions: the answer to
// their HTTP request.
#include "tests/relay_standin/relay_standin_tls.h"

namespace vorn::relaystandin::internal {

template void BasicSession<TLSLayer>::Answer();

}  // namespace vorn::relaystandin::internal
