/*
 * Checks how the records for Pi setup, sign-in flows and model limits pass between C++ values and
 * JSON. Filled-in records go through the shared generic checks first; later tests pin the exact
 * text of absent parts, the wording of refusals, and the difference between strict and tolerant
 * list reading. One sample policy exists twice, as a value from a helper and as a text constant,
 * and several tests compare the two, so they have to change together. A small settings struct
 * declared here shows the tolerant list working as a field inside a larger document.
 */
#include "json/tree_text.hpp"
#include "records/pi.hpp"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "json/api.hpp"
#include "json/record.hpp"
#include "records/tolerant_list_codec.hpp"
#include "unit/records/record_cases.hpp"

namespace pi_test {
// The `models` object of the harness settings file, as the harness settings reader declares it.
struct StoredModels {
  // Elements that can't be read as a policy land in `skipped` with their index and message, the
  // others in `items`, so one bad entry doesn't cost the rest of the list.
  tessellar::records::TolerantList<tessellar::records::HarnessModelLimitPolicy> policies;

  static constexpr std::string_view json_name = "StoredHarnessModelsSettings";
  static constexpr auto json_fields() {
    // `defaulted` lets the key be left out, so `{}` reads as an empty list instead of failing with
    // a missing field. A key that is present must still hold a JSON array.
    return tessellar::json::FieldList{tessellar::json::defaulted("policies", &StoredModels::policies)};
  }
};
}  // namespace pi_test

TESSELLAR_JSON_RECORD(pi_test::StoredModels);

