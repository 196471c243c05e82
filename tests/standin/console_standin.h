// A console and relay stand-in for tests: one HTTP server on 127.0.0.1 that
// serves the sign-in calls (device codes, link codes), the relay discovery
// (/api/runner/config), relay tokens, machine credentials, registration and
// rename, records every request, and can be switched to the failures a test
// needs.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace vorn::standin {

struct Request {
  std::string method;
  std::string target;                          // path and query as sent
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::string Header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? "" : it->second;
  }
};

struct Reply {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  // As an override: given this many times, then the usual answer again;
  // 0 for always.
  int times = 0;
};

// What the stand-in answers; change it with Console::Set.
struct Settings {
  // The device-code answer.
  int64_t expires_in = 600;
  int64_t interval = 0;
  std::string verification_uri = "/device";
  std::string verification_uri_complete = "/device?code=WXYZ-1234";
  // Answers to polls of the device code, one per poll, before it is
  // approved: each is an "error" value sent with status 400.
  std::deque<std::string> device_errors;
  // Link codes that redeem once; any other link code is refused with 400
  // {"error":"invalid_grant"}.
  std::set<std::string> link_codes;

  // The relay address /api/runner/config gives; empty: this server.
  std::string relay_url;
  // Relay tokens live this long, counted from now().
  int64_t token_ttl = 3600;
  // Unix seconds; the system clock when null.
  std::function<int64_t()> now;
  // Bearer secrets the console refuses with 401.
  std::set<std::string> revoked;

  // The name the relay answers a rename with; empty: the name sent.
  std::string rename_to;
};

class Console {
 public:
  // The session token every approval and link hands out, and the machine
  // credential the console issues.
  static constexpr const char* kSessionToken = "sess-standin";
  static constexpr const char* kRunnerCredential = "cred-standin";
  static constexpr const char* kRunnerID = "run_standin1";
  static constexpr const char* kUserCode = "WXYZ-1234";

  Console();
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // "http://127.0.0.1:<port>"
  std::string URL() const;

  void Set(const std::function<void(Settings&)>& change);
  // A fixed answer for method and path (no query), in place of the usual one.
  void Override(const std::string& method, const std::string& path, Reply reply);

  // Every request so far, in order; or those to one path.
  std::vector<Request> Requests() const;
  std::vector<Request> RequestsTo(const std::string& method, const std::string& path) const;
  // How many relay tokens were handed out.
  int TokensIssued() const;

  // A token shaped like the console's: a JSON Web Token whose "exp" is
  // exp_unix (the signature is not real).
  static std::string MakeToken(int64_t exp_unix);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorn::standin
