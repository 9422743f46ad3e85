#pragma once
// A secret carried by an input record (a bot token, a pairing code, a push subscription). It is read
// as plain text, but every writer puts a fixed mark in its place, so a record holding one can be
// written to a log or to diagnostics without giving the secret away. Services take `value`.
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tessellar::records {

struct SecretText {
  std::string value;

  // What every writer puts where a secret stood.
  static constexpr std::string_view redacted = "[redacted]";

  friend bool operator==(const SecretText&, const SecretText&) = default;
};

}  // namespace tessellar::records

namespace tessellar::json {

class TextReader;
class ValueReader;
template <class T>
struct Codec;

template <>
struct Codec<records::SecretText> {
  static bool read(TextReader& r, records::SecretText& out);
  static bool read(ValueReader& r, const nlohmann::json& j, records::SecretText& out);
  static void write(std::string& out, const records::SecretText& value);
  static void tree(nlohmann::json& out, const records::SecretText& value);
  // Read as plain text.
  static nlohmann::json schema();
};

}  // namespace tessellar::json
