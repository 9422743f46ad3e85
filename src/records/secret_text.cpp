/*
 * Both reads fill the record's real text, while write and tree leave their record argument unnamed
 * and emit the fixed mark. Text written here and read back therefore gives the mark, and the
 * secret is lost to that copy.
 */
#include "records/secret_text.hpp"

#include "json/record.hpp"

namespace tessellar::json {

// Read exactly like a text field, with the same error texts.
bool Codec<records::SecretText>::read(TextReader& r, records::SecretText& out) {
  return detail::read(r, out.value);
}

bool Codec<records::SecretText>::read(ValueReader& r, const nlohmann::json& j, records::SecretText& out) {
  return detail::read(r, j, out.value);
}

void Codec<records::SecretText>::write(std::string& out, const records::SecretText&) {
  append_quoted(out, records::SecretText::redacted);
}

void Codec<records::SecretText>::tree(nlohmann::json& out, const records::SecretText&) {
  out = std::string(records::SecretText::redacted);
}

nlohmann::json Codec<records::SecretText>::schema() {
  return {{"type", "string"}};
}

}  // namespace tessellar::json
