/*
 * Gives this machine its chat encryption pairing, taking the recovery key from a local file or
 * from the owner's browser by way of the relay. Pair checks that pairing is allowed, picks the
 * source and saves the result. On the browser path, Open offers a fresh public key, the owner
 * types the displayed code, and Wait polls until a sealed answer arrives that the same request can
 * open. Once Open has succeeded, Close withdraws the offer however that path ends. These three
 * calls share Send, which turns transport failures and refusals into one result.
 */
#include "internal/runner/keypairing/keypairing.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <optional>

#include "internal/base/files.h"
#include "internal/base/http.h"
#include "internal/base/record.h"
#include "internal/base/strings.h"
#include "internal/chatcrypto/endpoint_access.h"
#include "internal/chatcrypto/pairing_file.h"
#include "internal/protocol/frames.h"
#include "internal/runner/relayhttp/relayhttp.h"

namespace vorn::keypairing {

// The JSON body of a refusal. An empty error makes Send fall back to the HTTP status.
struct ErrorAnswer {
  std::string error;
};
VORN_RECORD(ErrorAnswer, OMIT_EMPTY(error));

namespace {

constexpr size_t kMaxAnswerBytes = 8192;
// Only this much of a refusal is parsed. A JSON object cut off here no longer decodes, so the
// message becomes, for example, "HTTP 502".
constexpr size_t kMaxErrorBytes = 4096;
constexpr size_t kMaxRecoveryFileBytes = 1024;

// A status of 0 means no response was received. A refusal, or a success whose body does not
// decode, has both status and error set, so callers can look at the status first.
struct Sent {
  int status = 0;
  std::optional<base::Error> error;
};

// One request to the key-pairing endpoint. A status below 300 is success;
// then answer, when given, is filled from the body.
template <class Answer = ErrorAnswer>
Sent Send(const base::Context& ctx, const Client& client, std::string method, const std::string& body,
          Answer* answer = nullptr) {
  auto base_url =
      relayhttp::HTTPBase(client.relay_url, {"invalid relay URL", "pairing requires an HTTPS relay connection"});
  if (!base_url) return {0, base_url.error()};
  // A client without a token source fails through the same path as one whose token is refused.
  auto token = client.tokens ? client.tokens->Token(ctx)
                             : base::Result<std::string>(base::Fail(base::Error("no token source")));
  // The cause says which address did not answer, or that the login was
  // refused: both are for the owner to act on.
  if (!token) return {0, base::Wrap(token.error(), "could not authenticate this machine to the relay")};

  // With redirects off, the bearer token goes only to the address built from relay_url, and a 3xx
  // answer counts as a refusal.
  const base::HttpClient http({.timeout = kRequestLimit, .follow_redirects = false, .max_body = kMaxAnswerBytes});
  base::HttpRequest req{.method = std::move(method), .url = *base_url + std::string(kEndpoint)};
  req.Bearer(*token).WithJSON(body);
  auto resp = http.Do(ctx, req);
  if (!resp) {
    // Cut short by an interrupt or the time limit: the relay did not answer.
    if (ctx.IsDone()) return {0, base::Error("could not reach the relay")};
    return {0, base::Wrap(resp.error(), "could not reach the relay at {}", client.relay_url)};
  }
  if (resp->status < 300) {
    // Callers that pass no answer, as Open and Close do, accept any body on success.
    if (answer != nullptr && !base::FromJSONInto(resp->body, *answer)) {
      return {resp->status, base::Error("invalid pairing response")};
    }
    return {resp->status, std::nullopt};
  }
  ErrorAnswer refusal;
  const std::string_view head = std::string_view(resp->body).substr(0, kMaxErrorBytes);
  std::string detail = base::FromJSONInto(head, refusal) && !refusal.error.empty()
                           ? refusal.error
                           : fmt::format("HTTP {}", resp->status);
  return {resp->status, base::Errorf("the relay refused the pairing request: {}", detail)};
}

}  // namespace

// One shared instance for both ways an offer can run out: the relay answers 404, or the wait limit
// passes.
const base::Error& ErrExpired() {
  static const base::Error err = base::Error::Sentinel("the pairing request expired; run vorn encryption pair again");
  return err;
}

// Sends the request's public key and check value. The same req has to go to Wait afterwards, which
// compares the answer with that key.
base::Status Client::Open(const base::Context& ctx, const chatcrypto::PairingRequest& req) const {
  const protocol::MachinePairingRequest offer{req.PublicKey(), req.Check()};
  VORN_ASSIGN_OR_RETURN(std::string body, base::ToJSON(offer));
  Sent sent = Send(ctx, *this, "PUT", body);
  if (sent.error) return base::Fail(*sent.error);
  return base::Ok();
}

// Polls until the browser has answered. The loop has no limit of its own: it ends with an answer,
// with the first failed request, or when ctx ends.
base::Result<std::string> Client::Wait(const base::Context& ctx, const chatcrypto::PairingRequest& req) const {
  // An interval of zero or less would poll without pause, so the default takes its place.
  const base::Duration every = poll_every > base::Duration::zero() ? poll_every : kDefaultPollEvery;
  for (;;) {
    protocol::MachinePairingAnswer answer;
    Sent sent = Send(ctx, *this, "GET", "", &answer);
    // Has to come before the general error check, because a 404 also sets sent.error and would be
    // reported as a plain refusal.
    if (sent.status == 404) return base::Fail(ErrExpired());
    if (sent.error) return base::Fail(*sent.error);
    // An empty sealed value means that the browser has not answered yet.
    if (!answer.sealed.empty()) {
      // An answer made for another offer is rejected before any attempt to open it.
      if (answer.public_key != req.PublicKey()) return base::Failf("the answer was sealed for another pairing request");
      return req.Open(answer.browser_public_key, answer.sealed);
    }
    if (auto st = clock->Sleep(ctx, every); !st) return base::Fail(st.error());
  }
}

// The result is dropped because this runs from a destructor, where nobody could act on a failure.
void Client::Close(const base::Context& ctx) const { (void)Send(ctx, *this, "DELETE", ""); }

base::Result<std::string> ReadRecoveryFile(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open from hanging when the path is a named pipe that nobody writes to.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return base::Fail(base::ErrnoError(errno, "could not open the local recovery key file", path.string()));
  std::string content;
  // One byte above the limit, so that too long a file shows itself: 1024 bytes fill content and
  // the next read, asking for 1, finds the end; a 1025th byte makes the size check below fail. The
  // limit applies before trimming, so surrounding spaces count.
  char buf[kMaxRecoveryFileBytes + 1];
  bool failed = false;
  while (content.size() <= kMaxRecoveryFileBytes) {
    ssize_t n = ::read(fd, buf, sizeof buf - content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = true;
    if (n <= 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (failed || content.size() > kMaxRecoveryFileBytes) return base::Failf("invalid recovery key file");
  return std::string(base::TrimSpace(content));
}

base::Result<std::string> RecoveryFromBrowser(const base::Context& ctx, const Client& client,
                                              std::string_view runner_id, std::ostream& out,
                                              base::Duration wait_limit) {
  auto req = chatcrypto::NewPairingRequest(runner_id);
  if (!req) return base::Fail(req.error());
  if (auto st = client.Open(ctx, *req); !st) return base::Fail(st.error());
  // From here on the offer is withdrawn on every way out, an interrupt
  // included: the DELETE runs under a context that keeps ctx's values but is
  // never cancelled, bounded by its own request limit.
  struct Withdraw {
    const Client& client;
    base::Context ctx;
    ~Withdraw() { client.Close(ctx); }
  } withdraw{client, base::WithoutCancel(ctx)};

  out << fmt::format(
      "In Vorn, open Settings \u2192 Security \u2192 Pair a machine, choose this machine and type:\n\n    {}\n\n"
      "Waiting for your browser (up to {} minutes)\u2026\n",
      req->DisplayCode(), std::chrono::duration_cast<std::chrono::minutes>(kWaitLimit).count());
  // Wait may block for minutes, so the code has to be on the screen first.
  out.flush();

  auto [wait_ctx, cancel] = base::WithTimeout(ctx, wait_limit);
  auto recovery = client.Wait(wait_ctx, *req);
  // Tells the limit set here from an end of the caller's own ctx: a deadline error becomes
  // ErrExpired only while ctx is still running. Other errors are returned as they came.
  const bool limit_reached = !recovery && base::Is(recovery.error(), base::DeadlineExceeded()) && !ctx.IsDone();
  cancel();
  if (limit_reached) return base::Fail(ErrExpired());
  return recovery;
}

base::Result<std::string> Pair(const base::Context& ctx, const PairOptions& options, std::ostream& out) {
  // Both checks come before the relay or the key file is touched, so the owner is not asked to
  // type a code for a pairing that would be refused.
  if (auto st = chatcrypto::CheckEndpointAccess(options.user_home); !st) return base::Fail(st.error());
  if (base::Exists(options.pairing_path)) {
    return base::Failf("this machine is already paired; an existing pairing cannot be replaced");
  }
  // A named key file takes the browser, and with it the relay, out of the pairing altogether.
  auto recovery = options.key_file.empty()
                      ? RecoveryFromBrowser(ctx, options.client, options.runner_id, out, options.wait_limit)
                      : ReadRecoveryFile(options.key_file);
  if (!recovery) return base::Fail(recovery.error());
  // Nothing is stored until the recovery key has been obtained, so an abandoned wait leaves the
  // machine unpaired and Pair can be run again.
  auto key_id = chatcrypto::SavePairing(options.pairing_path, *recovery, options.runner_id, options.server_url);
  if (!key_id) return base::Fail(key_id.error());
  out << fmt::format(
      "Paired chat encryption: {}\nRestart vorn to require encrypted new chats. Existing server history remains "
      "legacy data.\n",
      *key_id);
  return key_id;
}

}  // namespace vorn::keypairing