namespace {

using namespace tessellar;
using tessellar::testing::check_generic_cases;
using tessellar::testing::text_refusal;

// A backward search that starts at position 0 can match only there, so this tests the prefix
// without scanning the rest of the text. The tests use it to pin an error's wording while leaving
// its column number open.
bool pi_starts_with(const std::string& text, std::string_view prefix) {
  return text.rfind(prefix, 0) == 0;
}

// Has to stay equal, field by field, to kPolicyText below. The nullopt in the model reference is
// what appears there as `"api":null`.
records::HarnessModelLimitPolicy sample_policy() {
  return {{"zai", "glm-4.6", std::nullopt},
          {"zai_quota", "shared_supported_models"},
          {{"rolling_5h_percent", "percent", 80, "pause"}, {"weekly_percent", "percent", 95, "pause"}},
          "2026-05-10T08:15:30+00:00"};
}

// The compact form of sample_policy(), compared as a plain string: key order, the lack of spaces
// and the explicit null all count.
constexpr std::string_view kPolicyText =
    R"({"modelRef":{"provider":"zai","modelId":"glm-4.6","api":null},)"
    R"("usageSource":{"adapter":"zai_quota","scopeKey":"shared_supported_models"},)"
    R"("rules":[{"metricKey":"rolling_5h_percent","thresholdKind":"percent","thresholdValue":80,"action":"pause"},)"
    R"({"metricKey":"weekly_percent","thresholdKind":"percent","thresholdValue":95,"action":"pause"}],)"
    R"("updatedAt":"2026-05-10T08:15:30+00:00"})";

TEST(PiRecords, GenericCases) {
  check_generic_cases(records::HarnessModelRef{"openai", "gpt-5", "responses"});
  check_generic_cases(records::HarnessUsageSource{"unsupported", "openai:gpt-5"});
  check_generic_cases(records::HarnessModelLimitRule{"weekly_percent", "percent", -5, "pause"});
  check_generic_cases(sample_policy());
  check_generic_cases(records::HarnessModelLimitMetricValue{"weekly_percent", 42, "percent", "t0"});
  records::HarnessModelLimitState state;
  state.model_ref = {"zai", "glm-4.6", std::nullopt};
  state.usage_source = {"zai_quota", "shared_supported_models"};
  state.capped = true;
  state.reason = "Auto-paused";
  // The optional last part of the metric is left empty here, while the standalone metric above
  // fills it with "t0", so both forms go through the checks.
  state.metrics = {{"rolling_5h_percent", 81, "percent", std::nullopt}};
  check_generic_cases(state);
  // The inner braces build one-element lists. `state` is passed only now because its fields are
  // assigned one by one above.
  check_generic_cases(records::HarnessModelLimitsSnapshot{{sample_policy()}, {state}});

  records::PiOAuthFlowState flow;
  flow.provider_id = "anthropic";
  flow.provider_name = "Anthropic";
  flow.method_id = "browser_oauth";
  flow.method_kind = "browser";
  flow.status = "awaiting_input";
  // The step and the prompt are filled in on purpose; the next test covers the same flow with both
  // of them absent.
  flow.auth_step = records::PiOAuthAuthStep{"browser", "https://x", "Open", std::nullopt, std::nullopt};
  flow.prompt = records::PiOAuthPromptState{"manual_code", "Paste the code", std::nullopt, false};
  flow.started_at = "t0";
  check_generic_cases(flow);

  records::PiSetupState setup;
  setup.status = "invalid";
  setup.available_providers.push_back(
      {"anthropic",
       "Anthropic",
       {"api_key", "oauth"},
       true,
       true,
       3,
       true,
       std::vector<records::PiProviderAuthMethodSummary>{{"browser_oauth", "Browser sign-in", "browser", true}}});
  // Here the last three, source-related parts have values and the two before them are empty. The
  // issue built in the next test leaves all five empty.
  setup.issues.push_back({"package_sources_require_bun", "Bun is missing", std::nullopt, std::nullopt,
                          "legacy_settings_packages", "/h/.pi/agent/settings.json", std::vector<std::string>{"npm:x"}});
  setup.package_diagnostics.sources.push_back(
      {"runtime_settings_packages", "runtime_owned", "/a/settings.json", {"npm:y"}, false});
  check_generic_cases(setup);

  records::PiRuntimeDiagnostics diagnostics;
  diagnostics.runtime.source = "bundled";
  diagnostics.add_ons.blocked_extensions = {"npm:evil"};
  check_generic_cases(records::PiImportLegacyResult{{"auth.json"}, {"models.json (not found)"}, diagnostics});
  // These values are matched to members by position. Several neighbours are optional, so moving a
  // member in the record may still compile and quietly put a value in the wrong place.
  check_generic_cases(records::PiRuntimeHealth{"override", "development", "runtime_error", std::nullopt, std::nullopt,
                                               "/a", std::nullopt, std::nullopt, std::nullopt, "override_not_found",
                                               "Pi executable not found"});
  records::PiRuntimeSettings settings;
  settings.enable_bundled_subagents = true;
  settings.extra_extensions = {"/x/ext.ts"};
  settings.default_compaction_window = "off";
  check_generic_cases(settings);
  check_generic_cases(records::BundledSubagentsDetails{true, "0.3.1", "/p", "/p/e.ts", "/p/s", "/p/pr", "/a"});
}

TEST(PiRecords, AbsentPartsAreWrittenAsNull) {
  records::PiOAuthFlowState flow;
  flow.status = "running";
  const auto text = json::to_text(flow);
  // Searching for the quoted key together with `:null` fails both when the key is left out and
  // when it holds some other value.
  for (std::string_view key : {"authStep", "prompt", "finishedAt"}) {
    EXPECT_NE(text.find("\"" + std::string(key) + "\":null"), std::string::npos) << key << " in " << text;
  }
  // With no value for the sign-in methods the key is written as null, not as `[]`, so a reader can
  // tell "no list" from "an empty list".
  records::PiProviderSetupSummary provider{"acme-ai", "Acme Ai", {"api_key"}, false, false, 0, false, std::nullopt};
  EXPECT_EQ(json::to_text(provider),
            R"({"id":"acme-ai","name":"Acme Ai","authModes":["api_key"],"connected":false,"usingOauth":false,)"
            R"("modelCount":0,"usesCallbackServer":false,"oauthMethods":null})");
  records::PiSetupIssue issue{"no_available_models", "No models",  std::nullopt, std::nullopt,
                              std::nullopt,          std::nullopt, std::nullopt};
  EXPECT_EQ(json::to_text(issue),
            R"({"code":"no_available_models","message":"No models","providerId":null,"modelId":null,)"
            R"("sourceKind":null,"sourcePath":null,"sourceEntries":null})");
  // `capped` and `metrics` are never assigned, so the expected text also pins their defaults:
  // false, and an empty list written as `[]` where the unset times become null.
  records::HarnessModelLimitState never_polled;
  never_polled.model_ref = {"openai", "gpt-5", std::nullopt};
  never_polled.usage_source = {"unsupported", "openai:gpt-5"};
  never_polled.reason = "Usage polling is not supported for provider openai yet.";
  EXPECT_EQ(json::to_text(never_polled),
            R"({"modelRef":{"provider":"openai","modelId":"gpt-5","api":null},)"
            R"("usageSource":{"adapter":"unsupported","scopeKey":"openai:gpt-5"},"capped":false,)"
            R"("lastCheckedAt":null,"cappedAt":null,"clearedAt":null,"lastError":null,)"
            R"("reason":"Usage polling is not supported for provider openai yet.","metrics":[]})");
}

TEST(PiRecords, PolicyReadsFromStoredTextCompactOrIndented) {
  EXPECT_EQ(json::to_text(sample_policy()), kPolicyText);
  // The ordered tree keeps the keys in their original order, and dump(2) adds line breaks and
  // two-space indents. Only whitespace differs from kPolicyText, so the read must give the same
  // policy.
  const auto indented = json::parse_ordered_tree(kPolicyText).dump(2);
  auto read = json::read_text<records::HarnessModelLimitPolicy>(indented);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read, sample_policy());
}

