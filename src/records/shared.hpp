#pragma once
// Result records shared across services: a page of a tool-bridge list, the bound of one collection
// of an agent's task context, and the validation results of workflows, agents and roles.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/api.hpp"
#include "json/fields.hpp"

namespace tessellar::records {

namespace detail {
// Paging arithmetic saturates instead of overflowing, so absurd page numbers give an empty page.
std::int64_t saturating_mul(std::int64_t a, std::int64_t b);
std::int64_t saturating_add(std::int64_t a, std::int64_t b);
}  // namespace detail

// One page of a tool-bridge list. Users instantiate it with TESSELLAR_JSON_RECORD(ToolPagedResult<Item>).
template <class Item>
struct ToolPagedResult {
  std::vector<Item> items;
  std::int64_t total_count = 0;
  std::int64_t page = 0;
  std::int64_t page_size = 0;
  std::int64_t returned_count = 0;
  bool has_more = false;
  std::optional<std::int64_t> next_page;

  friend bool operator==(const ToolPagedResult&, const ToolPagedResult&) = default;

  static constexpr std::string_view json_name = "ToolPagedResult";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("items", &ToolPagedResult::items),
        json::field("totalCount", &ToolPagedResult::total_count),
        json::field("page", &ToolPagedResult::page),
        json::field("pageSize", &ToolPagedResult::page_size),
        json::field("returnedCount", &ToolPagedResult::returned_count),
        json::field("hasMore", &ToolPagedResult::has_more),
        json::field("nextPage", &ToolPagedResult::next_page),
    };
  }
};

// Cuts page `page` (from 1) of `page_size` items out of the full list. With `count_only` no item is
// taken and only the counts and `hasMore` describe the page.
template <class Item>
ToolPagedResult<Item> make_tool_paged_result(std::vector<Item> all, std::int64_t page, std::int64_t page_size,
                                             bool count_only) {
  ToolPagedResult<Item> result;
  result.total_count = static_cast<std::int64_t>(all.size());
  result.page = page;
  result.page_size = page_size;
  if (count_only) {
    result.has_more = detail::saturating_mul(page, page_size) < result.total_count;
  } else {
    const std::int64_t skipped = detail::saturating_mul(page - 1, page_size);
    // A non-positive skip or size (never sent by the bridge) takes from the start / takes nothing.
    const std::int64_t start = std::min(std::max<std::int64_t>(skipped, 0), result.total_count);
    const std::int64_t taken = std::min(std::max<std::int64_t>(page_size, 0), result.total_count - start);
    result.items.reserve(static_cast<std::size_t>(taken));
    for (std::int64_t i = start; i < start + taken; ++i) {
      result.items.push_back(std::move(all[static_cast<std::size_t>(i)]));
    }
    result.returned_count = taken;
    result.has_more = detail::saturating_add(skipped, taken) < result.total_count;
  }
  if (result.has_more) result.next_page = detail::saturating_add(page, 1);
  return result;
}

// How much of one collection an agent's task context includes.
struct BoundedCollectionInfo {
  std::int64_t total_count = 0;
  std::int64_t included_count = 0;
  std::int64_t omitted_count = 0;
  bool truncated = false;

  friend bool operator==(const BoundedCollectionInfo&, const BoundedCollectionInfo&) = default;

  static constexpr std::string_view json_name = "BoundedCollectionInfo";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("totalCount", &BoundedCollectionInfo::total_count),
        json::field("includedCount", &BoundedCollectionInfo::included_count),
        json::field("omittedCount", &BoundedCollectionInfo::omitted_count),
        json::field("truncated", &BoundedCollectionInfo::truncated),
    };
  }
};

BoundedCollectionInfo make_bounded_collection_info(std::int64_t total_count, std::int64_t limit);

// The workflow, agent and role validations share one error shape and one result shape; `Kind` only
// gives the record names and the prefix of the refusal text.
template <class Kind>
struct ValidationError {
  std::string code;
  std::string path;
  std::string message;

  friend bool operator==(const ValidationError&, const ValidationError&) = default;

  static constexpr std::string_view json_name = Kind::error_name;
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("code", &ValidationError::code),
        json::field("path", &ValidationError::path),
        json::field("message", &ValidationError::message),
    };
  }
};

template <class Kind>
struct ValidationResult {
  bool valid = true;
  std::vector<ValidationError<Kind>> errors;

  friend bool operator==(const ValidationResult&, const ValidationResult&) = default;

  static constexpr std::string_view json_name = Kind::result_name;
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("valid", &ValidationResult::valid),
        json::field("errors", &ValidationResult::errors),
    };
  }
};

struct WorkflowValidationKind {
  static constexpr std::string_view error_name = "WorkflowValidationError";
  static constexpr std::string_view result_name = "WorkflowValidationResult";
  static constexpr std::string_view failure_prefix = "Workflow validation failed: ";
};
struct AgentValidationKind {
  static constexpr std::string_view error_name = "AgentValidationError";
  static constexpr std::string_view result_name = "AgentValidationResult";
  static constexpr std::string_view failure_prefix = "Agent validation failed: ";
};
struct RoleValidationKind {
  static constexpr std::string_view error_name = "RoleValidationError";
  static constexpr std::string_view result_name = "RoleValidationResult";
  static constexpr std::string_view failure_prefix = "Role validation failed: ";
};

using WorkflowValidationError = ValidationError<WorkflowValidationKind>;
using WorkflowValidationResult = ValidationResult<WorkflowValidationKind>;
using AgentValidationError = ValidationError<AgentValidationKind>;
using AgentValidationResult = ValidationResult<AgentValidationKind>;
using RoleValidationError = ValidationError<RoleValidationKind>;
using RoleValidationResult = ValidationResult<RoleValidationKind>;

template <class Kind>
ValidationResult<Kind> make_validation_result(std::vector<ValidationError<Kind>> errors) {
  ValidationResult<Kind> result;
  result.valid = errors.empty();
  result.errors = std::move(errors);
  return result;
}

namespace detail {
struct ValidationErrorText {
  std::string_view path;
  std::string_view message;
};
std::string validation_failure_text(std::string_view prefix, const std::vector<ValidationErrorText>& errors);
}  // namespace detail

// "Workflow validation failed: lanes[0].key: Lane key is required.; name: ..." (prefix by kind).
template <class Kind>
std::string validation_failure_text(const std::vector<ValidationError<Kind>>& errors) {
  std::vector<detail::ValidationErrorText> parts;
  parts.reserve(errors.size());
  for (const auto& error : errors) parts.push_back({error.path, error.message});
  return detail::validation_failure_text(Kind::failure_prefix, parts);
}

}  // namespace tessellar::records

TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::BoundedCollectionInfo);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::WorkflowValidationError);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::WorkflowValidationResult);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::AgentValidationError);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::AgentValidationResult);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::RoleValidationError);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::RoleValidationResult);
