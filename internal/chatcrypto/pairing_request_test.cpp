/*
 * Checks a pairing request from both ends: the forms in which it shows its key and code, one check
 * value computed independently, and a full exchange with a test peer as the browser. The exchange
 * test first opens a good answer, then gives the same request answers that are each spoiled in one
 * way, so a refusal points at the spoiled part and not at the setup.
 */
#include "internal/chatcrypto/pairing_request.h"

#include <gtest/gtest.h>

#include "internal/base/encoding.h"
#include "internal/base/regex.h"
#include "internal/chatcrypto/testpeer/console_peer.h"

namespace vorn::chatcrypto {
namespace {

TEST(PairingRequest, ShowsItsKeyAndCodeInTheirForms) {
  auto req = NewPairingRequest("run_1");
  ASSERT_TRUE(req) << req.error().Message();
  EXPECT_EQ(req->PublicKey().size(), 88u);
  EXPECT_EQ(base::Base64Decode(req->PublicKey()).value()[0], '\x04');
  EXPECT_TRUE(base::Regex::MustCompile("[A-Z2-7]{4}(-[A-Z2-7]{4}){3}").FullMatch(req->DisplayCode()))
      << req->DisplayCode();
  EXPECT_EQ(req->Check().size(), 24u);
  // The runner id is the same, so any difference comes from the fresh key and code.
  auto other = NewPairingRequest("run_1");
  EXPECT_NE(other->PublicKey(), req->PublicKey());
  EXPECT_NE(other->DisplayCode(), req->DisplayCode());

  EXPECT_EQ(NewPairingRequest("").error().Message(), "link this machine before pairing encryption");
}

TEST(PairingCheck, HashesLabelCodeAndKeyText) {
  // Made outside this code base (Python's hashlib).
  std::string code;
  for (char c = 1; c <= 10; ++c) code.push_back(c);
  // The key text has the 88 characters of a real one but need not be a point, since PairingCheck
  // hashes it as plain text.
  EXPECT_EQ(PairingCheck(code, std::string(87, 'B') + "="), "Cx91pruzxeP7vHNN0SOflA==");
}

TEST(PairingRequest, OpensTheBrowsersAnswerOnlyWithTheRightCode) {
  const testpeer::ConsolePeer browser;
  auto req = NewPairingRequest("run_1").value();
  auto answer = testpeer::AnswerPairing(browser.recovery(), "run_1", req.PublicKey(), req.DisplayCode());
  auto recovery = req.Open(answer.browser_public_key, answer.sealed);
  ASSERT_TRUE(recovery) << recovery.error().Message();
  EXPECT_EQ(*recovery, browser.recovery());

  auto wrong = NewPairingRequest("run_1").value();
  // Made for the public key of req, but with the code of another request.
  const auto wrong_code = testpeer::AnswerPairing(browser.recovery(), "run_1", req.PublicKey(), wrong.DisplayCode());
  const std::string sealed = base::Base64Decode(answer.sealed).value();
  struct Case {
    std::string name, browser_key, sealed;
  };
  // 65 bytes of 0x04 pass the size and marker tests, so that case reaches the curve check. The 60
  // sealed bytes encode to 80 characters without filler, so the last case leaves 79, which is not
  // a whole number of base64 groups.
  const std::vector<Case> bad = {
      {"wrong code", wrong_code.browser_public_key, wrong_code.sealed},
      {"59 bytes", answer.browser_public_key, base::Base64Encode(sealed.substr(0, 59))},
      {"61 bytes", answer.browser_public_key, base::Base64Encode(sealed + "x")},
      {"another browser key", wrong.PublicKey(), answer.sealed},
      {"not a point", base::Base64Encode(std::string(65, '\x04')), answer.sealed},
      {"unpadded", answer.browser_public_key, answer.sealed.substr(0, answer.sealed.size() - 1)},
  };
  for (const auto& c : bad) {
    auto r = req.Open(c.browser_key, c.sealed);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), "the pairing could not be opened; check the code and try again") << c.name;
  }
  // An answer made for another runner's request does not open either.
  auto for_other = testpeer::AnswerPairing(browser.recovery(), "run_2", req.PublicKey(), req.DisplayCode());
  EXPECT_FALSE(req.Open(for_other.browser_public_key, for_other.sealed));
}

}  // namespace
}  // namespace vorn::chatcrypto
