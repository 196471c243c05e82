/*
 * Runs the pair command from end to end against an in-process relay, with a fake clock pacing the
 * polls and a second thread acting as the owner at the browser. The command prints to Screen, the
 * owner's thread reads the code there, fetches the offer from PairingRelay, stores an answer and
 * moves the clock, and the next poll collects that answer. Screen and PairingRelay are shared
 * between threads, so each guards its state with its own mutex. The tests then compare the result
 * with the requests the relay saw, the printed text and the pairing file on disk.
 */
#include "internal/runner/keypairing/keypairing.h"

#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/fake_clock.h"
#include "internal/base/regex.h"
#include "internal/base/record.h"
#include "internal/chatcrypto/pairing_file.h"
#include "internal/chatcrypto/testpeer/console_peer.h"
#include "internal/chatcrypto/testpeer/http_standin.h"
#include "internal/protocol/frames.h"
#include "internal/testutil/testutil.h"

namespace vorn::keypairing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testpeer::HttpReply;
using testpeer::HttpRequest;
using testpeer::HttpStandin;

// The same id goes into the machine's options and into the browser's sealing, and LoadPairing is
// asked for it again when the saved file is checked.
constexpr std::string_view kRunner = "run_1";
constexpr std::string_view kConsole = "https://console.example";

// Gives one stored result to each call, so a single class covers a working token and, built from
// an error, a token source that fails.
class FixedTokens : public tokens::Source {
 public:
  explicit FixedTokens(base::Result<std::string> token) : token_(std::move(token)) {}
  base::Result<std::string> Token(const base::Context&) override { return token_; }

 private:
  base::Result<std::string> token_;
};

// What the command prints, readable by the owner's thread while it runs.
class Screen : public std::streambuf {
 public:
  // The display code once it is on the screen.
  std::optional<std::string> WaitForCode() {
    // Demands all four groups of four, so a code that is only partly printed does not match yet.
    static const auto code = base::Regex::MustCompile("[A-Z2-7]{4}-[A-Z2-7]{4}-[A-Z2-7]{4}-[A-Z2-7]{4}");
    std::unique_lock lock(mu_);
    std::optional<std::string> found;
    // The wait gives up mu_, which lets the command go on printing. The condition is tested before
    // the first wait, so a code already on the screen is found without another write; after a
    // timeout found is still empty.
    changed_.wait_for(lock, testutil::kDrivenWait, [&] {
      if (auto m = code.FindFirst(text_)) found = (*m)[0];
      return found.has_value();
    });
    return found;
  }
  // Returns a copy made under the lock, so the caller can inspect it while another thread is still
  // printing.
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 protected:
  // No put area is ever set up, so single characters arrive here. They go through xsputn to get
  // the same lock and wake-up as whole strings.
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) xsputn(reinterpret_cast<const char*>(&c), 1);
    return c;
  }
  // Wakes the reader after each write, and WaitForCode searches the whole text again, so a code
  // split over several writes is still found.
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard lock(mu_);
    text_.append(s, static_cast<size_t>(n));
    changed_.notify_all();
    return n;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::string text_;
};

// The relay's key-pairing endpoint: keeps the current offer and the
// browser's answer to it.
class PairingRelay {
 public:
  // Answers GET with the stored answer, or with `reply` when set.
  void Override(std::string method, HttpReply reply) {
    // Handle looks at overrides before its own state: an overridden PUT stores no offer, and an
    // overridden GET is answered even while GETs are held.
    std::lock_guard lock(mu_);
    overrides_[std::move(method)] = std::move(reply);
  }
  // From here on a GET without an override blocks in Handle until the relay is destroyed; PUT and
  // DELETE are still served.
  void HoldGets() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  // for_key is the offer's public key the answer was made for. Handle sends it back with the
  // answer, and the client refuses an answer whose key is not its own.
  void Answer(testpeer::BrowserAnswer answer, std::string for_key) {
    std::lock_guard lock(mu_);
    answer_ = std::move(answer);
    answered_for_ = std::move(for_key);
  }
  std::optional<protocol::MachinePairingRequest> Offer() {
    std::lock_guard lock(mu_);
    return offer_;
  }
  // The body runs before any member is destroyed, so a held GET wakes while the mutex, the
  // condition variable and the server still exist. Without it a handler would still be waiting
  // when the relay goes away.
  ~PairingRelay() {
    {
      std::lock_guard lock(mu_);
      hold_ = false;
      released_.notify_all();
    }
  }

