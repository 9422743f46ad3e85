/*
 * Describes two tagged unions as JSON: HelperEvent for what the helper reports and HelperMessage
 * for what goes back to it. Each alternative is a small struct of plain values that gives its own
 * name and lists its keys in json_fields, while the union gives the tag key and the tag values. A
 * tag value belongs to its struct by position, so a variant and its list of names have to change
 * together.
 */
#pragma once
// The lines exchanged with the provider sign-in helper: its events on standard output and the application's
// messages on its standard input. Their keys are snake_case, unlike the rest of the system's JSON.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "json/api.hpp"
#include "json/fields.hpp"

namespace tessellar::records {

struct HelperAuthStep {
  // Not the union's tag: the tag is under "type", so an auth_step line carries both a "type" and a
  // "kind".
  std::string kind;
  std::string url;
  std::string link_label;
  std::optional<std::string> instructions;
  std::optional<std::string> user_code;

  friend bool operator==(const HelperAuthStep&, const HelperAuthStep&) = default;
  static constexpr std::string_view json_name = "HelperAuthStep";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("kind", &HelperAuthStep::kind),
        json::field("url", &HelperAuthStep::url),
        json::field("link_label", &HelperAuthStep::link_label),
        json::field("instructions", &HelperAuthStep::instructions),
        json::field("user_code", &HelperAuthStep::user_code),
    };
  }
};

// `allow_empty` may also come as `allowEmpty`; one of the two is required (see read_helper_event).
struct HelperPrompt {
  std::string kind;
  std::string message;
  std::optional<std::string> placeholder;
  std::optional<bool> allow_empty;
  // Kept as a second member so that the spelling that arrived is not lost. Both are optional,
  // which tells an absent key from false. Equality compares them separately: allow_empty = true
  // and allow_empty_camel = true make two unequal prompts.
  std::optional<bool> allow_empty_camel;

  friend bool operator==(const HelperPrompt&, const HelperPrompt&) = default;
  static constexpr std::string_view json_name = "HelperPrompt";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("kind", &HelperPrompt::kind),
        json::field("message", &HelperPrompt::message),
        json::field("placeholder", &HelperPrompt::placeholder),
        json::field("allow_empty", &HelperPrompt::allow_empty),
        json::field("allowEmpty", &HelperPrompt::allow_empty_camel),
    };
  }
};

struct HelperProgress {
  std::string message;

  friend bool operator==(const HelperProgress&, const HelperProgress&) = default;
  static constexpr std::string_view json_name = "HelperProgress";
  static constexpr auto json_fields() { return json::FieldList{json::field("message", &HelperProgress::message)}; }
};

// Has no fields of its own, so the tag is all that such an event says.
struct HelperSuccess {
  friend bool operator==(const HelperSuccess&, const HelperSuccess&) = default;
  static constexpr std::string_view json_name = "HelperSuccess";
  static constexpr auto json_fields() { return json::FieldList{}; }
};

struct HelperCancelled {
  // Optional, unlike the message of HelperError: a cancellation may come without a reason.
  std::optional<std::string> message;

  friend bool operator==(const HelperCancelled&, const HelperCancelled&) = default;
  static constexpr std::string_view json_name = "HelperCancelled";
  static constexpr auto json_fields() { return json::FieldList{json::field("message", &HelperCancelled::message)}; }
};

struct HelperError {
  std::string message;

  friend bool operator==(const HelperError&, const HelperError&) = default;
  static constexpr std::string_view json_name = "HelperError";
  static constexpr auto json_fields() { return json::FieldList{json::field("message", &HelperError::message)}; }
};

struct HelperEvent {
  // The order of the alternatives counts twice: it picks the name in json_variants, and a
  // default-constructed event holds the first one, an empty HelperAuthStep.
  std::variant<HelperAuthStep, HelperPrompt, HelperProgress, HelperSuccess, HelperCancelled, HelperError> value;

  friend bool operator==(const HelperEvent&, const HelperEvent&) = default;
  static constexpr std::string_view json_name = "HelperEvent";
  static constexpr std::string_view json_tag = "type";
  // Same order as the variant: index 1 is HelperPrompt and "prompt", index 5 is HelperError and
  // "error". The size is written by hand, and an array given too few names fills the rest with
  // empty views.
  static constexpr std::array<std::string_view, 6> json_variants{"auth_step", "prompt",    "progress",
                                                                 "success",   "cancelled", "error"};
};

struct HelperCancel {
  friend bool operator==(const HelperCancel&, const HelperCancel&) = default;
  static constexpr std::string_view json_name = "HelperCancel";
  static constexpr auto json_fields() { return json::FieldList{}; }
};

struct HelperInput {
  std::string value;

  friend bool operator==(const HelperInput&, const HelperInput&) = default;
  static constexpr std::string_view json_name = "HelperInput";
  static constexpr auto json_fields() { return json::FieldList{json::field("value", &HelperInput::value)}; }
};

// Written as {"type":"cancel"} or {"type":"input","value":...}: the tag first, so keys stay in alphabetical order.
struct HelperMessage {
  // A default-constructed message is a HelperCancel, as that comes first. Equality looks at the
  // alternative before the content, so a cancel never equals an input, even one with an empty
  // value.
  std::variant<HelperCancel, HelperInput> value;

  friend bool operator==(const HelperMessage&, const HelperMessage&) = default;
  static constexpr std::string_view json_name = "HelperMessage";
  static constexpr std::string_view json_tag = "type";
  static constexpr std::array<std::string_view, 2> json_variants{"cancel", "input"};
};

}  // namespace tessellar::records

TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::HelperEvent);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::HelperMessage);
