#pragma once
// A free JSON value (objects keep their keys in ascending byte order). The tree itself is a
// nlohmann::json held behind a pointer so that this header stays light.
#include <memory>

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

  bool is_null() const;
  const nlohmann::json& get() const;
  nlohmann::json& get_mut();

  friend bool operator==(const JsonValue& a, const JsonValue& b);

 private:
  std::unique_ptr<nlohmann::json> tree_;
};

}  // namespace tessellar::json
