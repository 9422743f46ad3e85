/*
 * Pins the JSON form of the agent, role, queue, policy and permission records: key order and nulls
 * in written text, which input keys may be missing, and the exact words of a refusal. The sample
 * functions build filled records by position, and the first test hands them to the shared generic
 * checks. The refusal tables go through expect_refused, which sends one input through both the
 * payload and the text entrance. CommandArgs is a record local to the tests, so that an optional
 * nested record can be read as one field among others.
 */
#include "json/tree_text.hpp"
#include "records/agents.hpp"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "json/api.hpp"
#include "json/record.hpp"
#include "unit/records/record_cases.hpp"

namespace agents_test {
// The arguments of a command that takes the optional acting party.
struct CommandArgs {
  std::string agent_id;
  // An absent key and an explicit null both end up as nullopt here; an object has to be complete
  // to be read.
  std::optional<tessellar::records::AuthorizationContext> authorization;

  static constexpr std::string_view json_name = "CommandArgs";
  // Pairs each JSON key with its member. The keys are camel case and the members are not, so a
  // renamed member leaves the JSON form alone as long as the key stays.
  static constexpr auto json_fields() {
    return tessellar::json::FieldList{tessellar::json::field("agentId", &CommandArgs::agent_id),
                                      tessellar::json::field("authorization", &CommandArgs::authorization)};
  }
};
}  // namespace agents_test

TESSELLAR_JSON_RECORD(agents_test::CommandArgs);

