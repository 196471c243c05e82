// A small HTTP client for the console and relay calls (libcurl underneath,
// kept out of this header).
//
//   HttpClient client({.timeout = 15s});
//   auto resp = client.Do(ctx, HttpRequest{.method = "POST", .url = url}.WithJSON(body));
//
// Do returns a response for every HTTP status; only transport failures
// (refused connection, time-out, cancellation, bad address) are errors. They
// read like Go's: `Post "http://host/path": <cause>`. When the caller's
// context ends first the cause is that context's error, so Is(err,
// Canceled()) and Is(err, DeadlineExceeded()) see through the chain.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

namespace vorn::base {

struct HttpRequest {
  std::string method = "GET";
  std::string url{};
  // Sent in this order, exactly as given.
  std::vector<std::pair<std::string, std::string>> headers{};
  // Sent as the body when not empty.
  std::string body{};

  HttpRequest& Header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  // Sets the body and Content-Type "application/json".
  HttpRequest& WithJSON(std::string json) {
    body = std::move(json);
    return Header("Content-Type", "application/json");
  }
  HttpRequest& Bearer(std::string_view secret) { return Header("Authorization", "Bearer " + std::string(secret)); }
};

struct HttpResponse {
  int status = 0;
  // Header names as the server sent them (of the final response when
  // redirects were followed).
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};

  // The first header named name, compared ignoring ASCII case; "" when none.
  std::string Header(std::string_view name) const;
};

struct HttpClientOptions {
  // Limit on the whole exchange, body included; zero means none beyond the
  // caller's context.
  Duration timeout{0};
  // When false a 3xx answer is returned as it is.
  bool follow_redirects = true;
  // When not zero, at most this many bytes of the body are read; the rest is
  // never received and the answer carries the bytes read so far.
  size_t max_body = 0;
};

class HttpClient {
 public:
  HttpClient() = default;
  explicit HttpClient(HttpClientOptions options) : options_(options) {}

  const HttpClientOptions& options() const { return options_; }

  // Sends req and reads the whole answer. Safe to call from several threads
  // at once.
  Result<HttpResponse> Do(const Context& ctx, const HttpRequest& req) const;

 private:
  HttpClientOptions options_{};
};

// "Get", "Post", "Put": the method as Go's url.Error names it.
std::string HttpMethodTitle(std::string_view method);

// The host part of an absolute http(s) address, without brackets or port;
// "" when the address has none.
std::string HttpHost(std::string_view url);
// Whether host names this machine's loopback interface: "localhost" (or a
// name under it), an address in 127.0.0.0/8, or ::1.
bool IsLoopbackHost(std::string_view host);

}  // namespace vorn::base
