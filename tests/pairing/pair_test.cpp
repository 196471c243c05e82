// `vorn encryption pair`: the built binary against a stand-in of the relay's
// key-pairing endpoint, with the browser's side played by the test peer.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/base/record.h"
#include "internal/base/regex.h"
#include "internal/chatcrypto/pairing_file.h"
#include "internal/chatcrypto/testpeer/console_peer.h"
#include "internal/chatcrypto/testpeer/http_standin.h"
#include "internal/protocol/frames.h"
#include "internal/runner/credentials/credentials.h"
#include "internal/testutil/build_paths.h"
#include "internal/testutil/testutil.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testpeer::HttpReply;
using testpeer::HttpRequest;

// The saved credentials, the browser's answer and LoadPairing all use this id, so they speak of
// the same machine.
constexpr std::string_view kRunner = "run_1";

// The relay (and the console's token call, at the same address): keeps the
// machine's offer and, once the owner typed a code, the browser's answer.
class Relay {
 public:
  std::string URL() const { return server.URL(); }
  // Returns a copy taken under the lock. It is empty before the first PUT and again after a
  // DELETE.
  std::optional<protocol::MachinePairingRequest> Offer() {
    std::lock_guard lock(mu_);
    return offer_;
  }
  // Takes effect with the next GET: Handle returns the empty answer until this has been called.
  void Answer(testpeer::BrowserAnswer answer) {
    std::lock_guard lock(mu_);
    answer_ = std::move(answer);
  }
  // Counts just the calls to the pairing endpoint, so the token request made beforehand does not
  // satisfy a wait.
  bool WaitFor(const std::string& method, size_t times = 1) const {
    return server.WaitFor([&](const std::vector<HttpRequest>& reqs) {
      return static_cast<size_t>(std::ranges::count_if(reqs, [&](const HttpRequest& r) {
               return r.method == method && r.target == "/runner/key-pairing";
             })) >= times;
    });
  }
  // Token calls are left out, so front() and back() are the first and last step of the pairing
  // itself.
  std::vector<std::string> Methods() const {
    std::vector<std::string> out;
    for (const auto& r : server.Requests()) {
      if (r.target == "/runner/key-pairing") out.push_back(r.method);
    }
    return out;
  }

 private:
  // Plays both servers. The token call is answered first because it carries no bearer tok-1 yet;
  // whatever follows must have that token and the pairing path, or gets 401. The lock is taken
  // only once the stored offer or answer is needed.
  HttpReply Handle(const HttpRequest& req) {
    if (req.method == "POST" && req.target == "/api/runner/token") return {200, R"({"token":"tok-1"})"};
    if (req.target != "/runner/key-pairing" || req.Header("authorization") != "Bearer tok-1") return {401, "{}"};
    std::lock_guard lock(mu_);
    if (req.method == "PUT") {
      // A further PUT replaces the offer, so the latest one is what Offer() and the GETs show.
      offer_ = base::FromJSON<protocol::MachinePairingRequest>(req.body).value();
      return {204, ""};
    }
    if (req.method == "DELETE") {
      offer_.reset();
      return {204, ""};
    }
    // Methods other than PUT and DELETE end up here, in practice the command's GET polls. Without
    // an offer, before a PUT or after a DELETE, they get 404.
    if (!offer_) return {404, R"({"error":"no offer"})"};
    // An unanswered offer is still a 200: the machine's own public key comes back with two empty
    // fields. Once Answer was called, the same GET carries the browser's key and the sealed data.
    protocol::MachinePairingAnswer answer{offer_->public_key, "", ""};
    if (answer_) answer = {offer_->public_key, answer_->browser_public_key, answer_->sealed};
    return {200, base::ToJSON(answer).value()};
  }

  // Guards offer_ and answer_, which the server's threads and the test's thread both touch.
  std::mutex mu_;
  std::optional<protocol::MachinePairingRequest> offer_;
  std::optional<testpeer::BrowserAnswer> answer_;

 public:
  // Declared last: its threads call Handle, so it goes first.
  testpeer::HttpStandin server{[this](const HttpRequest& req) { return Handle(req); }};
};