namespace {

using namespace tessellar;
using tessellar::testing::check_generic_cases;
using tessellar::testing::payload_refusal;
using tessellar::testing::text_refusal;

// Both entrances give the same words; text adds the position.
template <class T>
void expect_refused(std::string_view input, const std::string& message) {
  // Many table rows share the expectations below, so a failure has to say which input caused it.
  SCOPED_TRACE(std::string(input));
  EXPECT_EQ(payload_refusal<T>(input), message);
  const std::string text = text_refusal<T>(input);
  // Searching backwards from position 0 can match at the start and nowhere else, so a result of 0
  // means "begins with". The line and column after the words are left open, but some position must
  // be there: a refusal without one fails this check.
  EXPECT_EQ(text.rfind(message + " at line ", 0), 0u) << text;
}

// The values are matched to the members by position. Many neighbours are strings, so two exchanged
// values would still compile; keep the order of the record's declaration when a member is added.
records::AgentDefinition sample_agent() {
  return {"agent-1",
          "reviewer",
          "Reviewer",
          "Reviews",
          "You review.",
          "anthropic",
          "model-a",
          "role-1",
          "project",
          "project-1",
          "high",
          "80%",
          {"policy-a"},
          {"tasks.read"},
          false,
          false,
          false,
          "2026-05-10T08:15:30+00:00",
          "2026-05-10T08:15:31+00:00"};
}

records::AgentRuntimeState sample_runtime() {
  return {"project-1", "agent-1", "idle", "session-1", "/work", std::nullopt, "t", std::nullopt, true, "a", "b"};
}

// The written text expected further down spells out this sample, so a change here needs the same
// change there. The createdAt and updatedAt values are "a" and "b", because times are plain
// strings to the record and need not look like dates.
records::AgentQueueEntry sample_agent_entry() {
  return {"agent-queue-1",
          "project-1",
          "agent-1",
          records::AgentQueueEntryStatus::queued,
          "workflow_lane",
          "task-1",
          "workflow-1",
          "lane-1",
          "prompt",
          "Review",
          "Please review.",
          std::nullopt,
          std::nullopt,
          std::nullopt,
          std::nullopt,
          "a",
          "b"};
}

records::RoleDefinition sample_role() {
  return {"role-architect", "architect",  "Architect", "Designs", "You design.", "p", "m", "medium", 2,
          std::nullopt,     {"policy-a"}, {},          false,     "a",           "b"};
}

// Two members shorter than sample_role: the "You design." text and the empty optional after the 2
// have no place here. The two lists are also filled the other way round, so an empty and a filled
// list occur in both positions.
records::RoleSummary sample_role_summary() {
  return {"role-architect", "architect", "Architect", std::nullopt, "p", "m", "medium", 2, {}, {"x"}, false, "a", "b"};
}

records::RoleQueueEntry sample_role_entry() {
  return {"queue-1",
          "role-architect",
          records::RoleQueueEntryStatus::assigned,
          "manual",
          std::nullopt,
          std::nullopt,
          std::nullopt,
          "Design",
          "summary",
          "prompt",
          "instance-1",
          "a",
          "b",
          "c",
          std::nullopt,
          std::nullopt};
}

// Belongs to sample_role_entry: this instance names queue-1, that entry names instance-1, and both
// name role-architect. Together they make a consistent detail record in the generic cases.
records::RoleInstance sample_instance() {
  return {"instance-1",
          "role-architect",
          "Architect #1",
          records::RoleInstanceStatus::running,
          "queue-1",
          "session-2",
          "/wt",
          "t",
          std::nullopt,
          "a",
          "b",
          std::nullopt};
}

// Nothing enumerates the record types, so a new one is covered once a line for it is added here.
// Set and unset optionals, and filled and empty lists, are mixed over the samples.
TEST(AgentRecords, GenericCases) {
  check_generic_cases(records::AuthorizationContext{"agent", "agent-1"});
  check_generic_cases(records::ResolvedPermissions{"agent", "agent-1", "role-1", {"policy-a"}, {"tasks.read"}, false});
  check_generic_cases(sample_agent());
  check_generic_cases(records::AgentSummary{"agent-1",
                                            "reviewer",
                                            "Reviewer",
                                            std::nullopt,
                                            "global",
                                            std::nullopt,
                                            "off",
                                            {},
                                            {"*"},
                                            true,
                                            true,
                                            false,
                                            "a",
                                            "b"});
  // An input has no id, slug or timestamps of its own. The compaction window is text, which lets
  // it hold a plain number such as "50000" as well as a share such as "80%".
  check_generic_cases(records::AgentUpsertInput{
      "Reviewer", "d", "s", "p", "m", "role-1", "project", "project-1", "low", "50000", {"policy-a"}, {"tasks.read"}});
  check_generic_cases(sample_runtime());
  check_generic_cases(sample_agent_entry());
  check_generic_cases(records::AgentQueueEntryInput{"agent-1", "manual", std::nullopt, "w", "l", "steer", "T", "M"});
  check_generic_cases(records::AgentOperationsSnapshot{sample_agent(), sample_runtime(), 3, 1, 4});
  check_generic_cases(
      records::AgentOperationsDetail{sample_agent(), sample_runtime(), 1, 0, 2, {sample_agent_entry()}});
  check_generic_cases(records::AgentMemoryInfo{"agent-1", "reviewer", "/a", "/a/AGENTS.md", "/a/IDENTITY.md",
                                               "/a/SOUL.md", "/a/MEMORY.md", "/a/TOOLS.md", "/a/memory"});
  check_generic_cases(sample_role());
  check_generic_cases(sample_role_summary());
  check_generic_cases(records::RoleUpsertInput{"Architect", "d", "s", "p", "m", "high", 3, "off", {"p"}, {"q"}});
  check_generic_cases(sample_instance());
  check_generic_cases(sample_role_entry());
  check_generic_cases(records::RoleQueueEntryInput{"role-1", "workflow_lane", "t", "w", "l", "Title", "S", "P"});
  // The four counts differ from each other, so an exchange of two of them cannot go unnoticed in
  // the values.
  check_generic_cases(records::RoleOperationsSnapshot{sample_role_summary(), 1, 2, 3, 4, "boom"});
  check_generic_cases(
      records::RoleOperationsDetail{sample_role(), 1, 1, 1, 0, {sample_role_entry()}, {sample_instance()}});
  check_generic_cases(records::PolicyDefinition{
      "policy-supervisor", "supervisor", "Supervisor", std::nullopt, {"*"}, true, true, "a", "b"});
  check_generic_cases(records::PolicySummary{"policy-1", "p", "P", "d", false, false, "a", "b"});
  check_generic_cases(records::TessellarToolDefinition{"list_tasks", "Lists tasks.", "tasks.read"});
}

TEST(AgentRecords, AbsentValuesAreNullAndEmptyListsAreArrays) {
  records::AgentDefinition agent = sample_agent();
  agent.role_id.reset();
  agent.description.reset();
  agent.model.reset();
  agent.policy_ids.clear();
  agent.direct_permissions.clear();
  // On this const tree at() throws when a key is missing, so each line below proves two things:
  // the key is written, and it holds null or an empty array.
  const auto tree = json::to_value(agent).get();
  EXPECT_TRUE(tree.at("roleId").is_null());
  EXPECT_TRUE(tree.at("description").is_null());
  EXPECT_TRUE(tree.at("model").is_null());
  EXPECT_EQ(tree.at("policyIds"), nlohmann::json::array());
  EXPECT_EQ(tree.at("directPermissions"), nlohmann::json::array());

  // Comparing the whole text fixes the order of the keys, which the tree above cannot show because
  // nlohmann::json sorts its keys by name.
  EXPECT_EQ(json::to_text(sample_agent_entry()),
            R"({"id":"agent-queue-1","projectId":"project-1","agentId":"agent-1","status":"queued",)"
            R"("sourceType":"workflow_lane","sourceTaskId":"task-1","sourceWorkflowId":"workflow-1",)"
            R"("sourceLaneId":"lane-1","deliveryMode":"prompt","title":"Review","message":"Please review.",)"
            R"("sessionId":null,"runId":null,"dispatchedAt":null,"completedAt":null,"createdAt":"a","updatedAt":"b"})");

  const records::RoleOperationsSnapshot idle{sample_role_summary(), 0, 0, 0, 0, std::nullopt};
  // The role summary in front is cut off by starting at the first count. The key has to be found:
  // with npos, substr would throw instead of failing the comparison.
  EXPECT_EQ(json::to_text(idle).substr(json::to_text(idle).find("\"queuedCount\"")),
            R"("queuedCount":0,"assignedCount":0,"activeInstanceCount":0,"idleInstanceCount":0,"latestError":null})");
  const records::RoleOperationsDetail detail{sample_role(), 0, 0, 0, 0, {}, {}};
  // The closing brace is part of the searched text, so the two lists must be the last keys, and
  // both must be written although they are empty.
  EXPECT_NE(json::to_text(detail).find(R"("queueEntries":[],"instances":[]})"), std::string::npos);

  // The factory takes no arguments and gives one fixed acting party.
  EXPECT_EQ(json::to_text(records::AuthorizationContext::desktop_user()),
            R"({"actorType":"user","actorId":"desktop-user"})");
}

TEST(AgentInputs, AgentAndRoleInputsFollowTheirPresenceRules) {
  // The name is enough for an object. The keys id and slug are unknown to the input and are
  // skipped, so a caller cannot choose them this way, and the result equals a default input with
  // its name set.
  const auto only_name = json::read_text<records::AgentUpsertInput>(R"({"name":"A","id":"x","slug":"y"})");
  ASSERT_TRUE(only_name) << only_name.error().message;
  records::AgentUpsertInput named;
  named.name = "A";
  EXPECT_EQ(*only_name, named);
  // An array is read by position. Ten of the twelve elements are enough, because the last two are
  // the lists and those have an empty default.
  const auto ten = json::read_payload<records::AgentUpsertInput>(
      json::parse_tree(R"(["A",null,null,null,null,null,null,null,null,"10%"])"));
  ASSERT_TRUE(ten) << ten.error().message;
  EXPECT_EQ(ten->compaction_window, "10%");
  EXPECT_TRUE(ten->policy_ids.empty() && ten->direct_permissions.empty());
  // The tenth element may be null but has to be there; the table below refuses an array that stops
  // one element earlier.
  const auto ten_text =
      json::read_text<records::AgentUpsertInput>(R"(["A",null,null,null,null,null,null,null,null,null])");
  EXPECT_TRUE(ten_text) << ten_text.error().message;
  // An explicit empty list reads the same as an omitted one. A null list does not: the table below
  // refuses it.
  const auto listed = json::read_payload<records::AgentUpsertInput>(json::parse_tree(R"({"name":"A","policyIds":[]})"));
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->policy_ids.empty());

