#pragma once
// A row shape: the SELECT columns of a record's rows, each beside the member it fills, in one list. The SELECT text
// and the reads both come from it, so a column added to the list cannot shift the reads after it.
//
//   constexpr json::FieldList dependency_row{
//       records::column("id", &TaskDependency::id),
//       records::column("created_at", &TaskDependency::created_at),
//   };
//   db.prepare(fmt::format("SELECT {} FROM task_dependencies ...", records::select_list<dependency_row>));
//   records::read_columns(statement, dependency_row, dependency);
//
// A member is read by its type: text, optional text, a whole number (a bool is a non-zero one), an optional whole
// number. A column the caller converts itself is `own(sql)`, found with `column_at`. The row is any statement with
// the column reads of core/sqlite.hpp, which this folder sits below.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "json/fields.hpp"

namespace tessellar::records {

template <class Record, class Member>
struct Column {
  std::string_view sql;
  Member Record::*member;
};

// A column whose text or number goes through `convert` into its member.
template <class Record, class Member, class Source>
struct ConvertedColumn {
  std::string_view sql;
  Member Record::*member;
  Member (*convert)(Source);
};

// A column the caller reads itself.
struct OwnColumn {
  std::string_view sql;
};

template <class Record, class Member>
constexpr Column<Record, Member> column(std::string_view sql, Member Record::*member) {
  return {sql, member};
}

template <class Source, class Record, class Member>
constexpr ConvertedColumn<Record, Member, Source> column(std::string_view sql, Member Record::*member,
                                                         std::type_identity_t<Member (*)(Source)> convert) {
  return {sql, member, convert};
}

constexpr OwnColumn own(std::string_view sql) {
  return {sql};
}

namespace row_detail {

template <const auto& Columns>
struct SelectText {
  static constexpr std::size_t size = [] {
    std::size_t n = 0;
    json::apply([&](const auto&... c) { ((n += c.sql.size()), ...); }, Columns);
    return n + 2 * (Columns.size - 1);
  }();
  static constexpr std::array<char, size> text = [] {
    std::array<char, size> out{};
    std::size_t at = 0;
    auto put = [&](std::string_view part) {
      for (char ch : part) out[at++] = ch;
    };
    json::apply([&](const auto&... c) { ((put(at == 0 ? "" : ", "), put(c.sql)), ...); }, Columns);
    return out;
  }();
};

}  // namespace row_detail

// The SQL of the columns, joined with ", ", made when compiling.
template <const auto& Columns>
inline constexpr std::string_view select_list{row_detail::SelectText<Columns>::text.data(),
                                              row_detail::SelectText<Columns>::size};

// The place of the column whose SQL is `sql`; a name not in the list does not compile.
template <class... C>
consteval int column_at(const json::FieldList<C...>& columns, std::string_view sql) {
  int found = -1;
  int index = 0;
  json::apply([&](const auto&... c) { ((found = found < 0 && c.sql == sql ? index : found, ++index), ...); }, columns);
  if (found < 0) throw "no such column in the row shape";
  return found;
}

namespace row_detail {

// The failure of the row's strict reads, whatever the row's layer makes of it.
template <class Row>
using Error = typename decltype(std::declval<const Row&>().get_text(0))::error_type;

// SQLite's own conversions: NULL reads as 0 or the empty text.
template <class Value, class Row>
Value lenient(const Row& row, int at) {
  if constexpr (std::is_same_v<Value, std::string>) {
    return row.column_text(at);
  } else if constexpr (std::is_same_v<Value, std::optional<std::string>>) {
    return row.column_optional_text(at);
  } else if constexpr (std::is_same_v<Value, bool>) {
    return row.column_int64(at) != 0;
  } else if constexpr (std::is_integral_v<Value>) {
    return static_cast<Value>(row.column_int64(at));
  } else {
    static_assert(std::is_same_v<Value, std::optional<std::int64_t>>,
                  "a column member is text, a whole number or an optional one");
    return row.column_optional_int64(at);
  }
}

// A value of another storage class (NULL included, unless optional) is the database's error.
template <class Value, class Row>
std::expected<Value, Error<Row>> strict(const Row& row, int at) {
  if constexpr (std::is_same_v<Value, std::string>) {
    return row.get_text(at);
  } else if constexpr (std::is_same_v<Value, std::optional<std::string>>) {
    return row.get_optional_text(at);
  } else if constexpr (std::is_integral_v<Value>) {
    auto value = row.get_int64(at);
    if (!value) return std::unexpected(std::move(value.error()));
    if constexpr (std::is_same_v<Value, bool>)
      return *value != 0;
    else
      return static_cast<Value>(*value);
  } else {
    static_assert(std::is_same_v<Value, std::optional<std::int64_t>>,
                  "a column member is text, a whole number or an optional one");
    return row.get_optional_int64(at);
  }
}

template <class Row, class Target, class R, class M>
void read_lenient(const Row& row, int at, const Column<R, M>& c, Target& target) {
  target.*c.member = lenient<M>(row, at);
}
template <class Row, class Target, class R, class M, class S>
void read_lenient(const Row& row, int at, const ConvertedColumn<R, M, S>& c, Target& target) {
  target.*c.member = c.convert(lenient<std::remove_cvref_t<S>>(row, at));
}
template <class Row, class Target>
void read_lenient(const Row&, int, const OwnColumn&, Target&) {}

template <class Row, class Target, class R, class M>
std::expected<void, Error<Row>> read_strict(const Row& row, int at, const Column<R, M>& c, Target& target) {
  auto value = strict<M>(row, at);
  if (!value) return std::unexpected(std::move(value.error()));
  target.*c.member = std::move(*value);
  return {};
}
template <class Row, class Target, class R, class M, class S>
std::expected<void, Error<Row>> read_strict(const Row& row, int at, const ConvertedColumn<R, M, S>& c, Target& target) {
  auto value = strict<std::remove_cvref_t<S>>(row, at);
  if (!value) return std::unexpected(std::move(value.error()));
  target.*c.member = c.convert(std::move(*value));
  return {};
}
template <class Row, class Target>
std::expected<void, Error<Row>> read_strict(const Row&, int, const OwnColumn&, Target&) {
  return {};
}

}  // namespace row_detail

// Fills the members of `target` from the row, column by column, with SQLite's lenient conversions.
template <class Row, class Target, class... C>
void read_columns(const Row& row, const json::FieldList<C...>& columns, Target& target) {
  json::apply(
      [&](const auto&... c) {
        int at = 0;
        (row_detail::read_lenient(row, at++, c, target), ...);
      },
      columns);
}

// As read_columns, but the first value of another storage class stops the read with the database's error.
template <class Row, class Target, class... C>
std::expected<void, row_detail::Error<Row>> read_checked_columns(const Row& row, const json::FieldList<C...>& columns,
                                                                 Target& target) {
  std::expected<void, row_detail::Error<Row>> done;
  json::apply(
      [&](const auto&... c) {
        int at = 0;
        ((done = done ? row_detail::read_strict(row, at, c, target) : done, ++at), ...);
      },
      columns);
  return done;
}

}  // namespace tessellar::records