// Standard output of the running command, line by line.
class Screen {
 public:
  // The line arrives without its newline, so one is added back. The notification comes after the
  // inner scope has released the lock, so a woken waiter does not at once block on it.
  void Add(std::string_view line) {
    {
      std::lock_guard lock(mu_);
      text_ += std::string(line) + "\n";
    }
    changed_.notify_all();
  }
  // Looks through the whole text collected so far, before the first wait and after each wake-up,
  // so a code printed before this call is found too. If none appears within kDrivenWait the result
  // is empty.
  std::optional<std::string> WaitForCode() {
    // Four groups of four characters from A to Z and 2 to 7, such as ABCD-2345-WXYZ-7QRS. Being
    // static, the pattern is compiled once.
    static const auto code = base::Regex::MustCompile("[A-Z2-7]{4}-[A-Z2-7]{4}-[A-Z2-7]{4}-[A-Z2-7]{4}");
    std::unique_lock lock(mu_);
    std::optional<std::string> found;
    changed_.wait_for(lock, testutil::kDrivenWait, [&] {
      if (auto m = code.FindFirst(text_)) found = (*m)[0];
      return found.has_value();
    });
    return found;
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::string text_;
};

// The child's environment: its own homes and a short PATH, plus the
// sanitizer settings the suite runs with, so a sanitizer build of the child
// reports as the rest of the suite does.
std::vector<std::string> ChildEnv(std::vector<std::string> env) {
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
    // getenv gives null for a variable that is not set, and building a string from null is
    // undefined, so such names are skipped.
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  return env;
}

class PairCommand : public ::testing::Test {
 protected:
  // Both addresses lead to the one Relay, which answers the token call as well as the pairing
  // calls. The command finds this file because Start points QUORVANE_HOME at home().
  void SetUp() override {
    fs::create_directories(user_home());
    ASSERT_TRUE(credentials::Save((home() / "credentials.json").string(),
                                  credentials::Credentials{.server_url = relay_.URL(),
                                                           .relay_url = relay_.URL(),
                                                           .runner_credential = "cred-1",
                                                           .runner_id = std::string(kRunner),
                                                           .runner_name = "Box"}));
  }

  fs::path home() const { return tmp_.path() / "home"; }
  fs::path user_home() const { return tmp_.path() / "user"; }
  fs::path pairing() const { return home() / "chat-encryption.json"; }

  // Starts `vorn encryption pair ...` with its own homes.
  std::unique_ptr<base::Process> Start(std::vector<std::string> args) {
    base::ProcessSpec spec;
    spec.argv = {testutil::kVornBinary, "encryption", "pair"};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.env = ChildEnv({"PATH=/usr/bin:/bin", "HOME=" + user_home().string(), "QUORVANE_HOME=" + home().string(),
                         "RUNNER_NO_BROWSER=1"});
    spec.dir = tmp_.str();
    // Bounds the child's run, so a command that never gets its answer cannot hold up the suite.
    spec.timeout = testutil::kDrivenWait;
    // The callbacks write into fixture members, which outlive the process handle that the test
    // body holds.
    spec.on_stdout_line = [this](std::string_view line) { screen_.Add(line); };
    spec.on_stderr_line = [this](std::string_view line) { err_.Add(line); };
    auto p = base::Process::Start(spec);
    // EXPECT and not ASSERT, because gtest's ASSERT macros need a function returning void. Callers
    // get nullptr instead and have to check it.
    EXPECT_TRUE(p) << p.error().Message();
    return p ? std::move(*p) : nullptr;
  }

  // The owner reads the code off the screen and types it (or a typo) in
  // the browser, which answers the offer.
  void OwnerTypes(bool typo, const testpeer::ConsolePeer& browser) {
    // An ASSERT that fails in here leaves this helper and not the test, which then goes on to its
    // own checks.
    auto code = screen_.WaitForCode();
    ASSERT_TRUE(code) << screen_.Text();
    // This relies on the command having put its offer to the relay before it shows the code; in
    // the other order the offer could still be empty.
    auto offer = relay_.Offer();
    ASSERT_TRUE(offer);
    // Recomputing the check from the code on the screen and the offered key proves that the two
    // belong together.
    ASSERT_EQ(offer->code_check, testpeer::CodeCheck(*code, offer->public_key));
    std::string typed = *code;
    // The typo swaps the first character for another one of the same alphabet: Q7... becomes
    // A7..., and A7... becomes B7.... The code keeps its form, so the pairing has to fail on its
    // content.
    if (typo) typed[0] = typed[0] == 'A' ? 'B' : 'A';
    // The answer is made for the true public key in both cases, so with a typo the code is the one
    // thing that is wrong.
    relay_.Answer(testpeer::AnswerPairing(browser.recovery(), kRunner, offer->public_key, typed));
  }

