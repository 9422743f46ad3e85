/*
 * Checks the readers that keep the readable records of a document and list the others with a
 * position. A broken element is skipped, while a broken array document fails as a whole.
 */
#include "records/tolerant.hpp"

#include <gtest/gtest.h>

#include <string>

#include "json/api.hpp"
#include "json/record.hpp"
#include "records/pi.hpp"

namespace tessellar::records {
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// SkippedElement.
void PrintTo(const SkippedElement& skipped, std::ostream* os) {
  *os << skipped.index << ": " << skipped.message;
}
}  // namespace tessellar::records

namespace {

using namespace tessellar;
using records::HarnessUsageSource;

TEST(TolerantRecords, ArraySkipsUnreadableElementsWithTheirPositionInTheDocument) {
  const std::string text =
      "[\n"
      "  {\"adapter\":\"a\",\"scopeKey\":\"k\"},\n"
      "  {\"adapter\":\"b\"},\n"
      "  [\"c\", 5],\n"
      "  {\"adapter\":\"d\",\"scopeKey\":\"k\",\"adapter\":\"e\"},\n"
      "  [\"f\",\"k\"]\n"
      "]\n";
  auto read = records::read_json_array_tolerant<HarnessUsageSource>(text);
  ASSERT_TRUE(read) << read.error().message;
  ASSERT_EQ(read->items.size(), 2u);
  EXPECT_EQ(read->items[0], (HarnessUsageSource{"a", "k"}));
  EXPECT_EQ(read->items[1], (HarnessUsageSource{"f", "k"}));
  const std::vector<records::SkippedElement> skipped = {
      {1, "missing field `scopeKey` at line 3 column 17"},
      {2, "invalid type: integer `5`, expected a string at line 4 column 9"},
      {3, "duplicate field `adapter` at line 5 column 41"},
  };
  EXPECT_EQ(read->skipped, skipped);
}

TEST(TolerantRecords, ArrayDocumentThatIsNotAnArrayFailsAsAWhole) {
  // The same error as the strict read of the list gives.
  for (std::string_view text : {"", "{}", "[{\"adapter\":\"a\",]", "[] x", "[", "null"}) {
    auto read = records::read_json_array_tolerant<HarnessUsageSource>(text);
    ASSERT_FALSE(read) << text;
    auto strict = json::read_text<std::vector<HarnessUsageSource>>(text);
    ASSERT_FALSE(strict) << text;
    EXPECT_EQ(read.error().message, strict.error().message) << text;
  }
  // The number 1 alone would merely be skipped as an element; the missing comma makes the document
  // itself unreadable.
  auto unseparated = records::read_json_array_tolerant<HarnessUsageSource>("[1 2]");
  ASSERT_FALSE(unseparated);
  EXPECT_EQ(unseparated.error().message, "expected `,` or `]` at line 1 column 4");
}

TEST(TolerantRecords, JsonLinesNumberEveryLineAndPassOverBlankOnes) {
  const std::string text = "\n{\"adapter\":\"a\",\"scopeKey\":\"k\"}\r\n \t\n  {\"adapter\":1}\n[\"b\",\"k\"]";
  const auto read = records::read_json_lines_tolerant<HarnessUsageSource>(text);
  ASSERT_EQ(read.items.size(), 2u);
  EXPECT_EQ(read.items[1], (HarnessUsageSource{"b", "k"}));
  ASSERT_EQ(read.skipped.size(), 1u);
  // Here the index is the line number counted from one, blank lines included, unlike the array's
  // zero-based index.
  EXPECT_EQ(read.skipped[0].index, 4u);
  EXPECT_EQ(read.skipped[0].message, "invalid type: integer `1`, expected a string at line 4 column 14");
}

TEST(TolerantRecords, RelocateLeavesMessagesWithoutAPositionAlone) {
  EXPECT_EQ(records::detail::relocate_error("missing field `x`", "ab\ncd", 4), "missing field `x`");
  EXPECT_EQ(records::detail::relocate_error("bad at line 2 column 3", "ab\ncd", 4), "bad at line 3 column 3");
  EXPECT_EQ(records::detail::relocate_error("bad at line 1 column 1", "ab\ncd", 4), "bad at line 2 column 2");
}

}  // namespace