  std::vector<std::string> Methods() const {
    std::vector<std::string> out;
    for (const auto& r : server.Requests()) out.push_back(r.method);
    return out;
  }
  bool WaitForMethod(const std::string& method) const {
    return server.WaitFor([&](const std::vector<HttpRequest>& reqs) {
      return std::ranges::any_of(reqs, [&](const HttpRequest& r) { return r.method == method; });
    });
  }

 private:
  // Order matters: the path is checked first, then the overrides, then the method. Whatever is
  // neither PUT nor DELETE is treated as a poll.
  HttpReply Handle(const HttpRequest& req) {
    std::unique_lock lock(mu_);
    if (req.target != "/runner/key-pairing") return {404, "{}"};
    if (auto it = overrides_.find(req.method); it != overrides_.end()) return it->second;
    if (req.method == "PUT") {
      offer_ = base::FromJSON<protocol::MachinePairingRequest>(req.body).value();
      return {204, ""};
    }
    if (req.method == "DELETE") {
      offer_.reset();
      return {204, ""};
    }
    // Waiting releases mu_, so the DELETE that withdraws the offer is served while a GET is held.
    // The offer may therefore be gone afterwards, which is why it is checked only after the wait.
    released_.wait(lock, [&] { return !hold_; });
    if (!offer_) return {404, R"({"error":"no offer"})"};
    // A 200 with two empty fields means that the browser has not answered yet. With an offer for
    // key K a poll gives {K, "", ""}; after Answer(a, K) it gives K with a's public key and sealed
    // text.
    protocol::MachinePairingAnswer answer{offer_->public_key, "", ""};
    if (answer_) answer = {answered_for_, answer_->browser_public_key, answer_->sealed};
    return {200, base::ToJSON(answer).value()};
  }

  std::mutex mu_;
  std::condition_variable released_;
  bool hold_ = false;
  std::map<std::string, HttpReply> overrides_;
  std::optional<protocol::MachinePairingRequest> offer_;
  std::optional<testpeer::BrowserAnswer> answer_;
  std::string answered_for_;

 public:
  // Declared last: its threads call Handle, so it goes first.
  HttpStandin server{[this](const HttpRequest& req) { return Handle(req); }};
};

// Members are built in the order written: options reads home, relay and clock, and out writes to
// screen, so those must stay declared before them.
struct Machine {
  // Polls wait on it until the test moves it (or the wait ends).
  base::FakeClock clock;
  testutil::TempDir home;
  PairingRelay relay;
  Screen screen;
  std::ostream out{&screen};
  // The poll interval of 0s selects the default of 2 s, the step by which Owner moves the clock.
  PairOptions options{
      .user_home = home.path(),
      .pairing_path = home.path() / ".config" / "vorn" / "chat-encryption.json",
      .runner_id = std::string(kRunner),
      .server_url = std::string(kConsole),
      .key_file = "",
      .client = Client{relay.server.URL(), std::make_shared<FixedTokens>(std::string("tok-1")), 0s, &clock},
  };
};