  testutil::TempDir tmp_;
  Relay relay_;
  Screen screen_;
  Screen err_;
};

TEST_F(PairCommand, TheBrowserPairsTheMachineWithAPrivateFile) {
  testpeer::ConsolePeer browser;
  auto vorn = Start({});
  ASSERT_TRUE(vorn);
  OwnerTypes(/*typo=*/false, browser);
  const base::ProcessResult r = vorn->Wait(base::Background());
  ASSERT_EQ(r.exit_code, 0) << err_.Text();
  // The printed id is that of the browser's key, which shows that the key itself crossed over and
  // not merely that the exchange ended.
  EXPECT_NE(screen_.Text().find("Paired chat encryption: " + browser.key().ID() + "\n"), std::string::npos)
      << screen_.Text();

  struct stat st {};
  ASSERT_EQ(::stat(pairing().c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type. 0600 means that the owner alone
  // may read and write the key.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto key = chatcrypto::LoadPairing(pairing(), kRunner, relay_.URL());
  // Two checks in one: the load must have succeeded, and it must have found a pairing.
  ASSERT_TRUE(key && *key);
  EXPECT_EQ((*key)->ID(), browser.key().ID());
  EXPECT_EQ(relay_.Methods().front(), "PUT");
  // The offer is withdrawn after success too, so nothing stays behind at the relay.
  EXPECT_EQ(relay_.Methods().back(), "DELETE");

  // A paired machine is never paired again.
  auto again = Start({});
  ASSERT_TRUE(again);
  const base::ProcessResult r2 = again->Wait(base::Background());
  EXPECT_EQ(r2.exit_code, 1);
  // err_ collects the output of both runs, so this equality also shows that the first, successful
  // run wrote nothing to standard error.
  EXPECT_EQ(err_.Text(), "error: this machine is already paired; an existing pairing cannot be replaced\n");
}

TEST_F(PairCommand, AWrongCodeGivesTheSentenceAndWritesNothing) {
  testpeer::ConsolePeer browser;
  auto vorn = Start({});
  ASSERT_TRUE(vorn);
  OwnerTypes(/*typo=*/true, browser);
  const base::ProcessResult r = vorn->Wait(base::Background());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(err_.Text(), "error: the pairing could not be opened; check the code and try again\n");
  EXPECT_FALSE(fs::exists(pairing()));
  // A failed pairing withdraws its offer just like a successful one.
  EXPECT_EQ(relay_.Methods().back(), "DELETE");
}

TEST_F(PairCommand, AnInterruptWhileWaitingStillWithdrawsTheOffer) {
  auto vorn = Start({});
  ASSERT_TRUE(vorn);
  ASSERT_TRUE(screen_.WaitForCode());
  // Seeing the code alone would not prove that the command is already polling. After the first GET
  // the signal meets it while it waits for the browser.
  ASSERT_TRUE(relay_.WaitFor("GET"));
  ASSERT_TRUE(vorn->Signal(SIGINT));
  const base::ProcessResult r = vorn->Wait(base::Background());
  EXPECT_EQ(r.exit_code, 1) << err_.Text();
  // Exit code 1 with no terminating signal means that the command caught SIGINT and ended by
  // itself; the default action would have killed it before the DELETE.
  EXPECT_EQ(r.term_signal, 0);
  EXPECT_TRUE(relay_.WaitFor("DELETE"));
  EXPECT_FALSE(fs::exists(pairing()));
}

TEST_F(PairCommand, ArgumentsAndTheKeyFile) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  testpeer::ConsolePeer owner;
  const fs::path key_file = tmp_.path() / "recovery.txt";
  // The file ends in a newline, as a text file would, and the last case shows that it does not
  // spoil the key.
  ASSERT_TRUE(base::WriteFileInPlace(key_file, owner.recovery() + "\n"));
  const std::string usage = "usage:\n  vorn encryption pair\n  vorn encryption pair --key-file PATH\n";
  const std::string flags =
      "\nflags:\n  --key-file string\n    \tlocal recovery key file downloaded from Settings; never a URL\n";
  // Usage errors exit with 2, a key file that cannot be opened with 1. The flag list follows the
  // usage just for errors after "pair", and -key-file with one dash is taken as the same flag. The
  // case that succeeds stands last because it leaves a pairing, and an existing one cannot be
  // replaced.
  const Case cases[] = {
      {{"unpair"}, 2, "error: unknown subcommand \"unpair\"\n" + usage},
      {{}, 2, "error: say what to do: vorn encryption pair\n" + usage},
      {{"pair", "now"}, 2, "error: unexpected argument \"now\"\n" + usage + flags},
      {{"pair", "-key-file"}, 2, "error: flag --key-file needs a value\n" + usage + flags},
      {{"pair", "--force"}, 2, "error: unknown flag --force\n" + usage + flags},
      {{"pair", "--key-file", (tmp_.path() / "missing").string()},
       1,
       "error: could not open the local recovery key file " + (tmp_.path() / "missing").string() +
           ": No such file or directory\n"},
      {{"pair", "--key-file", key_file.string()}, 0, ""},
  };
  for (const Case& c : cases) {
    base::ProcessSpec spec;
    // Start is not used because it puts "pair" in front of the arguments, and some cases need
    // another word there or none.
    spec.argv = {testutil::kVornBinary, "encryption"};
    spec.argv.insert(spec.argv.end(), c.args.begin(), c.args.end());
    spec.env = ChildEnv({"PATH=/usr/bin:/bin", "HOME=" + user_home().string(), "QUORVANE_HOME=" + home().string()});
    spec.dir = tmp_.str();
    spec.timeout = testutil::kDrivenWait;
    auto r = base::RunProcess(base::Background(), spec);
    ASSERT_TRUE(r);
    // Names the case in a failure message. back() on an empty vector is undefined, hence the
    // check.
    const std::string shown = c.args.empty() ? "" : c.args.back();
    EXPECT_EQ(r->exit_code, c.status) << shown;
    EXPECT_EQ(r->stderr_data, c.err) << shown;
  }
  auto key = chatcrypto::LoadPairing(pairing(), kRunner, relay_.URL());
  ASSERT_TRUE(key && *key);
  EXPECT_EQ((*key)->ID(), owner.key().ID());
  EXPECT_TRUE(relay_.Methods().empty());  // a key file never talks to the relay
}

TEST_F(PairCommand, AnAddressThatDoesNotAnswerIsNamedWithTheCause) {
  // Nothing listens on port 1: the connection is refused.
  const std::string nowhere = "http://127.0.0.1:1";
  struct Case {
    std::string server_url, relay_url, want;
  } cases[] = {
      {nowhere, relay_.URL(), "error: could not authenticate this machine to the relay: reach " + nowhere + ": "},
      {relay_.URL(), nowhere, "error: could not reach the relay at " + nowhere + ": "},
  };
  for (const Case& c : cases) {
    // Overwrites the credentials from SetUp, and in the second round those of the first.
    ASSERT_TRUE(credentials::Save((home() / "credentials.json").string(),
                                  credentials::Credentials{.server_url = c.server_url,
                                                           .relay_url = c.relay_url,
                                                           .runner_credential = "cred-1",
                                                           .runner_id = std::string(kRunner),
                                                           .runner_name = "Box"}));
    // err_ keeps growing from case to case; cutting it at this length leaves the output of the
    // current run.
    const size_t before = err_.Text().size();
    auto vorn = Start({});
    ASSERT_TRUE(vorn);
    const base::ProcessResult r = vorn->Wait(base::Background());
    EXPECT_EQ(r.exit_code, 1) << c.want;
    const std::string err = err_.Text().substr(before);
    EXPECT_TRUE(err.starts_with(c.want)) << err;
    EXPECT_FALSE(fs::exists(pairing()));
  }
}

}  // namespace
}  // namespace vorn
