#pragma once
// Byte encodings shared by every folder: hexadecimal digits, SHA-256 digests in hex, base64 and base64url. One home,
// so that each alphabet and each rule of padding is written once.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include "platform/result.hpp"

namespace tessellar::platform {

inline constexpr char hex_digits_lower[] = "0123456789abcdef";
inline constexpr char hex_digits_upper[] = "0123456789ABCDEF";

// Two lower-case hexadecimal digits a byte.
std::string hex_lower(const unsigned char* bytes, std::size_t size);

// A version 4 UUID (RFC 4122 variant) from the system's secure random source, as 32 lower-case hexadecimal digits.
// Throws std::runtime_error when that source fails.
std::string random_uuid_hex();
inline std::string hex_lower(std::string_view bytes) {
  return hex_lower(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// The SHA-256 digest of the bytes, as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);
// The HMAC-SHA-256 of the bytes under the key, as 64 lower-case hexadecimal digits; empty should the library fail.
std::string hmac_sha256_hex(std::string_view key, std::string_view bytes);

// Standard base64 (RFC 4648 section 4) with padding.
std::string base64_encode(std::string_view bytes);
// Strict: the length a multiple of four, padding only at the end, the bits below the last byte zero. The errors
// name the first fault ("Invalid input length 5", "Invalid symbol 33, offset 2.", "Invalid last symbol 66, offset 2.").
platform::TextResult<std::string> base64_decode_strict(std::string_view text);

// base64url (RFC 4648 section 5) without padding, as JWTs and web push keys carry it.
std::string base64url_encode(std::string_view bytes);
// Lenient, as keys arrive from browsers: padding is dropped and the standard alphabet's two symbols are read too.
platform::TextResult<std::string> base64url_decode(std::string_view text);

}  // namespace tessellar::platform
