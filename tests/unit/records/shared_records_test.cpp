/*
 * Checks the small building blocks that other records share: cutting a list into pages, describing
 * a capped collection, and collecting validation errors into a result or a single line of text.
 * The tests call the make functions with plain numbers or error lists and compare the derived
 * fields. A two-field item local to the tests fills the pages, and its JSON shows the difference
 * between the sorted in-memory value and text in declared order.
 */
#include "records/shared.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/api.hpp"
#include "json/record.hpp"

namespace paging_test {
// An item whose keys are declared out of byte order, to see the sorting of in-memory values.
struct Item {
  // Holds the item's place in the full list, which lets the paging test tell exactly which items a
  // page contains.
  std::int64_t zeta = 0;
  std::string alpha;

  static constexpr std::string_view json_name = "Item";
  // The order of this list, not of the alphabet, is the order in which text is written: zeta comes
  // before alpha.
  static constexpr auto json_fields() {
    return tessellar::json::FieldList{tessellar::json::field("zeta", &Item::zeta),
                                      tessellar::json::field("alpha", &Item::alpha)};
  }
};
}  // namespace paging_test

TESSELLAR_JSON_RECORD(paging_test::Item);
TESSELLAR_JSON_RECORD(tessellar::records::ToolPagedResult<paging_test::Item>);

namespace {

using namespace tessellar;
using paging_test::Item;

// The items are numbered from 0. A count of zero gives an empty list.
std::vector<Item> items(std::int64_t count) {
  std::vector<Item> out;
  for (std::int64_t i = 0; i < count; ++i) out.push_back({i, "item"});
  return out;
}

TEST(ToolPagedResult, CutsPagesWithSaturatingArithmetic) {
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::int64_t total, page, page_size;
    bool count_only;
    std::vector<std::int64_t> expected_items;
    bool has_more;
    std::optional<std::int64_t> next_page;
  };
  // A page starts at (page - 1) * size and more follow while page * size is below the total. For
  // 25 items in tens, page 3 starts at 20 and holds five, and 30 is not below 25, so there is no
  // next page. For 20 items, page 2 ends exactly at the total and is also the last. With the
  // largest page number both products would overflow, and the result must be that of a page past
  // the end.
  const Case cases[] = {
      {25, 1, 10, false, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, true, 2},
      {25, 3, 10, false, {20, 21, 22, 23, 24}, false, std::nullopt},
      {20, 2, 10, false, {10, 11, 12, 13, 14, 15, 16, 17, 18, 19}, false, std::nullopt},
      {25, 4, 10, false, {}, false, std::nullopt},  // past the end
      {0, 1, 10, false, {}, false, std::nullopt},
      {25, max, 10, false, {}, false, std::nullopt},  // (p - 1) * s would overflow
      {25, 2, 10, true, {}, true, 3},
      {25, 3, 10, true, {}, false, std::nullopt},
      {25, max, 10, true, {}, false, std::nullopt},  // p * s would overflow
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "total=" << c.total << " page=" << c.page << " count_only=" << c.count_only);
    const auto result = records::make_tool_paged_result(items(c.total), c.page, c.page_size, c.count_only);
    std::vector<std::int64_t> got;
    for (const auto& item : result.items) got.push_back(item.zeta);
    EXPECT_EQ(got, c.expected_items);
    // The returned count is the number of items actually carried, so it is 0 in a count-only
    // result even though the total, the page and the next page are still reported.
    EXPECT_EQ(result.returned_count, static_cast<std::int64_t>(c.expected_items.size()));
    EXPECT_EQ(result.total_count, c.total);
    EXPECT_EQ(result.page, c.page);
    EXPECT_EQ(result.page_size, c.page_size);
    EXPECT_EQ(result.has_more, c.has_more);
    EXPECT_EQ(result.next_page, c.next_page);
  }
}