  // Leaving out an optional key is allowed in an object but not in an array. Nine elements end
  // just before the compaction window at index 9, so the refusal reports length 9, and ["A"] lacks
  // index 1 and reports length 1. A list may be absent but not null, and the number 50000 is not
  // turned into text.
  const std::pair<const char*, std::string> agent_cases[] = {
      {R"({})", "missing field `name`"},
      {R"({"name":"A","policyIds":null})", "invalid type: null, expected a sequence"},
      {R"({"name":"A","directPermissions":null})", "invalid type: null, expected a sequence"},
      {R"({"name":"A","policyIds":["p",1]})", "invalid type: integer `1`, expected a string"},
      {R"({"name":"A","compactionWindow":50000})", "invalid type: integer `50000`, expected a string"},
      {R"({"name":null})", "invalid type: null, expected a string"},
      {R"(["A"])", "invalid length 1, expected struct AgentUpsertInput with 12 elements"},
      {R"(["A",null,null,null,null,null,null,null,null])",
       "invalid length 9, expected struct AgentUpsertInput with 12 elements"},
  };
  for (const auto& [input, message] : agent_cases) expect_refused<records::AgentUpsertInput>(input, message);

  // The reader sets no lower bound for the capacity, so zero and negative numbers arrive as they
  // are. The text is joined into the JSON without quotes, which makes it an integer there.
  for (const char* capacity : {"0", "-4"}) {
    const auto role = json::read_payload<records::RoleUpsertInput>(
        json::parse_tree(std::string(R"({"name":"R","capacity":)") + capacity + "}"));
    ASSERT_TRUE(role) << capacity;
    EXPECT_EQ(role->capacity, std::stoll(capacity));
  }
  // Eight of ten elements are enough here, for the same reason as above: the two lists at the end
  // have defaults.
  const auto eight = json::read_text<records::RoleUpsertInput>(R"(["R",null,null,null,null,null,2,null])");
  ASSERT_TRUE(eight) << eight.error().message;
  EXPECT_EQ(eight->capacity, 2);
  // The capacity is required and must be written as an integer, so 2.0 is refused even though it
  // is whole. 9223372036854775808 is one more than the largest i64; it is an integer that does not
  // fit, which is why that row says "invalid value" and not "invalid type". Seven elements end
  // before the eighth, which may be null but not absent in an array.
  const std::pair<const char*, std::string> role_cases[] = {
      {R"({})", "missing field `name`"},
      {R"({"name":"R"})", "missing field `capacity`"},
      {R"({"name":"R","capacity":2.5})", "invalid type: floating point `2.5`, expected i64"},
      {R"({"name":"R","capacity":2.0})", "invalid type: floating point `2.0`, expected i64"},
      {R"({"name":"R","capacity":"2"})", "invalid type: string \"2\", expected i64"},
      {R"({"name":"R","capacity":null})", "invalid type: null, expected i64"},
      {R"({"name":"R","capacity":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64"},
      {R"(["R",null,null,null,null,null,2])", "invalid length 7, expected struct RoleUpsertInput with 10 elements"},
  };
  for (const auto& [input, message] : role_cases) expect_refused<records::RoleUpsertInput>(input, message);
}

