// Console sign-in by device approval (OAuth 2.0 device authorization grant,
// RFC 8628) or by a one-time console link code. Both end with a console
// session token.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/http.h"
#include "internal/base/record.h"
#include "internal/base/time.h"

namespace vorn::deviceflow {

// The answer to the device-code request.
struct Code {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;           // made absolute against the console
  std::string verification_uri_complete;  // made absolute against the console
  int64_t expires_in = 0;                 // seconds
  int64_t interval = 0;                   // seconds
  bool operator==(const Code&) const = default;
};
VORN_RECORD(Code, ALWAYS(device_code), ALWAYS(user_code), ALWAYS(verification_uri), ALWAYS(verification_uri_complete),
            ALWAYS(expires_in), ALWAYS(interval));

// "is not a Vorn console: it answered with a web page", the cause when the
// console address serves a web page instead of the sign-in calls.
const base::Error& ErrNotConsole();
// The owner refused the code on the approval page, and the code expired
// before it was approved ("login code expired"; WaitForToken restates it
// with the way back: "; run `vorn login --server <console>` again").
const base::Error& ErrDenied();
const base::Error& ErrExpired();

// Talks to one console. Every caller uses the client id "quorvane-runner".
struct Client {
  std::string server_url;
  std::string client_id;
  // Absent: each request uses a new client limited to 15 s.
  std::optional<base::HttpClient> http_client{};
  // Where WaitForToken reads the time and waits; must outlive the call.
  const base::Clock* clock = &base::SystemClock();

  // Starts a device authorization (POST /api/auth/device/code).
  base::Result<Code> RequestCode(const base::Context& ctx) const;
  // Redeems a console link code for a session token.
  base::Result<std::string> Redeem(const base::Context& ctx, std::string_view link_code) const;
  // Polls until the owner approved code in the browser, refused it, or it
  // expired.
  base::Result<std::string> WaitForToken(const base::Context& ctx, const Code& code) const;

  // address made absolute against the console: "" and "http..." stay as
  // they are, anything else is joined to the console origin with one "/".
  std::string Absolute(std::string_view address) const;
};

}  // namespace vorn::deviceflow
