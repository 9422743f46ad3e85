/*
 * Replaces secret strings in a JSON text with a placeholder and later puts the stored ones back,
 * without reformatting the rest. A small scanner finds the byte range and path of each string
 * value; both directions copy the text between those ranges as it is and swap only the literals.
 * Masking picks values by path, restoring picks them by content and looks the same path up in the
 * stored text. The scanner checks no syntax, so both callers validate the text first.
 */
#include "pi/models_json_secrets.hpp"

#include <vector>

#include <nlohmann/json.hpp>

#include "json/tree_text.hpp"

namespace tessellar::pi {

namespace {

struct StringValue {
  std::vector<std::string> path;
  std::size_t begin = 0;  // the opening quote
  std::size_t end = 0;    // one past the closing quote
};

// Every string value of a valid JSON text with its path and the byte range of its literal.
std::vector<StringValue> string_values(std::string_view text) {
  struct Frame {
    bool object = false;
    // True after an opening brace and after each comma in an object, so the next string is a key;
    // once that is read, a following string is a value.
    bool expect_key = false;
    std::string key;
    std::size_t index = 0;
  };
  std::vector<Frame> frames;
  std::vector<StringValue> values;
  const auto path = [&] {
    std::vector<std::string> out;
    for (const auto& frame : frames) out.push_back(frame.object ? frame.key : std::to_string(frame.index));
    return out;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '{' || c == '[') {
      frames.push_back({c == '{', c == '{', {}, 0});
    } else if (c == '}' || c == ']') {
      if (!frames.empty()) frames.pop_back();
    } else if (c == ',') {
      if (!frames.empty()) {
        if (frames.back().object)
          frames.back().expect_key = true;
        else
          ++frames.back().index;
      }
    } else if (c == '"') {
      // Steps over a backslash together with the character after it, so an escaped quote does not
      // end the literal.
      std::size_t end = i + 1;
      while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
      ++end;
      const std::string_view literal = text.substr(i, end - i);
      if (!frames.empty() && frames.back().object && frames.back().expect_key) {
        frames.back().key = json::parse_tree(literal).get<std::string>();
        frames.back().expect_key = false;
      } else {
        values.push_back({path(), i, end});
      }
      i = end - 1;
    }
  }
  return values;
}

// Looks at the last two steps only: providers, x, headers, Authorization matches through its
// parent, at whatever depth.
bool is_secret(const std::vector<std::string>& path) {
  if (!path.empty() && path.back() == "apiKey") return true;
  return path.size() >= 2 && path[path.size() - 2] == "headers";
}

// Compares the raw bytes between the quotes, so the placeholder must be the whole string; one with
// text added is kept as typed.
bool is_placeholder(std::string_view text, const StringValue& value) {
  return text.substr(value.begin + 1, value.end - value.begin - 2) == masked_secret_placeholder;
}

std::string joined(const std::vector<std::string>& path) {
  std::string out;
  for (const auto& step : path) out += (out.empty() ? "" : ".") + step;
  return out;
}

}  // namespace

std::string mask_models_json_secrets(std::string_view text) {
  if (!json::is_json_text(text)) return std::string(text);
  // Here and in the restore, out covers the input up to copied. Offsets refer to the input, so the
  // length of a replacement does not shift later ones.
  std::string out;
  std::size_t copied = 0;
  for (const auto& value : string_values(text)) {
    if (!is_secret(value.path)) continue;
    out.append(text.substr(copied, value.begin - copied));
    out += '"';
    out += masked_secret_placeholder;
    out += '"';
    copied = value.end;
  }
  out.append(text.substr(copied));
  return out;
}

core::Outcome<std::string> restore_masked_models_json_secrets(std::string_view edited, std::string_view stored) {
  if (edited.find(masked_secret_placeholder) == std::string_view::npos || !json::is_json_text(edited)) {
    return std::string(edited);
  }
  // A stored text that does not parse holds no values, so the first placeholder then fails.
  const auto previous = json::parse_tree_or_discarded(stored);
  std::string out;
  std::size_t copied = 0;
  for (const auto& value : string_values(edited)) {
    if (!is_placeholder(edited, value)) continue;
    const nlohmann::json* node = previous.is_discarded() ? nullptr : &previous;
    for (const auto& step : value.path) {
      if (node == nullptr) break;
      if (node->is_object()) {
        auto it = node->find(step);
        // Fewer than 19 digits always fit, so stoull cannot throw. Array items are matched by
        // position: after a reorder, a placeholder gets the value stored at its new index.
        node = it == node->end() ? nullptr : &*it;
      } else if (node->is_array() && !step.empty() && step.size() < 19 &&
                 step.find_first_not_of("0123456789") == std::string::npos && std::stoull(step) < node->size()) {
        node = &(*node)[std::stoull(step)];
      } else {
        node = nullptr;
      }
    }
    if (node == nullptr || !node->is_string()) {
      return core::failure(core::FailureCode::invalid, "models.json keeps a masked value at " + joined(value.path) +
                                                           " that Tessellar has no stored value for; enter it again.");
    }
    out.append(edited.substr(copied, value.begin - copied));
    // Dumping the string adds the quotes and escapes it again, so a stored quote or backslash
    // keeps the result valid JSON.
    out += node->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    copied = value.end;
  }
  out.append(edited.substr(copied));
  return out;
}

}  // namespace tessellar::pi