// The owner: reads the code off the screen and types it in the browser,
// which checks the offer against it and answers.
std::jthread Owner(Machine& m, const testpeer::ConsolePeer& browser, bool typo = false) {
  // The thread keeps references to both arguments, so they must outlive it; the tests join it
  // before they check results. A failed ASSERT leaves only this lambda, not the test.
  return std::jthread([&m, &browser, typo] {
    auto code = m.screen.WaitForCode();
    ASSERT_TRUE(code);
    // The machine found no answer yet at its first poll and pauses.
    ASSERT_TRUE(m.clock.WaitForSleepers(1));
    auto offer = m.relay.Offer();
    ASSERT_TRUE(offer);
    // Recomputes the check from the code on the screen and the offered key, which ties the two
    // together as the browser would.
    EXPECT_EQ(offer->code_check, testpeer::CodeCheck(*code, offer->public_key));
    std::string typed = *code;
    // Changes one character but keeps the code well formed: a code starting with A then starts
    // with B, any other with A.
    if (typo) typed[0] = typed[0] == 'A' ? 'B' : 'A';
    m.relay.Answer(testpeer::AnswerPairing(browser.recovery(), kRunner, offer->public_key, typed),
                   offer->public_key);
    // Only now does the pause end. The answer is stored first so that the second poll is sure to
    // find it; the other way round, a further poll could slip in and the exact request list would
    // no longer hold.
    m.clock.Advance(2s);
  });
}

TEST(Pair, WithTheBrowserWritesThePairingFileAndWithdrawsTheOffer) {
  Machine m;
  testpeer::ConsolePeer browser;
  auto owner = Owner(m, browser);
  auto id = Pair(base::Background(), m.options, m.out);
  owner.join();
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(*id, browser.key().ID());

  auto key = chatcrypto::LoadPairing(m.options.pairing_path, kRunner, kConsole);
  // Loading can fail, or succeed without a key; both are ruled out before the key is used.
  ASSERT_TRUE(key && *key) << (key ? "not paired" : key.error().Message());
  EXPECT_EQ((*key)->ID(), browser.key().ID());
  struct stat st {};
  ASSERT_EQ(::stat(m.options.pairing_path.c_str(), &st), 0);
  // The mask drops the file type bits. 0600 lets only the file's owner read and write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The first poll goes out at once, the next after 2 s.
  EXPECT_EQ(m.relay.Methods(), (std::vector<std::string>{"PUT", "GET", "GET", "DELETE"}));
  EXPECT_EQ(m.clock.Sleeps(), std::vector<base::Duration>{2s});
  const auto requests = m.relay.server.Requests();
  for (const auto& r : requests) {
    EXPECT_EQ(r.Header("authorization"), "Bearer tok-1") << r.method;
    EXPECT_EQ(r.Header("content-type"), "application/json") << r.method;
  }
  // The test leaves the wait limit at its default, hence the 15 minutes in the text.
  const std::string screen = m.screen.Text();
  EXPECT_THAT(screen, HasSubstr("In Vorn, open Settings \u2192 Security \u2192 Pair a machine, choose this machine and "
                                "type:\n\n    "));
  EXPECT_THAT(screen, HasSubstr("\n\nWaiting for your browser (up to 15 minutes)\u2026\n"));
  EXPECT_THAT(screen, HasSubstr("Paired chat encryption: " + *id +
                                "\nRestart vorn to require encrypted new chats. Existing server history remains "
                                "legacy data.\n"));
}

// The relay accepts the answer and its key matches the offer, so the mistyped code shows only when
// the machine tries to open the sealed text.
TEST(Pair, AWrongCodeGivesTheSentenceAndWritesNothing) {
  Machine m;
  testpeer::ConsolePeer browser;
  auto owner = Owner(m, browser, /*typo=*/true);
  auto id = Pair(base::Background(), m.options, m.out);
  owner.join();
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().Message(), "the pairing could not be opened; check the code and try again");
  EXPECT_FALSE(fs::exists(m.options.pairing_path));
  EXPECT_EQ(m.relay.Methods().back(), "DELETE");
}