TEST(PiRecords, ModelLimitReading) {
  using Policy = records::HarnessModelLimitPolicy;
  using Rule = records::HarnessModelLimitRule;
  // `rules` may be empty but has to be there, as the first case below shows. `updatedAt` and `api`
  // may be missing altogether, and a missing `api` comes back as an explicit null when written.
  auto no_rules = json::read_text<Policy>(R"({"modelRef":{"provider":"p","modelId":"m"},)"
                                          R"("usageSource":{"adapter":"a","scopeKey":"k"},"rules":[]})");
  ASSERT_TRUE(no_rules) << no_rules.error().message;
  EXPECT_TRUE(no_rules->rules.empty());
  EXPECT_FALSE(no_rules->updated_at);
  EXPECT_FALSE(no_rules->model_ref.api);
  EXPECT_EQ(json::to_text(no_rules->model_ref), R"({"provider":"p","modelId":"m","api":null})");

  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // Each text breaks one thing, going from the policy's own keys down into its nested records and
  // then to an element of `rules`. The message names the innermost struct or field that failed,
  // not the policy around it.
  const Case policy_cases[] = {
      {R"({"modelRef":{"provider":"p","modelId":"m"},"usageSource":{"adapter":"a","scopeKey":"k"}})",
       "missing field `rules`"},
      {R"({"modelRef":{"provider":"p","modelId":"m"},"usageSource":{"adapter":"a","scopeKey":"k"},"rules":null})",
       "invalid type: null, expected a sequence"},
      {R"({"modelRef":{},"usageSource":{"adapter":"a","scopeKey":"k"},"rules":[]})", "missing field `provider`"},
      {R"({"modelRef":{"provider":"p"},"usageSource":{"adapter":"a","scopeKey":"k"},"rules":[]})",
       "missing field `modelId`"},
      {R"({"modelRef":"p","usageSource":{"adapter":"a","scopeKey":"k"},"rules":[]})",
       R"(invalid type: string "p", expected struct HarnessModelRef)"},
      {R"({"modelRef":{"provider":"p","modelId":"m"},"usageSource":1,"rules":[]})",
       "invalid type: integer `1`, expected struct HarnessUsageSource"},
      {R"({"modelRef":{"provider":"p","modelId":"m"},"usageSource":{"adapter":"a","scopeKey":"k"},"rules":[true]})",
       "invalid type: boolean `true`, expected struct HarnessModelLimitRule"},
  };
  for (const auto& c : policy_cases) {
    const std::string error = text_refusal<Policy>(c.text);
    EXPECT_TRUE(pi_starts_with(error, std::string(c.error) + " at line 1 column ")) << c.text << "\n" << error;
  }

  // `thresholdValue` comes last so that appending a raw number and a closing brace completes the
  // object. The empty kind and action show that the record accepts any string there.
  const std::string rule_head = R"({"metricKey":"weekly_percent","thresholdKind":"","action":"","thresholdValue":)";
  for (std::string_view value : {"80", "-5"}) {
    auto rule = json::read_text<Rule>(rule_head + std::string(value) + "}");
    ASSERT_TRUE(rule) << value;
    EXPECT_EQ(rule->threshold_value, std::stoll(std::string(value)));
    EXPECT_EQ(rule->threshold_kind, "");
  }
  // The threshold must be written as an integer that fits in 64 signed bits. 80.0 and 8e1 equal 80
  // but are floating point in JSON, and 9223372036854775808 is one above the largest signed value.
  // Negative zero and a quoted number are refused as well.
  for (std::string_view value : {"80.0", "8e1", "-0", "\"80\"", "9223372036854775808"}) {
    EXPECT_FALSE(json::read_text<Rule>(rule_head + std::string(value) + "}")) << value;
  }
  // A record can also be read from an array, but then each field needs its place: three elements
  // for four fields is a length error, even though the three would fit.
  EXPECT_TRUE(pi_starts_with(text_refusal<Rule>(R"(["m","percent",80])"),
                             "invalid length 3, expected struct HarnessModelLimitRule with 4 elements"));
}