TEST(ToolPagedResult, InMemoryValueSortsKeysAtEveryLevelAndTextKeepsDeclaredOrder) {
  // Page 1 of three items in twos holds the first two and points to page 2. The in-memory value
  // sorts the keys of the page and also those of the items inside it.
  const auto page = records::make_tool_paged_result(items(3), 1, 2, false);
  EXPECT_EQ(json::to_value(page).get().dump(),
            R"({"hasMore":true,"items":[{"alpha":"item","zeta":0},{"alpha":"item","zeta":1}],"nextPage":2,)"
            R"("page":1,"pageSize":2,"returnedCount":2,"totalCount":3})");
  // The last page holds the single item left over, numbered 2. Its missing next page is written as
  // null, not dropped.
  const auto last = records::make_tool_paged_result(items(3), 2, 2, false);
  EXPECT_EQ(json::to_text(last),
            R"({"items":[{"zeta":2,"alpha":"item"}],"totalCount":3,"page":2,"pageSize":2,"returnedCount":1,)"
            R"("hasMore":false,"nextPage":null})");
}

TEST(BoundedCollectionInfo, IncludesUpToTheLimit) {
  struct Case {
    std::int64_t total, limit, included, omitted;
    bool truncated;
  };
  // Included is the smaller of total and limit, omitted is the rest, and truncated holds only if
  // something was omitted. For 30 with a limit of 25 that is 25 and 5. A total equal to the limit
  // is not truncated.
  const Case cases[] = {{30, 25, 25, 5, true}, {3, 25, 3, 0, false}, {25, 25, 25, 0, false}, {0, 25, 0, 0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.total << "/" << c.limit);
    const auto info = records::make_bounded_collection_info(c.total, c.limit);
    EXPECT_EQ(info.total_count, c.total);
    EXPECT_EQ(info.included_count, c.included);
    EXPECT_EQ(info.omitted_count, c.omitted);
    EXPECT_EQ(info.truncated, c.truncated);
  }
  EXPECT_EQ(json::to_text(records::make_bounded_collection_info(30, 25)),
            R"({"totalCount":30,"includedCount":25,"omittedCount":5,"truncated":true})");
}

TEST(ValidationResult, ValidExactlyWhenNoErrors) {
  // The caller passes only errors, and valid is derived from the list being empty, so the two
  // cannot disagree in a result made this way.
  const auto ok = records::make_validation_result<records::WorkflowValidationKind>({});
  EXPECT_EQ(json::to_text(ok), R"({"valid":true,"errors":[]})");

  const auto bad = records::make_validation_result<records::AgentValidationKind>(
      {{"required", "name", "Agent name is required."}, {"invalid_reference", "roleId", "Role not found."}});
  EXPECT_EQ(json::to_text(bad),
            R"({"valid":false,"errors":[{"code":"required","path":"name","message":"Agent name is required."},)"
            R"({"code":"invalid_reference","path":"roleId","message":"Role not found."}]})");
}

TEST(ValidationResult, FailureTextJoinsPathAndMessageUnderEachKindsPrefix) {
  const std::vector<records::WorkflowValidationError> workflow = {{"required", "lanes[2].key", "Lane key is required."},
                                                                  {"duplicate", "lanes[3].key", "Lane key is taken."}};
  // Path and message are joined by a colon, and errors by a semicolon, in the order given. A
  // message keeps its own full stop, hence the ".;" between the two.
  EXPECT_EQ(records::validation_failure_text(workflow),
            "Workflow validation failed: lanes[2].key: Lane key is required.; lanes[3].key: Lane key is taken.");
  const std::vector<records::AgentValidationError> agent = {{"required", "name", "Name is required."}};
  EXPECT_EQ(records::validation_failure_text(agent), "Agent validation failed: name: Name is required.");
  const std::vector<records::RoleValidationError> role = {{"invalid", "slug", "Slug is invalid."}};
  EXPECT_EQ(records::validation_failure_text(role), "Role validation failed: slug: Slug is invalid.");
}

TEST(ValidationResult, EachKindReadsUnderItsOwnRecordName) {
  // A bare number cannot be read as a record, so the error has to name the expected one. That
  // exposes the record name belonging to the kind.
  const auto role = json::read_text<records::RoleValidationResult>("5");
  ASSERT_FALSE(role.has_value());
  EXPECT_NE(role.error().message.find("struct RoleValidationResult"), std::string::npos) << role.error().message;
  const auto error = json::read_text<records::WorkflowValidationError>(R"({"code":"required","path":"name"})");
  ASSERT_FALSE(error.has_value());
  // A missing field is known only once the object closes, so the column is that of the closing
  // brace, the 33rd character of the input.
  EXPECT_EQ(error.error().message, "missing field `message` at line 1 column 33");
}

}  // namespace
