/*
 * Checks how RemindMeInput is read, first with the generic cases on one filled sample, then with a
 * table of payloads and their exact outcomes. The table uses the value entrance alone, so its
 * messages carry no line or column and are compared whole.
 */
#include "json/tree_text.hpp"
#include "records/reminders.hpp"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "json/api.hpp"
#include "unit/records/record_cases.hpp"

namespace {

using namespace tessellar;
using records::RemindMeInput;

TEST(ReminderRecords, GenericCases) {
  tessellar::testing::check_generic_cases(RemindMeInput{"check", 30, 5});
}

TEST(ReminderRecords, RemindMePayloads) {
  // A filled `read` is the record expected back; nullopt means the payload must be refused with
  // exactly `error`.
  struct Case {
    std::string_view payload;
    std::optional<RemindMeInput> read;
    std::string_view error;
  };
  // Unknown keys are ignored and a negative delay reads, so range is not checked at this stage.
  // 60.0 is refused although it is whole, because it parses as a floating point number.
  // 9223372036854775808 is one more than the largest i64.
  const Case cases[] = {
      {R"({"message":"check the build","delayMinutes":5})", RemindMeInput{"check the build", std::nullopt, 5}, ""},
      {R"({"message":"x"})", RemindMeInput{"x", std::nullopt, std::nullopt}, ""},
      {R"({"message":"","delaySeconds":-30,"extra":1})", RemindMeInput{"", -30, std::nullopt}, ""},
      {R"(["x",null,2])", RemindMeInput{"x", std::nullopt, 2}, ""},
      {R"(["x"])", RemindMeInput{"x", std::nullopt, std::nullopt}, ""},
      {R"({"message":"x","delaySeconds":30.5})", std::nullopt, "invalid type: floating point `30.5`, expected i64"},
      {R"({"message":"x","delaySeconds":60.0})", std::nullopt, "invalid type: floating point `60.0`, expected i64"},
      {R"({"message":"x","delaySeconds":"30"})", std::nullopt, R"(invalid type: string "30", expected i64)"},
      {R"({"message":"x","delayMinutes":9223372036854775808})", std::nullopt,
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"message":null})", std::nullopt, "invalid type: null, expected a string"},
      {R"({"delaySeconds":1})", std::nullopt, "missing field `message`"},
      {"[]", std::nullopt, "invalid length 0, expected struct RemindMeInput with 3 elements"},
      {R"(["x",1,2,3])", std::nullopt, "invalid length 4, expected fewer elements in array"},
      {R"("x")", std::nullopt, R"(invalid type: string "x", expected struct RemindMeInput)"},
  };
  for (const auto& c : cases) {
    // Adds the payload to each failure below, as all rows share the same assertion lines.
    SCOPED_TRACE(c.payload);
    auto read = json::read_payload<RemindMeInput>(json::parse_tree(c.payload));
    if (c.read) {
      ASSERT_TRUE(read) << read.error().message;
      EXPECT_EQ(*read, *c.read);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().message, c.error);
    }
  }
}

}  // namespace
