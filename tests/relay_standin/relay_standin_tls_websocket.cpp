// The upgraded WebSocket of the relay stand-in's TLS sessions.
#include "tests/relay_standin/relay_standin_tls.h"

namespace vorn::relaystandin::internal {

template void BasicSession<TLSLayer>::Read();
template void BasicSession<TLSLayer>::Write(std::string);
template void BasicSession<TLSLayer>::WriteAs(std::string, bool);
template void BasicSession<TLSLayer>::CloseWith(int, std::string);
template void BasicSession<TLSLayer>::Silence();
template void BasicSession<TLSLayer>::Queue(std::function<void()>);
template void BasicSession<TLSLayer>::Next();
template void BasicSession<TLSLayer>::End();

}  // namespace vorn::relaystandin::internal