TEST(PiRecords, MetricValuesAndTheStoredList) {
  using Metric = records::HarnessModelLimitMetricValue;
  // The object form may drop the reset time, but the array form has to carry null in its place.
  // Both read as the same metric.
  const Metric expected{"weekly_percent", 42, "x", std::nullopt};
  for (std::string_view text :
       {R"({"metricKey":"weekly_percent","value":42,"unit":"x"})", R"(["weekly_percent",42,"x",null])"}) {
    auto read = json::read_text<Metric>(text);
    ASSERT_TRUE(read) << text;
    EXPECT_EQ(*read, expected);
  }
  // The value and the unit are swapped here. Array elements are read in order, so the string in
  // the second place is reported before the number in the third.
  EXPECT_TRUE(pi_starts_with(text_refusal<Metric>(R"(["weekly_percent","x",42,null])"),
                             R"(invalid type: string "x", expected i64 at line 1 column )"));
  EXPECT_TRUE(pi_starts_with(text_refusal<Metric>(R"({"metricKey":"weekly_percent","value":42.5,"unit":"x"})"),
                             "invalid type: floating point `42.5`, expected i64"));

  // Read strictly, a list with one bad element fails as a whole ...
  const std::string column = R"([{"metricKey":"rolling_5h_percent","value":81,"unit":"percent"},)"
                             "\n"
                             R"({"metricKey":"weekly_percent","value":40},)"
                             R"({"metricKey":"weekly_percent","value":40,"unit":"percent","nextResetAt":"t1"}])";
  auto strict = json::read_text<std::vector<Metric>>(column);
  ASSERT_FALSE(strict);
  EXPECT_TRUE(pi_starts_with(strict.error().message, "missing field `unit`")) << strict.error().message;

  // ... while the usage checks' loader keeps the readable ones and reports the other.
  auto tolerant = records::read_model_limit_metrics(column);
  ASSERT_TRUE(tolerant) << tolerant.error().message;
  // The kept items close up: the third element of the input becomes items[1], while the skipped
  // entry keeps its index from the input, 1.
  ASSERT_EQ(tolerant->items.size(), 2u);
  EXPECT_EQ(tolerant->items[0].value, 81);
  EXPECT_EQ(tolerant->items[1].next_reset_at, "t1");
  ASSERT_EQ(tolerant->skipped.size(), 1u);
  EXPECT_EQ(tolerant->skipped[0].index, 1u);
  EXPECT_EQ(tolerant->skipped[0].message, "missing field `unit` at line 2 column 41");

  auto empty = records::read_model_limit_metrics(" [ ] ");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->items.empty() && empty->skipped.empty());
  // Tolerance covers elements only. Empty text, a value that isn't a list, a list cut short and
  // text after the list each fail the whole read, and `[1,` fails although its readable part holds
  // just a bad element.
  for (std::string_view broken : {"", "{}", "[1,", "[1] 2", "null"}) {
    EXPECT_FALSE(records::read_model_limit_metrics(broken)) << broken;
  }
}

TEST(PiRecords, PolicyListOfTheSettingsFileSkipsAnUnreadablePolicy) {
  const std::string bad = R"({"modelRef":{"provider":"p","modelId":"m"},"usageSource":{"adapter":"a","scopeKey":"k"}})";
  // The list holds a policy without `rules` at index 0, the good one at index 1 and a bare number
  // at index 2, so a bad entry sits on either side of the one to keep.
  const std::string file = R"({"policies":[)" + bad + "," + std::string(kPolicyText) + R"(,7]})";
  auto read = json::read_text<pi_test::StoredModels>(file);
  ASSERT_TRUE(read) << read.error().message;
  ASSERT_EQ(read->policies.items.size(), 1u);
  EXPECT_EQ(read->policies.items[0], sample_policy());
  ASSERT_EQ(read->policies.skipped.size(), 2u);
  EXPECT_EQ(read->policies.skipped[0].index, 0u);
  // Inside the settings record a skipped element's message has no position, unlike the messages
  // from the metrics loader above. The index is what locates the entry.
  EXPECT_EQ(read->policies.skipped[0].message, "missing field `rules`");
  EXPECT_EQ(read->policies.skipped[1].index, 2u);
  EXPECT_EQ(read->policies.skipped[1].message, "invalid type: integer `7`, expected struct HarnessModelLimitPolicy");
  // Written back, only the readable policies remain, as a plain list.
  EXPECT_EQ(json::to_text(*read), R"({"policies":[)" + std::string(kPolicyText) + "]}");

  auto absent = json::read_text<pi_test::StoredModels>("{}");
  ASSERT_TRUE(absent);
  EXPECT_TRUE(absent->policies.items.empty());
  // Only a broken document, or a list that is not a list, still fails the whole read.
  EXPECT_TRUE(pi_starts_with(text_refusal<pi_test::StoredModels>(R"({"policies":{}})"),
                             "invalid type: map, expected a sequence at line 1 column "));
  // The element itself is malformed JSON here, so the parser can't tell where it ends, and the
  // read fails instead of skipping it.
  EXPECT_FALSE(json::read_text<pi_test::StoredModels>(R"({"policies":[{"modelRef":]})"));
  // Reading from a parsed tree takes another entry point than reading from text, and has to give
  // the same list for the same document.
  auto from_value = json::read_payload<pi_test::StoredModels>(json::parse_tree(file));
  ASSERT_TRUE(from_value);
  EXPECT_EQ(from_value->policies, read->policies);
}

}  // namespace
