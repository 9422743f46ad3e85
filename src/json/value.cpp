/*
 * Keeps a JSON value as dumped text, as a heap tree, or as both once the text has been parsed.
 * Empty text with no tree stands for null. Copies take the text when there is one and leave its
 * tree behind; get and get_mut go through parsed, which builds the tree on demand.
 */
#include "json/value.hpp"

#include <nlohmann/json.hpp>

#include "json/tree_text.hpp"

namespace tessellar::json {

namespace {
const nlohmann::json& null_tree() {
  static const nlohmann::json null_value;
  return null_value;
}

nlohmann::json* copy_of(const nlohmann::json* tree) {
  return tree ? new nlohmann::json(*tree) : nullptr;
}
}  // namespace

JsonValue::JsonValue() = default;
JsonValue::JsonValue(const JsonValue& other) : text_(other.text_) {
  // A text is parsed again where needed rather than its tree copied.
  if (text_.empty()) tree_.store(copy_of(other.tree_.load(std::memory_order_acquire)), std::memory_order_relaxed);
}
JsonValue::JsonValue(JsonValue&& other) noexcept : text_(std::move(other.text_)) {
  // Taking the pointer out leaves the source without a tree; with its text cleared as well, it
  // reads as null and its destructor frees nothing.
  tree_.store(other.tree_.exchange(nullptr, std::memory_order_acq_rel), std::memory_order_relaxed);
  other.text_.clear();
}
JsonValue& JsonValue::operator=(const JsonValue& other) {
  if (this != &other) {
    text_ = other.text_;
    reset(text_.empty() ? copy_of(other.tree_.load(std::memory_order_acquire)) : nullptr);
  }
  return *this;
}
JsonValue& JsonValue::operator=(JsonValue&& other) noexcept {
  if (this != &other) {
    text_ = std::move(other.text_);
    other.text_.clear();
    reset(other.tree_.exchange(nullptr, std::memory_order_acq_rel));
  }
  return *this;
}
JsonValue::~JsonValue() {
  delete tree_.load(std::memory_order_acquire);
}

JsonValue::JsonValue(nlohmann::json tree) {
  // Null is stored as no tree at all, so it costs no allocation.
  if (!tree.is_null()) tree_.store(new nlohmann::json(std::move(tree)), std::memory_order_relaxed);
}

JsonValue JsonValue::from_dumped_text(std::string text) {
  JsonValue out;
  // A text of null is dropped, which lets is_null answer false for any non-empty text without
  // parsing it.
  if (text != "null") out.text_ = std::move(text);
  return out;
}

void JsonValue::reset(nlohmann::json* tree) {
  delete tree_.exchange(tree, std::memory_order_acq_rel);
}

const nlohmann::json* JsonValue::parsed() const {
  const nlohmann::json* tree = tree_.load(std::memory_order_acquire);
  if (tree || text_.empty()) return tree;
  auto* made = new nlohmann::json(parse_tree(text_));
  nlohmann::json* expected = nullptr;
  // When two readers race, the loser finds the winner's tree in expected and deletes its own, so
  // references already handed out stay valid.
  if (tree_.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) return made;
  delete made;
  return expected;
}

bool JsonValue::is_null() const {
  if (!text_.empty()) return false;
  const auto* tree = tree_.load(std::memory_order_acquire);
  return !tree || tree->is_null();
}

const nlohmann::json& JsonValue::get() const {
  const auto* tree = parsed();
  return tree ? *tree : null_tree();
}

nlohmann::json& JsonValue::get_mut() {
  // Parsing comes first because it reads the text that is cleared next.
  const nlohmann::json* tree = parsed();
  // The tree may change from here on: the text would no longer be its dump.
  text_.clear();
  if (!tree) {
    reset(new nlohmann::json());
    tree = tree_.load(std::memory_order_relaxed);
  }
  return *const_cast<nlohmann::json*>(tree);
}

std::optional<std::string_view> JsonValue::dumped_text() const {
  if (text_.empty()) return std::nullopt;
  return std::string_view(text_);
}

bool operator==(const JsonValue& a, const JsonValue& b) {
  return a.get() == b.get();
}

}  // namespace tessellar::json
