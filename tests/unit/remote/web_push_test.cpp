// Web push's content coding and VAPID tokens against the RFCs' own examples.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "platform/encoding.hpp"
#include "remote/web_push.hpp"

namespace tessellar::remote {
namespace {

// Decodes a test vector. Bad input is recorded as a failure and gives an empty string, so the
// calling test runs on.
std::string bytes(std::string_view base64url) {
  auto decoded = platform::base64url_decode(base64url);
  EXPECT_TRUE(decoded) << base64url;
  return decoded.value_or("");
}

// The inputs of RFC 8188's first example: one record of 4096 bytes, no key id. The header is laid out as the RFC
// has it; the sealed bytes themselves are checked by the RFC 8291 vector below, which runs through this encoder.
TEST(WebPush, Rfc8188SingleRecordLayout) {
  auto body =
      aes128gcm_encrypt(bytes("yqdlZ-tYemfogSmv7Ts5yQ"), bytes("I1BsxtFttlv3u_Oo94xnmw"), "", "I am the walrus");
  ASSERT_TRUE(body) << body.error().text;
  // 21 bytes of header, 15 of text, 1 for the last-record mark and 16 for the tag make 53.
  ASSERT_EQ(body->size(), 53u);
  // After the 16-byte salt come the record size, 4096 as 00 00 10 00, and a key id length of 0.
  EXPECT_EQ(platform::base64url_encode(body->substr(0, 21)), "I1BsxtFttlv3u_Oo94xnmwAAEAAA");
  // 4080 bytes of text with the mark and the tag come to 4097, one more than the record holds;
  // 4079 would just fit.
  auto longer =
      aes128gcm_encrypt(bytes("yqdlZ-tYemfogSmv7Ts5yQ"), bytes("I1BsxtFttlv3u_Oo94xnmw"), "", std::string(4080, 'x'));
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error().code, core::FailureCode::too_large);
}

// The sender's key pair and the salt are passed in, which makes the output repeatable and allows
// an exact comparison. Before the text's ciphertext stand 21 bytes of header and the 65-byte
// sender point.
TEST(WebPush, Rfc8291AppendixAByteForByte) {
  auto body =
      web_push_encrypt("When I grow up, I want to be a watermelon",
                       bytes("BCVxsr7N_eNgVRqvHtD0zTZsEc6-VV-JvLexhqUzORcxaOzi6-AYWXvTBHm4bjyPjs7Vd8pZGH6SRpkNtoIAiw4"),
                       bytes("BTBZMqHH6r4Tts7J_aSIgg"), bytes("yfWPiYE-n46HLnH0KqZOF1fJJU3MYrct3AELtAQ-oRw"),
                       bytes("BP4z9KsN6nGRTbVYI_c7VJSPQTBtkgcy27mlmlMoZIIgDll6e3vCYLocInmYWAmS6TlzAC8wEqKK6PBru3jl7A8"),
                       bytes("DGv6ra1nlYgDCS1FRnbzlw"));
  ASSERT_TRUE(body) << body.error().text;
  EXPECT_EQ(platform::base64url_encode(*body),
            "DGv6ra1nlYgDCS1FRnbzlwAAEABBBP4z9KsN6nGRTbVYI_"
            "c7VJSPQTBtkgcy27mlmlMoZIIgDll6e3vCYLocInmYWAmS6TlzAC8wEqKK6PBru3jl7A_"
            "yl95bQpu6cVPTpK4Mqgkf1CXztLVBSt2Ks3oZwbuwXPXLWyouBWLVWGNWQexSgSxsj_Qulcy4a-fN");
}

// Header and claims are compared as exact text, order of members included. The signature is
// checked only for its 64 bytes, r and s, since ECDSA normally draws a random number for each
// signing.
TEST(WebPush, TheVapidTokenIsAnEs256JwtForTheAudience) {
  const VapidKeys keys{"BP4z9KsN6nGRTbVYI_c7VJSPQTBtkgcy27mlmlMoZIIgDll6e3vCYLocInmYWAmS6TlzAC8wEqKK6PBru3jl7A8",
                       "yfWPiYE-n46HLnH0KqZOF1fJJU3MYrct3AELtAQ-oRw"};
  auto token = vapid_token(keys, "https://push.example.net", 1700000000, "mailto:ops@example.com");
  ASSERT_TRUE(token) << token.error().text;
  const auto first = token->find('.');
  const auto second = token->find('.', first + 1);
  EXPECT_EQ(bytes(token->substr(0, first)), R"({"typ":"JWT","alg":"ES256"})");
  EXPECT_EQ(bytes(token->substr(first + 1, second - first - 1)),
            R"({"aud":"https://push.example.net","exp":1700000000,"sub":"mailto:ops@example.com"})");
  EXPECT_EQ(bytes(token->substr(second + 1)).size(), 64u);
  // An empty contact leaves the "sub" claim out altogether instead of sending it empty.
  auto without = vapid_token(keys, "https://push.example.net", 1, "");
  EXPECT_EQ(bytes(without->substr(without->find('.') + 1, without->rfind('.') - without->find('.') - 1)),
            R"({"aud":"https://push.example.net","exp":1})");
}

}  // namespace
}  // namespace tessellar::remote