TEST(Pair, AnInterruptWhileWaitingStillWithdrawsTheOffer) {
  // The moment of the interrupt decides the error: the context's own during the pause, a failed
  // request while a GET is open.
  for (bool in_request : {false, true}) {
    Machine m;
    if (in_request) m.relay.HoldGets();
    auto [ctx, cancel] = base::WithCancel(base::Background());
    std::jthread interrupt([&] {
      if (in_request) {
        ASSERT_TRUE(m.relay.WaitForMethod("GET"));
      } else {
        // A sleeper on the clock proves that the first poll is over. Cancelling earlier could hit
        // the request and give the other error.
        ASSERT_TRUE(m.clock.WaitForSleepers(1));
      }
      cancel();
    });
    auto id = Pair(ctx, m.options, m.out);
    interrupt.join();
    ASSERT_FALSE(id);
    if (in_request) {
      EXPECT_EQ(id.error().Message(), "could not reach the relay");
    } else {
      EXPECT_TRUE(base::Is(id.error(), base::Canceled())) << id.error().Message();
    }
    EXPECT_TRUE(m.relay.WaitForMethod("DELETE")) << "in request: " << in_request;
    EXPECT_FALSE(fs::exists(m.options.pairing_path));
  }
}

TEST(Pair, AnExpiredOfferEndsTheWait) {
  Machine gone;
  // The body looks like an answer, so the test shows that the status alone ends the wait.
  gone.relay.Override("GET", {404, R"({"public_key":"x","sealed":"y"})"});
  auto id = Pair(base::Background(), gone.options, gone.out);
  ASSERT_FALSE(id);
  EXPECT_TRUE(base::Is(id.error(), ErrExpired()));
  EXPECT_EQ(id.error().Message(), "the pairing request expired; run vorn encryption pair again");
  EXPECT_EQ(gone.relay.Methods(), (std::vector<std::string>{"PUT", "GET", "DELETE"}));

  // The time limit ends the pause between two polls: the offer expired.
  Machine slow;
  // Nobody moves the fake clock here, so the pause after the first poll would never end by itself;
  // the limit has to run on real time.
  slow.options.wait_limit = 300ms;
  auto late = Pair(base::Background(), slow.options, slow.out);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Message(), "the pairing request expired; run vorn encryption pair again");
  EXPECT_EQ(slow.relay.Methods().back(), "DELETE");

  // The time limit ends a request in flight: the relay did not answer.
  Machine silent;
  // With the GET held, the limit falls inside the request, and the error is that of an unreachable
  // relay instead of an expired offer.
  silent.relay.HoldGets();
  silent.options.wait_limit = 300ms;
  auto unanswered = Pair(base::Background(), silent.options, silent.out);
  ASSERT_FALSE(unanswered);
  EXPECT_EQ(unanswered.error().Message(), "could not reach the relay");
  EXPECT_TRUE(silent.relay.WaitForMethod("DELETE"));
}

TEST(Pair, RelayAnswersThatAreNotUsable) {
  struct Case {
    std::string name, method;
    HttpReply reply;
    std::string want;
    // Whether the relay accepted the PUT, and with it whether a DELETE must follow.
    bool offered;
  };
  // A refusal quotes the "error" text of a JSON body and otherwise the status: "busy" in the first
  // case, "HTTP 500" for the body "oops". The 307 must not be followed, which the single PUT in
  // the request list confirms.
  const std::vector<Case> cases = {
      {"refused offer", "PUT", {500, R"({"error":"busy"})"}, "the relay refused the pairing request: busy", false},
      {"refused offer without JSON", "PUT", {500, "oops"}, "the relay refused the pairing request: HTTP 500", false},
      {"redirected offer", "PUT", {307, "", {{"Location", "/elsewhere"}}},
       "the relay refused the pairing request: HTTP 307", false},
      {"empty answer", "GET", {200, ""}, "invalid pairing response", true},
      {"refused poll", "GET", {503, R"({"error":"maintenance"})"}, "the relay refused the pairing request: maintenance",
       true},
      {"answer for another offer", "GET", {200, R"({"public_key":"other","browser_public_key":"b","sealed":"s"})"},
       "the answer was sealed for another pairing request", true},
  };
  // A new machine for each case keeps requests and screen text of one case out of the next.
  for (const auto& c : cases) {
    Machine m;
    m.relay.Override(c.method, c.reply);
    auto id = Pair(base::Background(), m.options, m.out);
    ASSERT_FALSE(id) << c.name;
    EXPECT_EQ(id.error().Message(), c.want) << c.name;
    if (c.offered) {
      EXPECT_EQ(m.relay.Methods().back(), "DELETE") << c.name;
    } else {
      // Nothing was offered: nothing printed, nothing to withdraw.
      EXPECT_EQ(m.relay.Methods(), std::vector<std::string>{"PUT"}) << c.name;
      EXPECT_EQ(m.screen.Text(), "") << c.name;
    }
  }
}

