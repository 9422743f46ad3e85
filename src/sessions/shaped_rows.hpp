#pragma once
// Every row of one query, each read strictly through a row shape; the three messages (each with one "{}" for the
// error) name preparing, starting and reading, as core::sql::for_rows takes them.
#include <string_view>
#include <vector>

#include "core/failure.hpp"
#include "core/sql.hpp"
#include "records/row_columns.hpp"

namespace tessellar::sessions {

template <class Row, class... C>
core::Outcome<std::vector<Row>> read_shaped_rows(const core::sqlite::Connection& db, const json::FieldList<C...>& shape,
                                                 std::string_view query, std::string_view prepare_message,
                                                 std::string_view query_message, std::string_view read_message) {
  std::vector<Row> rows;
  TESSELLAR_TRY(core::sql::for_rows(db, query, prepare_message, query_message, read_message,
                                    [&](const core::sqlite::Statement& s) -> core::Outcome<void> {
                                      Row row;
                                      TESSELLAR_TRY(records::read_checked_columns(s, shape, row));
                                      rows.push_back(std::move(row));
                                      return {};
                                    }));
  return rows;
}

}  // namespace tessellar::sessions
