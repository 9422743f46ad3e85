/*
 * Checks the base64, base64url, hex, SHA-256 and HMAC helpers against fixed texts, the wording of
 * decode errors included.
 */
#include "platform/encoding.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace tessellar::platform;

TEST(Encoding, StrictBase64) {
  EXPECT_EQ(base64_decode_strict("aGVsbG8=").value_or("?"), "hello");
  EXPECT_EQ(base64_decode_strict("").value_or("?"), "");
  for (const std::string bad : {"aGVsbG8", "aGVs\nbG8=", " aGVsbG8=", "aGVsbG9=", "aGV=bG8=", "aGVsbG8*"})
    EXPECT_FALSE(base64_decode_strict(bad)) << bad;
  EXPECT_EQ(base64_decode_strict("aGVsbG8").error(), "Invalid input length 7");
  EXPECT_EQ(base64_decode_strict("aG*sbG8=").error(), "Invalid symbol 42, offset 2.");
  // Before a single '=' the last symbol carries two spare bits, which must be zero: '8' stands for
  // 60 (111100), '9' for 61 (111101). The 57 reported is the character code of '9'.
  EXPECT_EQ(base64_decode_strict("aGVsbG9=").error(), "Invalid last symbol 57, offset 6.");
  EXPECT_EQ(base64_encode("hello"), "aGVsbG8=");
  // The length is given because the leading zero byte would otherwise end the string.
  const std::string bytes("\0\xff\xfe\x01", 4);
  EXPECT_EQ(base64_decode_strict(base64_encode(bytes)).value_or("?"), bytes);
}

TEST(Encoding, Base64UrlIsUnpaddedAndReadsEitherAlphabet) {
  const std::string bytes("\xfb\xff\xbf", 3);
  // These bytes split into the six-bit values 62, 63, 62, 63, the two on which the alphabets
  // differ.
  EXPECT_EQ(base64url_encode(bytes), "-_-_");
  EXPECT_EQ(base64url_encode("he"), "aGU");
  EXPECT_EQ(base64url_decode("-_-_").value_or("?"), bytes);
  EXPECT_EQ(base64url_decode("+/+/").value_or("?"), bytes);
  EXPECT_EQ(base64url_decode("aGU=").value_or("?"), "he");
  EXPECT_FALSE(base64url_decode("a*U"));
}

TEST(Encoding, HexSha256AndHmac) {
  EXPECT_EQ(hex_lower(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // RFC 4231, test case 2.
  EXPECT_EQ(hmac_sha256_hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

}  // namespace
