#include "json/value.hpp"

#include <nlohmann/json.hpp>

namespace tessellar::json {

namespace {
const nlohmann::json& null_tree() {
  static const nlohmann::json null_value;
  return null_value;
}
}  // namespace

JsonValue::JsonValue() = default;
JsonValue::JsonValue(const JsonValue& other)
    : tree_(other.tree_ ? std::make_unique<nlohmann::json>(*other.tree_) : nullptr) {}
JsonValue::JsonValue(JsonValue&& other) noexcept = default;
JsonValue& JsonValue::operator=(const JsonValue& other) {
  if (this != &other) tree_ = other.tree_ ? std::make_unique<nlohmann::json>(*other.tree_) : nullptr;
  return *this;
}
JsonValue& JsonValue::operator=(JsonValue&& other) noexcept = default;
JsonValue::~JsonValue() = default;

JsonValue::JsonValue(nlohmann::json tree)
    : tree_(tree.is_null() ? nullptr : std::make_unique<nlohmann::json>(std::move(tree))) {}

bool JsonValue::is_null() const {
  return !tree_ || tree_->is_null();
}

const nlohmann::json& JsonValue::get() const {
  return tree_ ? *tree_ : null_tree();
}

nlohmann::json& JsonValue::get_mut() {
  if (!tree_) tree_ = std::make_unique<nlohmann::json>();
  return *tree_;
}

bool operator==(const JsonValue& a, const JsonValue& b) {
  return a.get() == b.get();
}

}  // namespace tessellar::json
