// The relay's HTTPS base address, for the calls a machine makes to the relay
// outside its WebSocket session (key pairing, attachments, project secrets).
//
// The relay address of credentials.json is a WebSocket URL; its HTTP form
// swaps ws for http and wss for https. Secrets and keys only travel over
// HTTPS, except to this machine itself, where plain HTTP is allowed.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace vorn::relayhttp {

// What each caller says when the address is unusable.
struct Messages {
  std::string_view invalid;   // does not parse, no host, user info, query or fragment
  std::string_view insecure;  // plain HTTP to a host other than this machine
};

// The relay's HTTP(S) base: the address with ws/wss turned into http/https
// and trailing "/" removed; a path in it stays and endpoints are appended to
// it. Fails with messages.invalid or messages.insecure.
base::Result<std::string> HTTPBase(std::string_view relay_url, const Messages& messages);

// Whether host (without brackets or port) is "localhost" in lower case or an
// IP address literal in a loopback range.
bool IsLoopback(std::string_view host);

// text escaped as one URL path segment: every byte outside A-Z a-z 0-9 - _ ~
// and . is percent-escaped, and so are the dots of "." and "..", so that an
// identifier can never reach another path of the relay.
std::string PathSegment(std::string_view text);

}  // namespace vorn::relayhttp
