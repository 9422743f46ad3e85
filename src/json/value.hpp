#pragma once
// A free JSON value (objects keep their keys in ascending byte order). The tree itself is a
// nlohmann::json held behind a pointer so that this header stays light.
//
// A value may instead hold the compact text its tree would dump to (a record written straight to text, for an answer
// that only sends it on): the tree is then parsed from it on first use, and the text stays for as long as the value
// is not changed through get_mut().
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tessellar::json {

class JsonValue {
 public:
  JsonValue();
  JsonValue(const JsonValue& other);
  JsonValue(JsonValue&& other) noexcept;
  JsonValue& operator=(const JsonValue& other);
  JsonValue& operator=(JsonValue&& other) noexcept;
  ~JsonValue();

  // Takes the tree over. Callers include <nlohmann/json.hpp>.
  explicit JsonValue(nlohmann::json tree);

  // `text` is one JSON value exactly as its tree dumps (`dump(-1, ' ', false, replace)`), which the caller vouches
  // for.
  static JsonValue from_dumped_text(std::string text);

  bool is_null() const;
  const nlohmann::json& get() const;
  nlohmann::json& get_mut();
  // The dumped text, when the value holds one.
  std::optional<std::string_view> dumped_text() const;

  friend bool operator==(const JsonValue& a, const JsonValue& b);

 private:
  const nlohmann::json* parsed() const;
  void reset(nlohmann::json* tree);

  // Set once: by the constructor, or by the first reader of a text (concurrent readers of a const value may race
  // to parse it; one tree wins, the others are dropped).
  mutable std::atomic<nlohmann::json*> tree_{nullptr};
  std::string text_;
};

}  // namespace tessellar::json