TEST(AgentInputs, TheActingPartyIsOptionalButNeverHalfGiven) {
  for (const char* args : {R"({"agentId":"a"})", R"({"agentId":"a","authorization":null})"}) {
    const auto read = json::read_payload<agents_test::CommandArgs>(json::parse_tree(args));
    ASSERT_TRUE(read) << args;
    EXPECT_EQ(read->authorization, std::nullopt) << args;
  }
  // The shape is all that is checked: an unknown actor type and an empty id are read without
  // complaint. Code that relies on either value gets no promise from the reader.
  const auto odd = json::read_payload<agents_test::CommandArgs>(
      json::parse_tree(R"({"agentId":"a","authorization":{"actorType":"robot","actorId":""}})"));
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->authorization, (records::AuthorizationContext{"robot", ""}));
  // Once the object is given, both of its keys are required, and the first one missing is named.
  // The message does not say that the key belongs to the nested record.
  const std::pair<const char*, std::string> cases[] = {
      {R"({"agentId":"a","authorization":{}})", "missing field `actorType`"},
      {R"({"agentId":"a","authorization":{"actorType":"agent"}})", "missing field `actorId`"},
      {R"({"agentId":"a","authorization":5})", "invalid type: integer `5`, expected struct AuthorizationContext"},
  };
  for (const auto& [input, message] : cases) expect_refused<agents_test::CommandArgs>(input, message);
  // The body entrance does add the path of the nested record. The missing key is noticed at the
  // inner closing brace: 15 characters up to the first comma, 16 for the authorization key with
  // its colon and 15 for the inner object make column 46.
  const auto body = json::read_body<agents_test::CommandArgs>(R"({"agentId":"a","authorization":{"actorId":"x"}})");
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().message, "authorization: missing field `actorType` at line 1 column 46");
}

