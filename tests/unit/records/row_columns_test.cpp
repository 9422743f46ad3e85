/*
 * Runs one compile-time column list against an in-memory SQLite table. The list supplies both the
 * SELECT text and the mapping from result columns to members, so the two share one order. Each
 * test inserts a single row, steps a statement onto it and reads it with a lenient and a strict
 * reader.
 */
#include "records/row_columns.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/sqlite.hpp"

namespace {

using namespace tessellar;

struct Row {
  std::string id;
  std::optional<std::string> note;
  bool on = false;
  std::uint64_t count = 0;
  std::optional<std::int64_t> limit;
  std::vector<std::string> parts;
};

// Empty parts are kept: "a,b" gives a and b, "a," gives a and an empty string, and empty text
// gives one empty string, because the loop also runs when `at` equals the size. The min turns npos
// into the end of the text.
std::vector<std::string> split_parts(std::string text) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at <= text.size();) {
    const auto end = std::min(text.find(',', at), text.size());
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// An entry's place here is its column index in the result. `r.kind` fills no member but still
// takes index 2, so the entries after it stay aligned.
constexpr json::FieldList row_shape{
    records::column("r.id", &Row::id),
    records::column("r.note", &Row::note),
    records::own("r.kind"),
    records::column("r.on_flag", &Row::on),
    records::column("COUNT(*) AS n", &Row::count),
    records::column("r.max_limit", &Row::limit),
    records::column<std::string>("r.parts", &Row::parts, split_parts),
};

static_assert(records::column_at(row_shape, "r.kind") == 2);
static_assert(records::select_list<row_shape> ==
              "r.id, r.note, r.kind, r.on_flag, COUNT(*) AS n, r.max_limit, r.parts");

class RowColumnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = core::sqlite::Connection::open(":memory:", core::sqlite::open_read_write | core::sqlite::open_create);
    ASSERT_TRUE(opened) << opened.error().text;
    db_ = std::move(*opened);
    ASSERT_TRUE(
        db_.execute("CREATE TABLE r (id TEXT, note TEXT, kind TEXT, on_flag INTEGER, max_limit INTEGER, "
                    "parts TEXT)"));
  }

  // The one row the table holds, read through the shape's own SELECT list.
  core::sqlite::Statement select_row() {
    // Grouping by id makes COUNT(*) count the rows of each id. An empty table yields no group and
    // so no row, which is why tests insert before calling this.
    auto statement =
        db_.prepare(std::string("SELECT ") + std::string(records::select_list<row_shape>) + " FROM r GROUP BY r.id");
    EXPECT_TRUE(statement) << statement.error().text;
    // Columns can be read only while the statement stands on a row, so it is stepped before it is
    // handed over.
    auto stepped = statement->step();
    EXPECT_TRUE(stepped && *stepped);
    return std::move(*statement);
  }

  core::sqlite::Connection db_;
};

TEST_F(RowColumnsTest, MembersAreReadByTheirTypeInListOrder) {
  // The flag is stored as 2 to show that a nonzero integer other than 1 also reads as true.
  ASSERT_TRUE(db_.execute("INSERT INTO r VALUES ('r-1', NULL, 'plain', 2, 7, 'a,b')"));
  auto statement = select_row();
  Row lenient;
  records::read_columns(statement, row_shape, lenient);
  Row strict;
  ASSERT_TRUE(records::read_checked_columns(statement, row_shape, strict));
  for (const Row* read : {&lenient, &strict}) {
    EXPECT_EQ(read->id, "r-1");
    EXPECT_EQ(read->note, std::nullopt);
    EXPECT_TRUE(read->on);
    EXPECT_EQ(read->count, 1u);
    EXPECT_EQ(read->limit, 7);
    EXPECT_EQ(read->parts, (std::vector<std::string>{"a", "b"}));
  }
  // A column without a member is fetched by its index, looked up from the same list.
  EXPECT_EQ(statement.column_text(records::column_at(row_shape, "r.kind")), "plain");
}

TEST_F(RowColumnsTest, OnlyTheStrictReadRefusesAValueOfAnotherClass) {
  ASSERT_TRUE(db_.execute("INSERT INTO r VALUES (NULL, 'n', 'plain', NULL, NULL, '')"));
  auto statement = select_row();
  Row lenient;
  // The lenient read turns the NULL id into an empty string and the NULL flag into false, without
  // reporting either.
  records::read_columns(statement, row_shape, lenient);
  EXPECT_EQ(lenient.id, "");
  EXPECT_EQ(lenient.note, "n");
  EXPECT_FALSE(lenient.on);
  Row strict;
  auto refused = records::read_checked_columns(statement, row_shape, strict);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "Invalid column type Null at index: 0, name: id");
  EXPECT_EQ(strict.note, std::nullopt);  // the read stops at the first refusal
}

}  // namespace
