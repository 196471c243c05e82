/*
 * Checks key parsing, bindings, sealing and the inner message against fixed answers, round trips
 * and damaged input. A sealed text made elsewhere ties the format to an independent
 * implementation, and texts sealed here are then cut up by position to build the broken ones.
 * Failures to open are compared with the one sentinel error as well as its wording, because
 * callers must not see a difference between causes.
 */
#include "internal/chatcrypto/key.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/encoding.h"
#include "internal/base/regex.h"
#include "internal/chatcrypto/binding.h"
#include "internal/chatcrypto/message.h"

namespace vorn::chatcrypto {
namespace {

// Made outside this code base (Python's cryptography package): the key of
// bytes 0..31, the title binding of "job_kat" and nonce bytes 100..111.
constexpr std::string_view kKatRecovery = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
constexpr std::string_view kKatID = "630dcd2966c4336691125448bbb25b4f";
constexpr std::string_view kKatSealed =
    "vorn-e2ee:v1:630dcd2966c4336691125448bbb25b4f:ZGVmZ2hpamtsbW5v:"
    "UKN1ecoBd0spndZmKnqSwE+kEzL++tF4/gpeWTt4Z/SPPhQDixKRBaBzRw==";
// The literal is split before "code" because a hex escape takes as many hex digits as follow, and
// the "c" would be read as part of \xaf.
constexpr std::string_view kKatPlain = "Fix the <login> & \xc3\xbcn\xc3\xaf" "code";

Key KatKey() { return Parse(kKatRecovery).value(); }

TEST(Parse, IgnoresSurroundingWhiteSpaceAndGivesTheSameID) {
  for (std::string text : {std::string(kKatRecovery), "  " + std::string(kKatRecovery) + "\n",
                           "\t" + std::string(kKatRecovery) + "\r\n "}) {
    auto key = Parse(text);
    ASSERT_TRUE(key) << key.error().Message();
    EXPECT_EQ(key->ID(), kKatID);
  }
}

// The first two texts are good base64 of the wrong length, so the size check refuses them. The
// others must fail in the strict decoder or, for the empty text, give no 32 bytes. Each has to end
// in the same message.
TEST(Parse, RefusesAnythingButStrictBase64OfExactly32Bytes) {
  const std::string k(kKatRecovery);
  // In "f=" the last data character is 31, binary 011111. With one filler its low two bits belong
  // to no byte and must be zero; the "8" it replaces is 60, binary 111100.
  const std::vector<std::string> bad = {
      base::Base64Encode(std::string(31, 'x')),
      base::Base64Encode(std::string(33, 'x')),
      k.substr(0, 43),                      // the "=" filler missing
      k.substr(0, 42) + "f=",               // leftover bits not zero
      k.substr(0, 20) + "\n" + k.substr(20),  // a line break inside
      k.substr(0, 43) + "-",                // URL alphabet
      "",
  };
  for (const auto& text : bad) {
    auto key = Parse(text);
    ASSERT_FALSE(key) << text;
    EXPECT_EQ(key.error().Message(), "recovery key must encode exactly 32 random bytes");
  }
}

TEST(ID, IsEmptyForAnAbsentKey) {
  EXPECT_EQ(ID(nullptr), "");
  Key key = KatKey();
  EXPECT_EQ(ID(&key), kKatID);
}

TEST(Binding, WritesCompactJSONWithoutHTMLEscaping) {
  EXPECT_EQ(Binding({"a", "b"}), R"(["vorn-chat-v1","a","b"])");
  EXPECT_EQ(Binding({"<a&b>"}), R"(["vorn-chat-v1","<a&b>"])");
  EXPECT_EQ(Binding({"line\nfeed\t\"q\"\\"}), R"(["vorn-chat-v1","line\nfeed\t\"q\"\\"])");
  EXPECT_EQ(Binding({std::string_view("\x01\x1f\x7f", 3)}), "[\"vorn-chat-v1\",\"\\u0001\\u001f\x7f\"]");
  EXPECT_EQ(Binding({"\xe2\x80\xa8|\xe2\x80\xa9|\xc3\xa9"}), "[\"vorn-chat-v1\",\"\\u2028|\\u2029|\xc3\xa9\"]");
  EXPECT_EQ(Binding({"bad\xff\xc3"}), R"(["vorn-chat-v1","bad\ufffd\ufffd"])");
  EXPECT_EQ(Binding({}), R"(["vorn-chat-v1"])");
}

// kSchemeLabel is the HKDF salt, so changing it would leave texts already sealed unopenable. The
// length checks catch an edit that adds or drops a character, though not one that swaps
// characters.
TEST(Binding, LabelsHaveTheirFixedLengths) {
  EXPECT_EQ(kSchemeLabel.size(), 12u);
  EXPECT_EQ(kPromptLabel.size(), 16u);
  EXPECT_EQ(kCommandLabel.size(), 10u);
  for (auto five : {kTitleLabel, kEventLabel, kDraftLabel, kSetupLabel, kImageKind}) EXPECT_EQ(five.size(), 5u);
  EXPECT_EQ(kControlLabel.size(), 7u);
  EXPECT_EQ(kProjectSecretLabel.size(), 14u);
  EXPECT_EQ(kAttachmentLabel.size(), 10u);
  EXPECT_EQ(kArchiveKind.size(), 7u);
  EXPECT_EQ(kPairingLabel.size(), 18u);
}

// A round trip would still pass if Seal and Open shared a mistake. This text was sealed by other
// code, so it opens only when the derivation, the binding and the field layout all agree with it.
TEST(Seal, OpensTextSealedElsewhere) {
  Key key = KatKey();
  auto plain = key.Open(kKatSealed, TitleBinding("job_kat"));
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_EQ(*plain, kKatPlain);
}

TEST(Seal, GivesAFreshWellFormedTextEachTime) {
  Key key = KatKey();
  // Twelve nonce bytes make exactly 16 base64 characters with no filler, so the nonce class has no
  // "=" while the last field allows it.
  const auto shape = base::Regex::MustCompile(R"(^vorn-e2ee:v1:[0-9a-f]{32}:[A-Za-z0-9+/]{16}:[A-Za-z0-9+/=]+$)");
  const std::string binding = EventBinding("job_a", 7, "assistant");
  auto a = key.Seal("same words", binding);
  auto b = key.Seal("same words", binding);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(shape.FullMatch(*a)) << *a;
  EXPECT_TRUE(shape.FullMatch(*b)) << *b;
  // Same words, key and binding: the fresh nonce is what makes the two texts differ.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(key.Open(*a, binding).value(), "same words");
  EXPECT_EQ(key.Open(*b, binding).value(), "same words");
  // An empty plaintext leaves just the 16-byte tag in the last field, the smallest size
  // ParseSealedText lets through.
  auto empty = key.Seal("", binding);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(shape.FullMatch(*empty));
  EXPECT_EQ(key.Open(*empty, binding).value(), "");
  EXPECT_EQ(EnvelopeKeyID(*a), std::make_pair(std::string(kKatID), true));
}

// The cases stop at different steps of Open: some at the shape check, some at the key id, some at
// the tag. A new failure path in Open should get a case here, so that it cannot bring in an error
// of its own.
TEST(Open, EveryFailureIsTheOneOpeningError) {
  Key key = KatKey();
  Key other = Parse(base::Base64Encode(std::string(32, '\x07'))).value();
  const std::string binding = EventBinding("job_a", 7, "assistant");
  const std::string sealed = key.Seal("secret words", binding).value();
  const std::string prefix(kSealedPrefix);
  const std::string id(kKatID);
  // The offset 33 skips the 32 id characters and a colon; the nonce field is the next 16
  // characters, and 17 more skip it and its colon.
  const std::string nonce = sealed.substr(prefix.size() + 33, 16);
  const std::string body = sealed.substr(prefix.size() + 33 + 17);
  std::string flipped = body;
  // The third character carries six full data bits, so the changed text is still strict base64 and
  // the refusal has to come from the tag check.
  flipped[2] = flipped[2] == 'A' ? 'B' : 'A';
  std::string upper_id = id;
  for (char& c : upper_id) c = static_cast<char>(std::toupper(c));

  struct Case {
    std::string name, text, binding;
    const Key* key;
  };
  // The first three cases keep the text and change the binding, which changes both the derived key
  // and the authenticated data. "unpadded field" relies on the length of the plaintext: 12 bytes
  // and a 16-byte tag make 28, which base64 ends with "==". A plaintext giving a multiple of 3
  // would have no "=" to cut at.
  const std::vector<Case> cases = {
      {"other job", sealed, EventBinding("job_b", 7, "assistant"), &key},
      {"other seq", sealed, EventBinding("job_a", 8, "assistant"), &key},
      {"other label", sealed, DraftBinding("job_a", 7), &key},
      {"other key", sealed, binding, &other},
      {"fourth field", sealed + ":AAAA", binding, &key},
      {"nonce of 11 bytes", prefix + id + ":" + base::Base64Encode(std::string(11, 'n')) + ":" + body, binding, &key},
      {"nonce of 13 bytes", prefix + id + ":" + base::Base64Encode(std::string(13, 'n')) + ":" + body, binding, &key},
      {"ciphertext under 16 bytes", prefix + id + ":" + nonce + ":" + base::Base64Encode(std::string(15, 'c')),
       binding, &key},
      {"key id of 31", prefix + id.substr(1) + ":" + nonce + ":" + body, binding, &key},
      {"key id in upper case", prefix + upper_id + ":" + nonce + ":" + body, binding, &key},
      {"unpadded field", prefix + id + ":" + nonce + ":" + body.substr(0, body.find('=')), binding, &key},
      {"tampered", prefix + id + ":" + nonce + ":" + flipped, binding, &key},
      {"other version", "vorn-e2ee:v2:" + sealed.substr(prefix.size()), binding, &key},
      {"plain text", "secret words", binding, &key},
  };
  for (const auto& c : cases) {
    auto plain = c.key->Open(c.text, c.binding);
    ASSERT_FALSE(plain) << c.name;
    EXPECT_TRUE(base::Is(plain.error(), OpeningError())) << c.name;
    EXPECT_EQ(plain.error().Message(), "chat could not be decrypted; pair this device with the original recovery key");
  }
}

TEST(EnvelopeKeyID, ChecksTheShapeWithoutAKey) {
  const std::string good = KatKey().Seal("x", "b").value();
  EXPECT_TRUE(EnvelopeKeyID(good).second);
  std::string upper = good;
  // An upper-case id is well-formed and comes back as written, although Open refuses the same text
  // because it compares ids exactly.
  for (size_t i = kSealedPrefix.size(); i < kSealedPrefix.size() + 32; ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  auto [id, ok] = EnvelopeKeyID(upper);
  EXPECT_TRUE(ok);
  EXPECT_EQ(id, upper.substr(kSealedPrefix.size(), 32));
  EXPECT_FALSE(EnvelopeKeyID("vorn-e2ee:v1:zz").second);
  // The marker has no version in it, so a version that cannot be opened here still counts as
  // sealed.
  EXPECT_TRUE(IsEncrypted("vorn-e2ee:v9:anything"));
  EXPECT_FALSE(IsEncrypted("vorn-e2e"));
  // The expected policy id is the nonce field as written: 33 characters past the prefix, 16 long.
  EXPECT_EQ(PolicyID(good), good.substr(kSealedPrefix.size() + 33, 16));
  EXPECT_EQ(PolicyID("plain prompt"), "");
}

// Both limits are inclusive: 65,536 bytes of text pass and 65,537 fail, and likewise 8,192 and
// 8,193 for the instructions.
TEST(OpenMessage, ReadsInnerMessagesWithinTheirLimits) {
  auto msg = [](std::string json) { return std::string(kMessagePrefix) + json; };
  auto text_of = [&](size_t n) { return msg(R"({"text":")" + std::string(n, 't') + R"("})"); };
  auto instr_of = [&](size_t n) { return msg(R"({"text":"x","instructions":")" + std::string(n, 'i') + R"("})"); };

  EXPECT_EQ(OpenMessage(text_of(65536)).value().text.size(), 65536u);
  EXPECT_EQ(OpenMessage(instr_of(8192)).value().instructions.size(), 8192u);
  // An empty text is accepted because the member is present; the refused messages further down
  // include one without "text" and one where it is null.
  auto empty = OpenMessage(msg(R"({"text":"","images":[]})"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->text, "");
  auto legacy = OpenMessage("hello");
  ASSERT_TRUE(legacy);
  EXPECT_EQ(legacy->text, "hello");
  EXPECT_EQ(legacy->instructions, "");
  // The unknown member "extra" is passed over, so a sender may add members without breaking this
  // reader.
  auto full = OpenMessage(msg(R"({"text":"do it","instructions":"carefully","extra":1})"));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->text, "do it");
  EXPECT_EQ(full->instructions, "carefully");

  for (const std::string& bad : {text_of(65537), instr_of(8193), msg(R"({"instructions":"x"})"),
                                 msg(R"({"text":null})"), msg(R"({"text":5})"), msg("not json")}) {
    auto r = OpenMessage(bad);
    ASSERT_FALSE(r) << bad.substr(0, 60);
    EXPECT_TRUE(base::Is(r.error(), OpeningError()));
  }
}

// The bad inputs give 0 and not an error, so a caller cannot tell them from a message that names
// no version. The image list is checked here too, including that its order is kept.
TEST(OpenMessage, PolicyVersionIsZeroUnlessAPositiveNumberIsGiven) {
  auto msg = [](std::string json) { return std::string(kMessagePrefix) + json; };
  EXPECT_EQ(PolicyVersionOf(msg(R"({"text":"x","policy_version":5})")), 5);
  EXPECT_EQ(PolicyVersionOf(msg(R"({"text":"x","policy_version":-3})")), 0);
  EXPECT_EQ(PolicyVersionOf(msg("{")), 0);
  EXPECT_EQ(PolicyVersionOf("hello"), 0);
  EXPECT_EQ(MessageImages("hello").value(), std::vector<std::string>{});
  EXPECT_EQ(MessageImages(msg(R"({"text":"x","images":["ab","cd"]})")).value(),
            (std::vector<std::string>{"ab", "cd"}));
}

}  // namespace
}  // namespace vorn::chatcrypto