TEST(Pair, ChecksTheRelayAddressAndTheTokenBeforeOffering) {
  Machine m;
  m.options.client.relay_url = "ws://relay.example.com";
  EXPECT_EQ(Pair(base::Background(), m.options, m.out).error().Message(), "pairing requires an HTTPS relay connection");
  m.options.client.relay_url = "https://relay.example.com/#x";
  EXPECT_EQ(Pair(base::Background(), m.options, m.out).error().Message(), "invalid relay URL");
  m.options.client.relay_url = m.relay.server.URL();
  m.options.client.tokens = std::make_shared<FixedTokens>(base::Fail(base::Error("console is down")));
  EXPECT_EQ(Pair(base::Background(), m.options, m.out).error().Message(),
            "could not authenticate this machine to the relay: console is down");
  // One check covers all three failures, as they share this relay: the address and the token are
  // settled before the first request.
  EXPECT_TRUE(m.relay.server.Requests().empty());
}

TEST(Pair, FromAKeyFileOrNotAtAll) {
  testpeer::ConsolePeer browser;
  Machine m;
  // The newline at the end is not part of the key; reading the file trims it.
  m.options.key_file = m.home.Write("recovery.txt", browser.recovery() + "\n").string();
  auto id = Pair(base::Background(), m.options, m.out);
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(*id, browser.key().ID());
  EXPECT_TRUE(m.relay.server.Requests().empty());

  // A second pairing is refused before anything else happens.
  auto again = Pair(base::Background(), m.options, m.out);
  // The key file is still valid, so only the pairing saved by the first run can cause the refusal.
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "this machine is already paired; an existing pairing cannot be replaced");

  Machine files;
  // One byte over the limit of 1,024.
  files.options.key_file = files.home.Write("big.txt", std::string(1025, 'A')).string();
  EXPECT_EQ(Pair(base::Background(), files.options, files.out).error().Message(), "invalid recovery key file");
  files.options.key_file = (files.home.path() / "missing.txt").string();
  EXPECT_EQ(Pair(base::Background(), files.options, files.out).error().Message(),
            "could not open the local recovery key file " + files.options.key_file + ": No such file or directory");
  // Passes the size check but is far too short for 32 bytes, so it fails later, when the key's
  // form is checked.
  files.options.key_file = files.home.Write("short.txt", "AAAA").string();
  EXPECT_EQ(Pair(base::Background(), files.options, files.out).error().Message(),
            "recovery key must encode exactly 32 random bytes");
  EXPECT_FALSE(fs::exists(files.options.pairing_path));

  Machine watched;
  // home is also the options' user_home, so this is the file the SSH check reads. The refusal
  // comes before any request.
  watched.home.Write(".ssh/authorized_keys", "ssh-ed25519 AAAAC3Nz quorvane relay-host\n");
  auto refused = Pair(base::Background(), watched.options, watched.out);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), HasSubstr("remove the console-managed SSH key"));
  EXPECT_TRUE(watched.relay.server.Requests().empty());
}

}  // namespace
}  // namespace vorn::keypairing
