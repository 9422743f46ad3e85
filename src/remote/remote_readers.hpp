#pragma once
// How a route reads its query string and its JSON body before its handler runs. A query that does not fit is
// answered 400 in plain text; a body by the kind of its fault (415, 413, 400, 422). Both are answered before, and
// whatever, the request's device token.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/failure.hpp"
#include "json/api.hpp"
#include "remote/remote_api.hpp"

namespace tessellar::remote {

// ---- query records ---------------------------------------------------------------------------------------------

template <class R, class M>
struct QueryField {
  std::string_view name;
  M R::*member;
};
template <class R, class M>
constexpr QueryField<R, M> query_field(std::string_view name, M R::*member) {
  return {name, member};
}

struct LimitQuery {
  std::optional<std::uint64_t> limit;
  static constexpr auto query_fields() { return std::tuple{query_field("limit", &LimitQuery::limit)}; }
};
struct InboxListQuery {
  std::optional<std::string> project_id;
  std::optional<bool> include_archived;
  static constexpr auto query_fields() {
    return std::tuple{query_field("projectId", &InboxListQuery::project_id),
                      query_field("includeArchived", &InboxListQuery::include_archived)};
  }
};
struct LaneScopedQuery {
  std::optional<std::string> lane_id;
  static constexpr auto query_fields() { return std::tuple{query_field("laneId", &LaneScopedQuery::lane_id)}; }
};
struct CatalogListQuery {
  std::optional<bool> include_archived;
  std::optional<std::string> project_id;
  static constexpr auto query_fields() {
    return std::tuple{query_field("includeArchived", &CatalogListQuery::include_archived),
                      query_field("projectId", &CatalogListQuery::project_id)};
  }
};
struct FileContentQuery {
  std::string path;
  static constexpr auto query_fields() { return std::tuple{query_field("path", &FileContentQuery::path)}; }
};
struct ProjectSlugQuery {
  std::optional<std::string> project_slug;
  static constexpr auto query_fields() {
    return std::tuple{query_field("projectSlug", &ProjectSlugQuery::project_slug)};
  }
};
struct SessionListQuery {
  std::optional<std::string> project_id;
  static constexpr auto query_fields() { return std::tuple{query_field("projectId", &SessionListQuery::project_id)}; }
};
struct ProjectScopedQuery {
  std::optional<std::string> project_id;
  static constexpr auto query_fields() { return std::tuple{query_field("projectId", &ProjectScopedQuery::project_id)}; }
};
struct ProjectSecretQuery {
  std::optional<std::string> project_slug;
  std::optional<std::string> secret_key;
  static constexpr auto query_fields() {
    return std::tuple{query_field("projectSlug", &ProjectSecretQuery::project_slug),
                      query_field("secretKey", &ProjectSecretQuery::secret_key)};
  }
};
struct WorkerOverlayQuery {
  std::optional<std::string> project_slug;
  std::string worker_type;
  std::string worker_slug;
  static constexpr auto query_fields() {
    return std::tuple{query_field("projectSlug", &WorkerOverlayQuery::project_slug),
                      query_field("workerType", &WorkerOverlayQuery::worker_type),
                      query_field("workerSlug", &WorkerOverlayQuery::worker_slug)};
  }
};
struct TaskListQueryParams {
  std::optional<std::string> project_id;
  std::optional<bool> include_archived;
  std::optional<std::string> tags;
  std::optional<std::string> tag_match;
  std::optional<std::string> sort_by;
  std::optional<std::string> sort_direction;
  static constexpr auto query_fields() {
    return std::tuple{query_field("projectId", &TaskListQueryParams::project_id),
                      query_field("includeArchived", &TaskListQueryParams::include_archived),
                      query_field("tags", &TaskListQueryParams::tags),
                      query_field("tagMatch", &TaskListQueryParams::tag_match),
                      query_field("sortBy", &TaskListQueryParams::sort_by),
                      query_field("sortDirection", &TaskListQueryParams::sort_direction)};
  }
};
struct IncludeArchivedQuery {
  std::optional<bool> include_archived;
  static constexpr auto query_fields() {
    return std::tuple{query_field("includeArchived", &IncludeArchivedQuery::include_archived)};
  }
};
struct CommentFileMentionQuery {
  std::string query;
  std::optional<std::uint64_t> limit;
  static constexpr auto query_fields() {
    return std::tuple{query_field("query", &CommentFileMentionQuery::query),
                      query_field("limit", &CommentFileMentionQuery::limit)};
  }
};

// The query string split into decoded pairs, as form data is: "+" is a space, percent escapes are bytes, invalid
// UTF-8 becomes U+FFFD.
std::vector<std::pair<std::string, std::string>> decode_form_pairs(std::string_view query);

namespace detail {
// The value read by its type; the error is the description.
core::Outcome<void> read_query_value(std::string_view text, std::string& out);
core::Outcome<void> read_query_value(std::string_view text, std::optional<std::string>& out);
core::Outcome<void> read_query_value(std::string_view text, std::optional<bool>& out);
core::Outcome<void> read_query_value(std::string_view text, std::optional<std::uint64_t>& out);
RemoteAnswer query_rejection(std::string_view description);
}  // namespace detail

// The record, or the 400 answer "Failed to deserialize query string: ...".
template <class Q>
std::expected<Q, RemoteAnswer> read_query(std::string_view raw) {
  Q record{};
  constexpr auto fields = Q::query_fields();
  constexpr std::size_t count = std::tuple_size_v<decltype(fields)>;
  bool seen[count] = {};
  std::optional<std::string> fault;
  for (const auto& [name, value] : decode_form_pairs(raw)) {
    std::size_t index = 0;
    std::apply(
        [&](const auto&... field) {
          (
              [&] {
                const std::size_t at = index++;
                if (fault || field.name != name) return;
                if (seen[at]) {
                  fault = fmt::format("duplicate field `{}`", field.name);
                  return;
                }
                seen[at] = true;
                if (auto read = detail::read_query_value(value, record.*(field.member)); !read)
                  fault = read.error().text;
              }(),
              ...);
        },
        fields);
    if (fault) return std::unexpected(detail::query_rejection(*fault));
  }
  std::size_t index = 0;
  std::apply(
      [&](const auto&... field) {
        (
            [&] {
              const std::size_t at = index++;
              using Member = std::remove_cvref_t<decltype(record.*(field.member))>;
              if (!fault && !seen[at] && std::is_same_v<Member, std::string>)
                fault = fmt::format("missing field `{}`", field.name);
            }(),
            ...);
      },
      fields);
  if (fault) return std::unexpected(detail::query_rejection(*fault));
  return record;
}

// ---- JSON bodies -----------------------------------------------------------------------------------------------

inline constexpr std::size_t json_body_limit = 2 * 1024 * 1024;

// Whether the request's first Content-Type is application/json or application/*+json (parameters ignored).
bool has_json_content_type(const RemoteRequest& request);

namespace detail {
RemoteAnswer body_rejection(const json::ReadError& error);
RemoteAnswer content_type_rejection();
}  // namespace detail

// The record, or the plain-text rejection.
template <class B>
std::expected<B, RemoteAnswer> read_json_body(const RemoteRequest& request) {
  if (!has_json_content_type(request)) return std::unexpected(detail::content_type_rejection());
  auto read = json::read_body<B>(request.body);
  if (!read) return std::unexpected(detail::body_rejection(read.error()));
  return std::move(*read);
}

// For a route whose body is optional: any fault means that no body was given.
template <class B>
std::optional<B> read_optional_json_body(const RemoteRequest& request) {
  auto read = read_json_body<B>(request);
  if (!read) return std::nullopt;
  return std::move(*read);
}

}  // namespace tessellar::remote
