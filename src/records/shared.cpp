/*
 * Supplies the non-template helpers behind the shared results: 64-bit arithmetic that stops at the
 * limits, the joined text of validation errors, and the counts of a shortened collection.
 */
#include "records/shared.hpp"

#include <limits>

#include "json/record.hpp"

namespace tessellar::records {

namespace detail {

std::int64_t saturating_mul(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) {
    // A zero factor cannot overflow, so differing signs mean the true product lies below the
    // minimum.
    return (a < 0) != (b < 0) ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  return out;
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) {
    // Only operands of equal sign can overflow, so the sign of `a` is enough.
    return a < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  return out;
}

// Without errors the result is the prefix alone.
std::string validation_failure_text(std::string_view prefix, const std::vector<ValidationErrorText>& errors) {
  std::string out(prefix);
  bool first = true;
  for (const auto& error : errors) {
    if (!first) out += "; ";
    first = false;
    out += error.path;
    out += ": ";
    out += error.message;
  }
  return out;
}

}  // namespace detail

BoundedCollectionInfo make_bounded_collection_info(std::int64_t total_count, std::int64_t limit) {
  BoundedCollectionInfo info;
  info.total_count = total_count;
  // With 12 items and a limit of 5, this gives 5 included, 7 omitted and truncated; with 3 items,
  // 3, 0 and not truncated.
  info.included_count = std::min(total_count, limit);
  info.omitted_count = std::max<std::int64_t>(total_count - info.included_count, 0);
  info.truncated = info.included_count < total_count;
  return info;
}

}  // namespace tessellar::records

TESSELLAR_JSON_RECORD(tessellar::records::BoundedCollectionInfo);
TESSELLAR_JSON_RECORD(tessellar::records::WorkflowValidationError);
TESSELLAR_JSON_RECORD(tessellar::records::WorkflowValidationResult);
TESSELLAR_JSON_RECORD(tessellar::records::AgentValidationError);
TESSELLAR_JSON_RECORD(tessellar::records::AgentValidationResult);
TESSELLAR_JSON_RECORD(tessellar::records::RoleValidationError);
TESSELLAR_JSON_RECORD(tessellar::records::RoleValidationResult);
