#include "internal/base/encoding.h"

#include <gtest/gtest.h>

namespace vorn::base {
namespace {

TEST(Base32Test, KnownVectors) {
  struct Case {
    std::string_view data, padded, raw;
  };
  // RFC 4648 section 10.
  const Case cases[] = {
      {"", "", ""},
      {"f", "MY======", "MY"},
      {"fo", "MZXQ====", "MZXQ"},
      {"foo", "MZXW6===", "MZXW6"},
      {"foob", "MZXW6YQ=", "MZXW6YQ"},
      {"fooba", "MZXW6YTB", "MZXW6YTB"},
      {"foobar", "MZXW6YTBOI======", "MZXW6YTBOI"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Base32Encode(c.data), c.padded);
    EXPECT_EQ(Base32Encode(c.data, false), c.raw);
    EXPECT_EQ(Base32Decode(c.padded).value(), c.data);
    EXPECT_EQ(Base32Decode(c.raw, false).value(), c.data);
  }
  std::string ten(10, '\xA5');
  EXPECT_EQ(Base32Encode(ten).size(), 16u);
  EXPECT_EQ(Base32Decode(Base32Encode(ten)).value(), ten);
}

TEST(Base32Test, DecodeRejects) {
  struct Case {
    std::string_view text;
    bool padded;
  };
  const Case cases[] = {
      {"my======", true},    // lower case is not the alphabet
      {"MY1=====", true},    // 1 is not in the alphabet
      {"MY", true},          // padding missing
      {"MY=====", true},     // too little padding
      {"MY=======", true},   // too much padding
      {"MY==MY==", true},    // data after padding
      {"M=======", true},    // one character cannot end a quantum
      {"MZX=====", true},    // nor three
      {"MY======", false},   // padding where none is allowed
      {"M", false},
      {"MZXW6Y", false},     // six cannot end a quantum
  };
  for (const Case& c : cases) EXPECT_FALSE(Base32Decode(c.text, c.padded).has_value()) << c.text;
  EXPECT_EQ(Base32Decode("MY1=====").error().Message(), "illegal base32 data at input byte 2");
}

TEST(Base64Test, FormsEncodeAndDecode) {
  const std::string data = "\xfb\xff\xbf?";
  EXPECT_EQ(Base64Encode(data, kStdBase64), "+/+/Pw==");
  EXPECT_EQ(Base64Encode(data, kURLBase64), "-_-_Pw==");
  EXPECT_EQ(Base64Encode(data, kRawStdBase64), "+/+/Pw");
  EXPECT_EQ(Base64Encode(data, kRawURLBase64), "-_-_Pw");
  for (Base64Form form : {kStdBase64, kURLBase64, kRawStdBase64, kRawURLBase64}) {
    for (std::string_view s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
      auto back = Base64Decode(Base64Encode(s, form), form);
      ASSERT_TRUE(back.has_value()) << s;
      EXPECT_EQ(*back, s);
    }
    EXPECT_EQ(Base64Decode(Base64Encode(data, form), form).value(), data);
  }
  EXPECT_EQ(Base64Encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(Base64Encode("fooba"), "Zm9vYmE=");
  // Line breaks inside the text are skipped.
  EXPECT_EQ(Base64Decode("Zm9v\r\nYmFy\n").value(), "foobar");
}

TEST(Base64Test, DecodeRejects) {
  struct Case {
    std::string_view text;
    Base64Form form;
  };
  const Case cases[] = {
      {"-_-_Pw==", kStdBase64},   // URL alphabet in standard text
      {"+/+/Pw==", kURLBase64},   // and the reverse
      {"Zm9vYmE", kStdBase64},    // missing padding
      {"Zm9vYmE==", kStdBase64},  // extra padding
      {"Zm9vYmE=", kRawStdBase64},
      {"Zm9vY", kRawStdBase64},   // one character cannot end a quantum
      {"Zm=9", kStdBase64},
      {"Zm9v YmFy", kStdBase64},
      {"Zm9v\tYmFy", kStdBase64},
  };
  for (const Case& c : cases) EXPECT_FALSE(Base64Decode(c.text, c.form).has_value()) << c.text;
}

TEST(HexTest, EncodeLowerDecodeEitherCase) {
  EXPECT_EQ(HexEncode(std::string_view("\x00\x7f\xab\xff", 4)), "007fabff");
  EXPECT_EQ(HexDecode("007fABff").value(), std::string("\x00\x7f\xab\xff", 4));
  EXPECT_EQ(HexDecode("").value(), "");
  EXPECT_EQ(HexDecode("abc").error().Message(), "hex: odd length hex string");
  EXPECT_EQ(HexDecode("0g").error().Message(), "hex: invalid byte at input byte 1");
  EXPECT_EQ(HexDecode("00x").error().Message(), "hex: invalid byte at input byte 2");
}

}  // namespace
}  // namespace vorn::base
