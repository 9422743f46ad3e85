/*
 * Turns bytes into hexadecimal, base64 or base64url text, and reads the two base64 forms back. The
 * UUID, digest and HMAC functions each fill a small buffer through OpenSSL and hand it to
 * hex_lower for the text form. The padded base64 pair works in groups of three bytes and four
 * symbols, while the base64url pair streams bits through an accumulator and so needs no grouping.
 * Decoding failures come back as error values rather than exceptions. Only sha256_hex keeps
 * anything between calls: one shared digest and a context for each thread.
 */
#include "platform/encoding.hpp"
#include "platform/result.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <stdexcept>

namespace tessellar::platform {

namespace {

constexpr std::string_view base64_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view base64url_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

}  // namespace

std::string hex_lower(const unsigned char* bytes, std::size_t size) {
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    // The high half goes first, so 0x0A gives "0a" and a byte below 16 keeps its leading zero.
    out += hex_digits_lower[bytes[i] >> 4];
    out += hex_digits_lower[bytes[i] & 0x0F];
  }
  return out;
}

std::string random_uuid_hex() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("the secure random source failed");
  // Only the top four bits here and the top two of byte 8 are fixed, leaving 122 random bits. In
  // the text, digit 13 is 4 and digit 17 is 8, 9, a or b.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return hex_lower(bytes, sizeof bytes);
}

std::string sha256_hex(std::string_view bytes) {
  // Named by EVP_sha256(), the digest is looked up among the providers on every call, which cost more than hashing
  // a token: it is fetched once, and each thread keeps its context.
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  thread_local const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                                     &EVP_MD_CTX_free);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  // Initialising resets the context, so nothing from the thread's previous digest carries over. If
  // any step fails, the whole input is hashed again in one call that needs neither the fetched
  // digest nor the context.
  if (!sha256 || !context || !EVP_DigestInit_ex2(context.get(), sha256, nullptr) ||
      !EVP_DigestUpdate(context.get(), bytes.data(), bytes.size()) ||
      !EVP_DigestFinal_ex(context.get(), digest.data(), &size))
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr);
  return hex_lower(digest.data(), size);
}

std::string hmac_sha256_hex(std::string_view key, std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  std::size_t size = 0;
  if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(),
                 reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), mac.data(), mac.size(), &size))
    return {};
  return hex_lower(mac.data(), size);
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes reserve (4 + 2) / 3 * 4 = 8 symbols.
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    // Missing bytes of a short last group stay zero, which gives the zero spare bits
    // base64_decode_strict insists on. The single byte "M" (0x4D) yields 19, 16 and two pads:
    // "TQ==".
    unsigned triple = static_cast<unsigned char>(bytes[i]) << 16;
    if (n > 1) triple |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (n > 2) triple |= static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(base64_alphabet[(triple >> 18) & 0x3F]);
    out.push_back(base64_alphabet[(triple >> 12) & 0x3F]);
    out.push_back(n > 1 ? base64_alphabet[(triple >> 6) & 0x3F] : '=');
    out.push_back(n > 2 ? base64_alphabet[triple & 0x3F] : '=');
  }
  return out;
}

platform::TextResult<std::string> base64_decode_strict(std::string_view text) {
  std::array<int, 256> value{};
  value.fill(-1);
  for (std::size_t i = 0; i < base64_alphabet.size(); ++i)
    value[static_cast<unsigned char>(base64_alphabet[i])] = static_cast<int>(i);
  // Empty text passes this check, skips the loop and decodes to an empty string.
  if (text.size() % 4 != 0) return std::unexpected("Invalid input length " + std::to_string(text.size()));
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int pad = 0;
    std::array<int, 4> v{};
    for (std::size_t k = 0; k < 4; ++k) {
      const unsigned char c = static_cast<unsigned char>(text[i + k]);
      // Padding counts only in the last two places of the final group. Anywhere else '=' falls
      // through to the check below, where its table value of -1 refuses it.
      if (c == '=' && last && k >= 2) {
        ++pad;
        v[k] = 0;
        continue;
      }
      // A symbol after padding is refused too: "QQ=A" fails with symbol 65 at offset 3.
      if (pad > 0 || value[c] < 0)
        return std::unexpected("Invalid symbol " + std::to_string(c) + ", offset " + std::to_string(i + k) + ".");
      v[k] = value[c];
    }
    const unsigned triple = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    // Canonical form: the bits below the last encoded byte are zero.
    if ((pad == 1 && (v[2] & 0x3)) || (pad == 2 && (v[1] & 0xF)))
      return std::unexpected("Invalid last symbol " + std::to_string(static_cast<unsigned char>(text[i + 3 - pad])) +
                             ", offset " + std::to_string(i + 3 - pad) + ".");
    out.push_back(static_cast<char>((triple >> 16) & 0xFF));
    if (pad < 2) out.push_back(static_cast<char>((triple >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(triple & 0xFF));
  }
  return out;
}

std::string base64url_encode(std::string_view bytes) {
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (const char c : bytes) {
    // Old bits may shift off the top harmlessly: at most four are still pending when a byte
    // arrives.
    buffer = (buffer << 8) | static_cast<unsigned char>(c);
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(base64url_alphabet[(buffer >> bits) & 0x3f]);
    }
  }
  // Two or four leftover bits are moved to the top of a last symbol and filled with zeros. For
  // "M", 19 is sent first, then the remaining 01 becomes 010000, or 16, giving "TQ".
  if (bits > 0) out.push_back(base64url_alphabet[(buffer << (6 - bits)) & 0x3f]);
  return out;
}

platform::TextResult<std::string> base64url_decode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (const char c : text) {
    int value = -1;
    if (c >= 'A' && c <= 'Z')
      value = c - 'A';
    else if (c >= 'a' && c <= 'z')
      value = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      value = c - '0' + 52;
    else if (c == '-' || c == '+')
      value = 62;
    else if (c == '_' || c == '/')
      value = 63;
    if (value < 0) return std::unexpected(std::string("invalid base64url text"));
    buffer = (buffer << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    // A single test is enough, since at most six bits are pending before a symbol adds six more,
    // so no symbol completes two bytes.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xff));
    }
  }
  return out;
}

}  // namespace tessellar::platform