TEST(AgentInputs, QueueInputsNameTheirFirstMissingKey) {
  // The first missing key is taken in the order of the record, so {} names agentId. The optional
  // source ids between sourceType and deliveryMode are passed over in an object. The array has
  // seven elements and lacks the message at index 7.
  const std::pair<const char*, std::string> agent_cases[] = {
      {R"({})", "missing field `agentId`"},
      {R"({"agentId":"a","sourceType":"manual","title":"t","message":"m"})", "missing field `deliveryMode`"},
      {R"({"agentId":"a","sourceType":"manual","deliveryMode":"prompt","title":"t"})", "missing field `message`"},
      {R"(["a","manual",null,null,null,"prompt","t"])",
       "invalid length 7, expected struct AgentQueueEntryInput with 8 elements"},
  };
  for (const auto& [input, message] : agent_cases) expect_refused<records::AgentQueueEntryInput>(input, message);
  // Source type and delivery mode are free text for the reader, and title and message may be
  // empty. The status of a stored entry, by contrast, is an enumeration.
  const auto loose = json::read_payload<records::AgentQueueEntryInput>(
      json::parse_tree(R"({"agentId":"a","sourceType":"anything","deliveryMode":"shout","title":"","message":""})"));
  EXPECT_TRUE(loose);

  // Role id, source type and title are enough for a role. An agent entry also needs a delivery
  // mode and a message.
  const auto role =
      json::read_text<records::RoleQueueEntryInput>(R"({"roleId":"r","sourceType":"manual","title":"t"})");
  ASSERT_TRUE(role);
  EXPECT_EQ(*role, (records::RoleQueueEntryInput{"r", "manual", std::nullopt, std::nullopt, std::nullopt, "t",
                                                 std::nullopt, std::nullopt}));
  // Seven elements are refused although the eighth is optional: an array has to carry null in that
  // place, while an object may leave the key out.
  const std::pair<const char*, std::string> role_cases[] = {
      {R"({"roleId":"r","sourceType":"manual"})", "missing field `title`"},
      {R"(["r","manual",null,null,null,"t",null])",
       "invalid length 7, expected struct RoleQueueEntryInput with 8 elements"},
  };
  for (const auto& [input, message] : role_cases) expect_refused<records::RoleQueueEntryInput>(input, message);
}

}  // namespace
