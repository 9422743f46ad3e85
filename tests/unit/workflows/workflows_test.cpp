// The workflow store, its validation, lane editing and the command bodies, on real database files.
#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "core/app_state.hpp"
#include "core/auth_bootstrap.hpp"
#include "core/domain_events.hpp"
#include "core/install_seed.hpp"
#include "core/sqlite.hpp"
#include "json/api.hpp"
#include "unit/core/storage_root_fixture.hpp"
#include "workflows/lane_editing.hpp"
#include "workflows/workflow_commands.hpp"
#include "workflows/workflow_store.hpp"
#include "workflows/workflow_validation.hpp"

namespace tessellar::workflows {
namespace {

using records::WorkflowLaneInput;
using records::WorkflowUpsertInput;

// A lane that passes validation alone: owned by the user, with both transitions ending the
// workflow, so it needs no worker and no target. The order stays unset, so the lane takes its
// position in the list. Tests change single fields from here.
WorkflowLaneInput user_lane(std::string key, std::optional<std::string> id = std::nullopt) {
  WorkflowLaneInput lane;
  lane.id = std::move(id);
  // The key is copied into the name before the next line moves it away. With the two lines
  // swapped, the name would be taken from a moved-from string.
  lane.name = key;
  lane.key = std::move(key);
  lane.assigned_entity_type = "user";
  lane.success_transition_type = "end";
  lane.failure_transition_type = "end";
  return lane;
}

// The middle member stays unset. Lanes keep the sequence they are given in, which becomes their
// order unless a lane states one.
WorkflowUpsertInput input_of(std::string name, std::vector<WorkflowLaneInput> lanes) {
  return WorkflowUpsertInput{std::move(name), std::nullopt, std::move(lanes)};
}

// Fixture for the store and command tests. The database handle db_, the directory root_ and the
// exec helper come from the base class. The helpers here build valid input, so that a test spells
// out just the fields it is about.
class WorkflowTest : public testing::StorageRootDatabaseTest {
 protected:
  // Inserts the row by plain SQL. The slug is pasted into the statement, so it must not contain a
  // single quote. Lanes name their worker by this slug ("builder"), not by the row id
  // ("agent-builder").
  void add_agent(const std::string& slug, bool archived = false) {
    exec("INSERT INTO agents (id, slug, name, archived, created_at, updated_at) VALUES ('agent-" + slug + "', '" +
         slug + "', '" + slug + "', " + (archived ? "1" : "0") + ", 't', 't')");
  }

  // Uses EXPECT because a gtest ASSERT can't be used in a function that returns a value. After a
  // refusal the caller therefore goes on with an empty definition, and tests that index its lanes
  // should first check the size or use at().
  records::WorkflowDefinition create(WorkflowUpsertInput input) {
    auto created = create_workflow(db_, input);
    EXPECT_TRUE(created) << created.error().text;
    return created.value_or(records::WorkflowDefinition{});
  }

  // A workflow of lanes a, b, c, d (orders 0..3) with known ids.
  records::WorkflowDefinition four_lanes() {
    // The ids are fixed so that expected sequences can be written out. They need to be unique
    // within one workflow but not across workflows: the reordering test calls this while another
    // workflow still holds lane-a and lane-b.
    return create(input_of("Four", {user_lane("a", "lane-a"), user_lane("b", "lane-b"), user_lane("c", "lane-c"),
                                    user_lane("d", "lane-d")}));
  }

  // Returns the lane ids in stored sequence and also checks that the orders run 0, 1, 2 without
  // gaps. Each comparison through this helper thus covers the renumbering too. The id is pushed
  // first, so size minus one is the current lane's index.
  static std::vector<std::string> ids(const records::WorkflowDefinition& w) {
    std::vector<std::string> out;
    for (const auto& lane : w.lanes) {
      out.push_back(lane.id);
      EXPECT_EQ(lane.order, static_cast<std::int64_t>(out.size() - 1)) << lane.id;
    }
    return out;
  }
};

TEST_F(WorkflowTest, SlugsAndLaneKeys) {
  // A name with nothing usable falls back to "workflow". Letters outside ASCII act as separators,
  // and separators at the ends are dropped, so the first accented name gives "n-code". The Kelvin
  // sign differs: its lower case is a plain k, so it survives. The literals are split after the
  // escapes because a following c or e would be read as another hex digit.
  const std::pair<const char*, const char*> slugs[] = {{"***", "workflow"},
                                                       {"\xc3\x9cn\xc3\xaf"
                                                        "code",
                                                        "n-code"},
                                                       {"Build & Test", "build-test"},
                                                       {"  Code Review ", "code-review"},
                                                       {"", "workflow"},
                                                       {"\xe2\x84\xaa"
                                                        "elvin",
                                                        "kelvin"}};
  for (const auto& [name, slug] : slugs) EXPECT_EQ(slugify(name), slug) << name;

  // The workflow slug comes from the workflow's name, not from its lanes. Names that differ just
  // in case, spaces or punctuation share the base "review", so the second and third get the
  // suffixes -2 and -3.
  EXPECT_EQ(create(input_of("Review", {user_lane("Code Review")})).slug, "review");
  EXPECT_EQ(create(input_of("review", {user_lane("a")})).slug, "review-2");
  // The key is slugged like a name, so a blank one becomes "workflow". The name is set separately
  // because user_lane would have copied the blank key into it.
  auto blank_key = user_lane(" ");
  blank_key.name = "Blank";
  const auto third = create(input_of("  REVIEW!  ", {blank_key}));
  EXPECT_EQ(third.slug, "review-3");
  EXPECT_EQ(third.lanes.at(0).key, "workflow");
  // Without an id in the input the store makes one: the prefix followed by 32 characters. The
  // workflow id has the same shape.
  EXPECT_TRUE(third.lanes.at(0).id.starts_with("lane-"));
  EXPECT_EQ(third.lanes.at(0).id.size(), 5u + 32u);
  EXPECT_EQ(third.id.size(), std::string("workflow-").size() + 32u);

  // Renaming keeps the stored slug while the name's slug is the same; otherwise a free one, never blocked by itself.
  auto renamed = update_workflow(db_, third.id, input_of(" review ", {user_lane("x")}));
  ASSERT_TRUE(renamed) << renamed.error().text;
  EXPECT_EQ(renamed->slug, "review-3");
  // Takes the plain "code-review" first, so that the rename that follows has to move on to the -2
  // form.
  create(input_of("Code Review", {user_lane("a")}));
  renamed = update_workflow(db_, third.id, input_of("Code Review", {user_lane("x")}));
  ASSERT_TRUE(renamed) << renamed.error().text;
  EXPECT_EQ(renamed->slug, "code-review-2");
}

// Checks what is stored rather than what is accepted. Types are trimmed and lower-cased, "done" is
// stored as "end", and fields that make no sense for the resulting lane are dropped silently
// instead of being refused.
TEST_F(WorkflowTest, InputsAreNormalisedAsStored) {
  add_agent("builder");
  WorkflowLaneInput agent = user_lane("Build", "lane-build");
  agent.assigned_entity_type = " Agent ";
  agent.assigned_entity_id = "builder";
  agent.use_separate_worktree = true;
  agent.success_transition_type = "LANE ";
  // The target is a lane further down the same input, so references have to be resolved against
  // the whole list and not just the lanes read so far.
  agent.success_target_lane_id = "lane-done";
  agent.failure_transition_type = "done";
  // Goes with a transition that is stored as "end". An ending transition has no target, so this
  // value is expected to vanish although the lane exists.
  agent.failure_target_lane_id = "lane-done";
  agent.description = "  ";
  WorkflowLaneInput done = user_lane("Done", "lane-done");
  // A separate worktree is kept for the agent lane above but is switched off for a lane owned by
  // the user.
  done.use_separate_worktree = true;
  done.success_target_lane_id = "lane-build";
  const auto w = create(input_of("Flow", {agent, done}));
  ASSERT_EQ(w.lanes.size(), 2u);
  EXPECT_EQ(w.lanes[0].assigned_entity_type, "agent");
  EXPECT_TRUE(w.lanes[0].use_separate_worktree);
  EXPECT_EQ(w.lanes[0].success_transition_type, "lane");
  EXPECT_EQ(w.lanes[0].success_target_lane_id, "lane-done");
  EXPECT_EQ(w.lanes[0].failure_transition_type, "end");
  EXPECT_EQ(w.lanes[0].failure_target_lane_id, std::nullopt);
  EXPECT_EQ(w.lanes[0].description, std::nullopt);
  EXPECT_FALSE(w.lanes[1].use_separate_worktree);
  EXPECT_EQ(w.lanes[1].success_target_lane_id, std::nullopt);
}

// Each case lists the complete set of errors in the order in which they are reported, so an extra,
// missing or moved error fails it. Both agents must exist before the cases run: one active, one
// archived.
TEST_F(WorkflowTest, ValidationTable) {
  add_agent("builder");
  add_agent("retired", true);
  // Derives the id from the key, so that lanes can point to each other by a predictable id, such
  // as "lane-b" for key "b". The change is applied last and may override anything.
  auto lane = [](std::string key, auto&& change) {
    auto l = user_lane(key, "lane-" + key);
    change(l);
    return l;
  };
  auto none = [](WorkflowLaneInput&) {};
  // The errors are flattened to one string each to keep the table readable. In the case on missing
  // orders, lanes a and b have none and count as 0 and 1; lane c states 0 and so collides with a,
  // and the error is put on the later lane.
  struct Case {
    const char* name;
    WorkflowUpsertInput input;
    std::vector<std::string> errors;  // "code path message"
  } cases[] = {
      {"empty",
       input_of(" ", {}),
       {"required name Workflow name is required.", "required lanes A workflow must contain at least one lane."}},
      {"keys collide after slugging",
       input_of("W", {lane("Build", none),
                      [&] {
                        // "build!" slugs to "build", as does "Build" in the first lane, so the
                        // keys clash only once normalised. The second lane gets the error.
                        auto l = user_lane("build!", "lane-2");
                        return l;
                      }()}),
       {"duplicate lanes[1].key Lane keys must be unique within a workflow."}},
      {"missing orders take positions",
       input_of("W", {user_lane("a"), user_lane("b"), lane("c", [](auto& l) { l.order = 0; })}),
       {"duplicate lanes[2].order Lane order values must be unique within a workflow."}},
      {"archived and missing owners",
       input_of("W", {lane("a",
                           [](auto& l) {
                             // An archived agent is answered just like one that does not exist.
                             // The capital letter in the type is no error, since types are
                             // normalised before the check. The unknown type in lane c gives a
                             // single error and no further complaint about its absent worker.
                             l.assigned_entity_type = "Agent";
                             l.assigned_entity_id = "retired";
                           }),
                      lane("b", [](auto& l) { l.assigned_entity_type = "role"; }),
                      lane("c", [](auto& l) { l.assigned_entity_type = "robot"; })}),
       {"invalid_reference lanes[0].assignedEntityId Assigned entity id does not reference an existing active worker.",
        "required lanes[1].assignedEntityId This lane owner type requires an assigned entity id.",
        "invalid lanes[2].assignedEntityType Lane owner type must be one of: user, agent, role."}},
      {"user lane with approval and a needs-work target",
       input_of("W", {lane("a",
                           [](auto& l) {
                             // The flag itself is refused on a user lane, and it does not count as
                             // success review for the target below. So the target is reported as
                             // well, here once; with the flag off, in the next case, it is
                             // reported twice.
                             l.require_user_approval_on_success = true;
                             l.needs_work_target_lane_id = "lane-b";
                           }),
                      lane("b", none)}),
       {"invalid lanes[0].requireUserApprovalOnSuccess User-owned lanes cannot require user approval on success.",
        "invalid lanes[0].needsWorkTargetLaneId Needs Work target lane is only available when success review is "
        "required."}},
      {"user lane with a needs-work target and no approval: once from each pass",
       input_of("W", {lane("a", [](auto& l) { l.needs_work_target_lane_id = "lane-a"; })}),
       {"invalid lanes[0].needsWorkTargetLaneId Needs Work target lane is only available when success review is "
        "required.",
        "invalid lanes[0].needsWorkTargetLaneId Needs Work target lane is only available when success review is "
        "required."}},
      {"transitions",
       input_of("W", {lane("a",
                           [](auto& l) {
                             // A blank target counts as none, which is "required" rather than
                             // "invalid_reference". The five lanes together give just two errors,
                             // from a and b.
                             l.success_transition_type = "lane";
                             l.success_target_lane_id = " ";
                           }),
                      lane("b",
                           [](auto& l) {
                             l.failure_transition_type = "lane";
                             l.failure_target_lane_id = "x";
                           }),
                      lane("c",
                           [](auto& l) {
                             // An ending transition ignores its target, so the unknown id "x"
                             // passes here, while the same id is refused in lane b, whose
                             // transition is of type "lane".
                             l.success_transition_type = "end";
                             l.success_target_lane_id = "x";
                           }),
                      lane("d",
                           [](auto& l) {
                             // A lane may name itself as a transition target. That differs from
                             // the needs-work target, which must be another lane. Lane e shows
                             // that an unknown type, "sideways", is not reported either.
                             l.success_transition_type = "lane";
                             l.success_target_lane_id = "lane-d";
                           }),
                      lane("e", [](auto& l) { l.failure_transition_type = "sideways"; })}),
       {"required lanes[0].successTargetLaneId Lane transitions must reference a target lane.",
        "invalid_reference lanes[1].failureTargetLaneId Transition target must reference an existing lane id."}},
      {"agent lane review targets",
       input_of("W", {lane("a",
                           [](auto& l) {
                             // With an agent as owner and approval required, a needs-work target
                             // is allowed in principle, so the checks on the target itself are
                             // reached: a points to itself, b to an unknown id, and c to another
                             // existing lane, which passes.
                             l.assigned_entity_type = "agent";
                             l.assigned_entity_id = "builder";
                             l.require_user_approval_on_success = true;
                             l.use_separate_worktree = true;
                             l.needs_work_target_lane_id = "lane-a";
                           }),
                      lane("b",
                           [](auto& l) {
                             l.assigned_entity_type = "agent";
                             l.assigned_entity_id = "builder";
                             l.require_user_approval_on_success = true;
                             l.needs_work_target_lane_id = "lane-zz";
                           }),
                      lane("c",
                           [](auto& l) {
                             l.assigned_entity_type = "agent";
                             l.assigned_entity_id = "builder";
                             l.require_user_approval_on_success = true;
                             l.needs_work_target_lane_id = "lane-a";
                           })}),
       {"invalid lanes[0].needsWorkTargetLaneId Needs Work target lane must be different from the current lane. "
        "Leave it empty to resume the current lane/session.",
        "invalid_reference lanes[1].needsWorkTargetLaneId Needs Work target lane must reference an existing lane "
        "id."}},
  };
  for (const auto& c : cases) {
    auto result = validate_workflow(db_, c.input);
    // Invalid input is not a failed call. The result is there and carries the errors, whereas a
    // failure would mean that validation could not be carried out.
    ASSERT_TRUE(result) << c.name << ": " << result.error().text;
    std::vector<std::string> got;
    for (const auto& e : result->errors) got.push_back(e.code + " " + e.path + " " + e.message);
    EXPECT_EQ(got, c.errors) << c.name;
    EXPECT_EQ(result->valid, c.errors.empty()) << c.name;
  }
  // Creating validates first and turns the errors into one failure text: each as "path: message",
  // joined by "; ", with the codes left out.
  auto refused = create_workflow(db_, input_of("", {}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text,
            "Workflow validation failed: name: Workflow name is required.; lanes: A workflow must contain at least one "
            "lane.");
}

// Runs the seeded definitions back through workflow_to_input and the validation. This guards two
// things at once: the seed data obeys the rules, and a stored workflow, turned into input again,
// is still accepted.
TEST_F(WorkflowTest, TheSeededWorkflowsAreValid) {
  ASSERT_TRUE(core::ensure_system_authorization_state(db_));
  auto seeded = core::ensure_install_baseline_seeded(db_);
  ASSERT_TRUE(seeded) << seeded.error().text;
  auto all = list_workflows(db_, true);
  ASSERT_TRUE(all) << all.error().text;
  ASSERT_EQ(all->size(), 3u);
  for (const auto& summary : *all) {
    auto w = get_workflow(db_, summary.id);
    ASSERT_TRUE(w) << w.error().text;
    EXPECT_EQ(summary.lane_count, w->lanes.size());
    auto result = validate_workflow(db_, workflow_to_input(*w));
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_TRUE(result->valid) << summary.slug << ": " << format_validation_errors(result->errors);
  }
}

TEST_F(WorkflowTest, ListArchiveDuplicateAndDelete) {
  // The workflow inserted next by SQL has no lanes, which create_workflow would refuse. It checks
  // that listing still shows such a row and counts zero lanes.
  const auto first = create(input_of("First", {user_lane("a")}));
  exec(
      "INSERT INTO workflows (id, slug, name, archived, created_at, updated_at) VALUES ('workflow-empty', 'empty', "
      "'Empty', 0, 't', 't')");
  auto archived = archive_workflow(db_, first.id);
  ASSERT_TRUE(archived) << archived.error().text;
  EXPECT_TRUE(archived->archived);
  // Archiving twice succeeds, so callers need not look at the state first. An unknown id is still
  // an error.
  EXPECT_TRUE(archive_workflow(db_, first.id));
  EXPECT_EQ(archive_workflow(db_, "workflow-nope").error().text, "Workflow workflow-nope was not found");

  auto active = list_workflows(db_, false);
  ASSERT_TRUE(active);
  ASSERT_EQ(active->size(), 1u);
  EXPECT_EQ(active->at(0).lane_count, 0u);
  auto all = list_workflows(db_, true);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ(all->at(1).id, first.id);

  // The copy is active, has new lane ids and its targets point to its own lanes.
  WorkflowLaneInput a = user_lane("a", "lane-a");
  // Lane a leads to lane b, so the copy has a reference inside the workflow that must be
  // rewritten.
  a.success_transition_type = "lane";
  a.success_target_lane_id = "lane-b";
  const auto source = create(input_of("Source", {a, user_lane("b", "lane-b")}));
  ASSERT_TRUE(archive_workflow(db_, source.id));
  // The source is archived by now and can still be duplicated. A blank name counts as no name, so
  // the copy gets the source's name with " Copy" added.
  auto copy = duplicate_workflow(db_, source.id, std::string("  "));
  ASSERT_TRUE(copy) << copy.error().text;
  EXPECT_EQ(copy->name, "Source Copy");
  EXPECT_FALSE(copy->archived);
  ASSERT_EQ(copy->lanes.size(), 2u);
  EXPECT_NE(copy->lanes[0].id, "lane-a");
  // Were the target copied as it stands, it would still say "lane-b", an id that the copy does not
  // have.
  EXPECT_EQ(copy->lanes[0].success_target_lane_id, copy->lanes[1].id);

  // Referenced workflows are kept; the refusal names the blockers.
  exec(
      "INSERT INTO projects (id, slug, name, task_prefix, created_at, updated_at) VALUES ('p', 'p', 'P', 'PP', 't', "
      "'t')");
  // The task is the single reference that blocks the deletion. It is inserted after its project,
  // which it names.
  exec(
      "INSERT INTO tasks (id, project_id, sequence_number, number, title, task_type, status, priority, workflow_id, "
      "assignee_type, created_at, updated_at) VALUES ('t1', 'p', 1, 'PP-1', 'T', 'feature', 'ready', 'medium', '" +
      source.id + "', 'user', 't', 't')");
  // The impact can be asked for without deleting anything. Its blocker text, "1 task", turns up
  // again inside the refusal below.
  auto impact = get_workflow_delete_impact(db_, source.id);
  ASSERT_TRUE(impact) << impact.error().text;
  EXPECT_FALSE(impact->can_delete);
  EXPECT_EQ(impact->blocker_messages, std::vector<std::string>{"1 task"});
  auto refused = delete_workflow(db_, source.id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text,
            "Workflow " + source.id +
                " cannot be deleted because it is still referenced by 1 task. Archive it instead if "
                "you want to hide it without removing historical state.");
  // The refused deletion must leave the workflow readable.
  EXPECT_TRUE(get_workflow(db_, source.id));

  auto deleted = delete_workflow(db_, copy->id);
  ASSERT_TRUE(deleted) << deleted.error().text;
  EXPECT_TRUE(deleted->can_delete);
  // Counts the lane rows directly, because once the workflow is gone the store's own functions
  // can't show whether its lanes were left behind.
  auto lanes_left = db_.prepare("SELECT COUNT(*) FROM workflow_lanes WHERE workflow_id = ?1");
  ASSERT_TRUE(lanes_left);
  ASSERT_TRUE(lanes_left->bind(1, copy->id));
  // A failed step and a step without a row both become false here, so the column is read only when
  // there is a row.
  ASSERT_TRUE(lanes_left->step().value_or(false));
  EXPECT_EQ(lanes_left->column_int64(0), 0);
  EXPECT_EQ(get_workflow(db_, copy->id).error().text, "Workflow " + copy->id + " was not found");
}

// A lane without an order goes to the end. One with an order is put after the lane that already
// has that order, and then all are renumbered.
TEST_F(WorkflowTest, AddingLanesFindsTheirPlace) {
  const auto w = four_lanes();
  auto added = add_workflow_lane(db_, w.id, user_lane("e", "lane-e"));
  ASSERT_TRUE(added) << added.error().text;
  EXPECT_EQ(ids(*added), (std::vector<std::string>{"lane-a", "lane-b", "lane-c", "lane-d", "lane-e"}));
  auto at_one = user_lane("f", "lane-f");
  // The existing orders are a0 b1 c2 d3 e4 and the new lane has 1 as well. On the tie the older
  // lane stays ahead, so f lands behind b at index 2, not at index 1.
  at_one.order = 1;
  added = add_workflow_lane(db_, w.id, at_one);
  ASSERT_TRUE(added) << added.error().text;
  EXPECT_EQ(ids(*added), (std::vector<std::string>{"lane-a", "lane-b", "lane-f", "lane-c", "lane-d", "lane-e"}));
  // The whole resulting workflow is validated, not the new lane alone. Six lanes exist, so the
  // repeated one is reported at index 6.
  auto repeated = add_workflow_lane(db_, w.id, user_lane("a"));
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error().text,
            "Workflow validation failed: lanes[6].key: Lane keys must be unique within a workflow.");
}

TEST_F(WorkflowTest, ChangingALanesOrderMovesItByTheStableSort) {
  const auto w = four_lanes();
  records::WorkflowLanePatchInput to_one;
  // The patched order is a sort key, not a final position. With a0 b1 c2 d1, b stays ahead of d on
  // the tie, so d ends at index 2.
  to_one.order = 1;
  auto moved = update_workflow_lane(db_, w.id, "lane-d", to_one);
  ASSERT_TRUE(moved) << moved.error().text;
  EXPECT_EQ(ids(*moved), (std::vector<std::string>{"lane-a", "lane-b", "lane-d", "lane-c"}));

  const auto w2 = create(
      input_of("Other", {user_lane("a", "o-a"), user_lane("b", "o-b"), user_lane("c", "o-c"), user_lane("d", "o-d")}));
  records::WorkflowLanePatchInput to_two;
  // Moving down the list works out differently: with a2 b1 c2 d3, a ties with c and stood before
  // it, so it ends at index 1. Asking for 2 moves it by just one place.
  to_two.order = 2;
  moved = update_workflow_lane(db_, w2.id, "o-a", to_two);
  ASSERT_TRUE(moved) << moved.error().text;
  EXPECT_EQ(ids(*moved), (std::vector<std::string>{"o-b", "o-a", "o-c", "o-d"}));
  // lane-a does exist, but in the first workflow. Lanes are looked up within the given workflow,
  // and the message names both ids.
  EXPECT_EQ(update_workflow_lane(db_, w2.id, "lane-a", to_two).error().text,
            "Workflow lane lane-a was not found in workflow " + w2.id);
}

// A patch is merged into the stored lane and the result is validated. Stored values that the new
// ones rule out are cleared on the way, while conflicting values given in the patch itself are
// refused.
TEST_F(WorkflowTest, PatchesClearWhatTheirNewValuesRuleOut) {
  add_agent("builder");
  WorkflowLaneInput a = user_lane("a", "lane-a");
  a.assigned_entity_type = "agent";
  a.assigned_entity_id = "builder";
  a.require_user_approval_on_success = true;
  a.needs_work_target_lane_id = "lane-b";
  a.success_transition_type = "lane";
  a.success_target_lane_id = "lane-b";
  const auto w = create(input_of("W", {a, user_lane("b", "lane-b")}));

  // Neither target is mentioned in the patch. If the needs-work target stayed once approval is
  // off, the validation would refuse it, and the caller would have to clear it by hand.
  records::WorkflowLanePatchInput patch;
  patch.success_transition_type = "end";
  patch.require_user_approval_on_success = false;
  auto changed = update_workflow_lane(db_, w.id, "lane-a", patch);
  ASSERT_TRUE(changed) << changed.error().text;
  EXPECT_EQ(changed->lanes[0].success_target_lane_id, std::nullopt);
  EXPECT_EQ(changed->lanes[0].needs_work_target_lane_id, std::nullopt);

  // A user lane named with an owner slug in the same patch keeps the slug, and validation refuses it.
  records::WorkflowLanePatchInput to_user;
  to_user.assigned_entity_type = "User";
  to_user.assigned_entity_id = "builder";
  EXPECT_EQ(update_workflow_lane(db_, w.id, "lane-a", to_user).error().text,
            "Workflow validation failed: lanes[0].assignedEntityId: User-owned lanes must not specify an assigned "
            "entity id.");
  // With no worker given in the patch, the stored "builder" is dropped along with the change of
  // type, and the same patch now passes.
  to_user.assigned_entity_id = {};
  changed = update_workflow_lane(db_, w.id, "lane-a", to_user);
  ASSERT_TRUE(changed) << changed.error().text;
  EXPECT_EQ(changed->lanes[0].assigned_entity_id, std::nullopt);

  // None leaves a target as it is; a blank text takes it away.
  records::WorkflowLanePatchInput to_b;
  to_b.failure_transition_type = "lane";
  to_b.failure_target_lane_id = "lane-b";
  ASSERT_TRUE(update_workflow_lane(db_, w.id, "lane-a", to_b));
  records::WorkflowLanePatchInput renamed;
  renamed.name = "Renamed";
  changed = update_workflow_lane(db_, w.id, "lane-a", renamed);
  ASSERT_TRUE(changed) << changed.error().text;
  EXPECT_EQ(changed->lanes[0].failure_target_lane_id, "lane-b");
  records::WorkflowLanePatchInput blank;
  // The transition type is still "lane", so taking the target away leaves an invalid lane. The
  // refusal is the proof that the blank text was read as a removal and not as no change.
  blank.failure_target_lane_id = "  ";
  EXPECT_EQ(update_workflow_lane(db_, w.id, "lane-a", blank).error().text,
            "Workflow validation failed: lanes[0].failureTargetLaneId: Lane transitions must reference a target lane.");
}

// Deleting a lane validates what remains, so a lane that another one leads to can't go, and
// neither can the last lane.
TEST_F(WorkflowTest, DeletingAndReorderingLanes) {
  WorkflowLaneInput a = user_lane("a", "lane-a");
  a.failure_transition_type = "lane";
  a.failure_target_lane_id = "lane-b";
  const auto w = create(input_of("W", {a, user_lane("b", "lane-b"), user_lane("c", "lane-c")}));
  // lane-a's failure transition leads to lane-b. The deletion does not redirect or clear it; the
  // reference must be changed first. lane-c, to which nothing leads, can be deleted.
  EXPECT_EQ(delete_workflow_lane(db_, w.id, "lane-b").error().text,
            "Workflow validation failed: lanes[0].failureTargetLaneId: Transition target must reference an existing "
            "lane id.");
  EXPECT_EQ(delete_workflow_lane(db_, w.id, "lane-x").error().text,
            "Workflow lane lane-x was not found in workflow " + w.id);
  auto deleted = delete_workflow_lane(db_, w.id, "lane-c");
  ASSERT_TRUE(deleted) << deleted.error().text;
  EXPECT_EQ(ids(*deleted), (std::vector<std::string>{"lane-a", "lane-b"}));

  const auto one = create(input_of("One", {user_lane("only", "lane-only")}));
  EXPECT_EQ(delete_workflow_lane(db_, one.id, "lane-only").error().text,
            "Workflow validation failed: lanes: A workflow must contain at least one lane.");

  const auto four = four_lanes();
  // The list is the complete new sequence, not a set of moves, and the orders are renumbered from
  // it.
  auto reversed = reorder_workflow_lanes(db_, four.id, {"lane-d", "lane-c", "lane-b", "lane-a"});
  ASSERT_TRUE(reversed) << reversed.error().text;
  EXPECT_EQ(ids(*reversed), (std::vector<std::string>{"lane-d", "lane-c", "lane-b", "lane-a"}));
  // Not strictly greater, as creation and reorder may happen within the same tick of the clock.
  EXPECT_GE(reversed->updated_at, four.updated_at);
  EXPECT_EQ(reorder_workflow_lanes(db_, four.id, {"lane-d", "lane-c", "lane-b"}).error().text,
            "Lane reorder must include every existing workflow lane exactly once.");
  // Has the right number of ids, but lane-d comes twice and lane-c is absent. Comparing the counts
  // would not catch this, hence a second check with its own message.
  EXPECT_EQ(reorder_workflow_lanes(db_, four.id, {"lane-d", "lane-d", "lane-b", "lane-a"}).error().text,
            "Lane reorder must reference every existing workflow lane exactly once.");

  // The remote API answers these by their codes: a lane that is not there, and a reorder refused as given.
  EXPECT_EQ(delete_workflow_lane(db_, w.id, "lane-x").error().code, core::FailureCode::not_found);
  EXPECT_EQ(reorder_workflow_lanes(db_, four.id, {"lane-d"}).error().code, core::FailureCode::invalid);
}

// Sessions point to a workflow and a lane. An update has to change surviving lanes in place: if it
// removed the rows and inserted them again, the sessions would lose their lane even though its id
// is unchanged.
TEST_F(WorkflowTest, AnUpdateKeepsTheSessionReferencesOfSurvivingLanes) {
  const std::string wf = four_lanes().id;
  // Reads the first column of the first row as text and expects that there is a row, so the last
  // check also shows that the session itself outlives its lane.
  auto scalar_text = [&](const std::string& sql) {
    auto stmt = db_.prepare(sql);
    EXPECT_TRUE(stmt && stmt->step().value_or(false)) << sql;
    return stmt ? stmt->column_text(0) : std::string();
  };
  for (const char* lane : {"lane-a", "lane-d"})
    exec(
        "INSERT INTO sessions (id, session_path, title, session_kind, workflow_id, lane_id, created_at, updated_at) "
        "VALUES ('s-" +
        std::string(lane) + "', '/t/" + lane + ".jsonl', 't', 'standalone', '" + wf + "', '" + lane + "', 't', 't')");
  // Lane a survives with a new name and a swapped order; lane d is dropped.
  auto renamed = user_lane("a-renamed", "lane-a");
  auto updated =
      update_workflow(db_, wf, input_of("Four", {user_lane("b", "lane-b"), renamed, user_lane("c", "lane-c")}));
  ASSERT_TRUE(updated) << updated.error().text;
  EXPECT_EQ(ids(*updated), (std::vector<std::string>{"lane-b", "lane-a", "lane-c"}));
  EXPECT_EQ(scalar_text("SELECT workflow_id || '/' || lane_id FROM sessions WHERE id = 's-lane-a'"), wf + "/lane-a");
  // The lane reference is expected to be NULL, which is shown as "-" to tell it from an empty
  // text.
  EXPECT_EQ(scalar_text("SELECT IFNULL(lane_id, '-') FROM sessions WHERE id = 's-lane-d'"), "-");
}

TEST_F(WorkflowTest, ChangingBodiesLogAuditAndRecordEvents) {
  // The state is opened on the same storage root as db_, so what the commands write can be read
  // below through db_.
  core::AppState state(nullptr, root_);
  auto created = commands::create_workflow(state, input_of("Flow", {user_lane("a", "lane-a")}));
  ASSERT_TRUE(created) << created.error().text;
  auto copy = commands::duplicate_workflow(state, created->id, std::nullopt);
  ASSERT_TRUE(copy) << copy.error().text;
  records::WorkflowLanePatchInput rename;
  rename.name = "A";
  ASSERT_TRUE(commands::update_workflow_lane(state, created->id, "lane-a", rename));
  // Both calls fail, the first on validation and the second on an unknown id. Neither may add a
  // line to the lists below or an event.
  EXPECT_FALSE(commands::create_workflow(state, input_of("", {})));
  EXPECT_FALSE(commands::delete_workflow(state, "workflow-none"));

  const auto entries = state.log_entries();  // newest first
  std::vector<std::string> lines;
  // Walked backwards to get the lines in the order in which they happened. Other targets are left
  // out, so unrelated logging does not disturb the comparison.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (it->target.starts_with("workflow.") || it->target == "auth.audit")
      lines.push_back(it->target + " " + it->message);
  }
  // Each change gives its own line followed by an audit line. The audited object is the thing
  // acted on: for a duplication the source, not the copy, and for a lane update the lane, not the
  // workflow.
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "workflow.created Created workflow " + created->id,
                "auth.audit action=create_workflow actor=user:desktop-user permission=none object=" + created->id +
                    " outcome=success",
                "workflow.duplicated Duplicated workflow " + copy->id + " from " + created->id,
                "auth.audit action=duplicate_workflow actor=user:desktop-user permission=none object=" + created->id +
                    " outcome=success",
                "workflow.updated Updated lane lane-a on workflow " + created->id,
                "auth.audit action=update_workflow_lane actor=user:desktop-user permission=none object=lane-a "
                "outcome=success",
            }));

  auto events = core::list_events(db_);
  ASSERT_TRUE(events) << events.error().text;
  ASSERT_EQ(events->size(), 3u);
  // A duplication is recorded as a creation, with the copy as its entity. Those who follow the
  // events need no separate topic for copies.
  EXPECT_EQ(events->at(1).topic, "workflow.created");
  EXPECT_EQ(events->at(1).entity_id, copy->id);
  EXPECT_EQ(events->at(2).topic, "workflow.updated");
  // "name" is the workflow's name, "Flow", and not the lane's new name "A". The payload is
  // compared as text, so the sequence of its keys counts too.
  EXPECT_EQ(json::to_text(events->at(2).payload), R"({"laneId":"lane-a","name":"Flow","slug":")" + created->slug +
                                                      R"(","workflowId":")" + created->id + R"("})");
}

// Pointing a lane at a worker, or giving one a new entry prompt, hands that worker work: an actor other than the
// operator may hand it only to a worker that holds nothing it lacks. Lanes a change keeps as they were pass.
TEST_F(WorkflowTest, HandingALaneToAStrongerWorkerIsAGrant) {
  core::AppState state(nullptr, root_);
  exec(
      "INSERT INTO agents (id, slug, name, direct_permissions, created_at, updated_at) VALUES "
      "('agent-planner', 'planner', 'Planner', '[\"tasks.read\"]', 't', 't'), "
      "('agent-peer', 'peer', 'Peer', '[\"tasks.read\"]', 't', 't'), "
      "('agent-strong', 'strong', 'Strong', '[\"tasks.delete\"]', 't', 't')");
  exec(
      "INSERT INTO roles (id, slug, name, capacity, direct_permissions, created_at, updated_at) VALUES "
      "('role-mighty', 'mighty', 'Mighty', 1, '[\"logs.clear\"]', 't', 't')");
  // The planner holds tasks.read and nothing else. The peer holds the same; the strong agent has
  // tasks.delete and the role logs.clear, which the planner lacks. Calls without an actor run as
  // the operator.
  const commands::Actor planner = records::AuthorizationContext{"agent", "agent-planner"};
  auto worker_lane = [](std::string key, std::string id, std::string type, std::string worker) {
    auto lane = user_lane(std::move(key), std::move(id));
    lane.assigned_entity_type = std::move(type);
    lane.assigned_entity_id = std::move(worker);
    return lane;
  };
  // The operator points a lane at the strong agent.
  auto flow = commands::create_workflow(
      state, input_of("Flow", {worker_lane("a", "lane-a", "agent", "strong"), user_lane("b", "lane-b")}));
  ASSERT_TRUE(flow) << flow.error().text;
  const std::string id = flow->id;
  records::WorkflowLanePatchInput rename;
  rename.name = "Renamed";
  records::WorkflowLanePatchInput reprompt;
  reprompt.entry_prompt_template = "Delete every task.";
  records::WorkflowLanePatchInput to_strong;
  to_strong.assigned_entity_type = "agent";
  to_strong.assigned_entity_id = std::string("strong");
  records::WorkflowLanePatchInput to_peer = to_strong;
  to_peer.assigned_entity_id = std::string("peer");
  // Built from the stored definition, so worker and prompt are the same as before and only the
  // name differs. The second input is copied from this one and adds just the prompt, which
  // isolates what triggers the refusal.
  auto kept = workflow_to_input(*flow);
  kept.lanes[0].name = "Kept";
  auto reprompted = kept;
  reprompted.lanes[0].entry_prompt_template = "Delete every task.";
  const std::string refused = "Actor agent:agent-planner cannot grant permission tasks.delete that it does not hold";
  struct Case {
    std::string name;
    // The change is wrapped in a function so that it runs when its case is reached, not while the
    // table is being built.
    std::function<commands::Result<records::WorkflowDefinition>()> change;
    std::string error;  // empty: allowed
  };
  // The cases share one workflow and run in sequence, each on what the earlier ones stored.
  // Pointing lane-b at the peer sticks until the kept input, taken at the start, gives it back to
  // the user. The operator's re-prompt comes last because it stores the prompt that the planner's
  // cases must still find to be new.
  const std::vector<Case> cases = {
      {"a new workflow with a lane for the strong agent",
       [&] {
         // A lane in a new workflow has no earlier state to be compared with, so it counts as
         // handing over work. Duplicating is refused for the same reason, though the planner
         // changes nothing in the copied lanes.
         return commands::create_workflow(state, input_of("Wide", {worker_lane("w", "", "agent", "strong")}), planner);
       },
       refused},
      {"a new workflow with a lane for a peer",
       [&] {
         return commands::create_workflow(state, input_of("Peer", {worker_lane("p", "", "agent", "peer")}), planner);
       },
       ""},
      {"renaming the strong agent's lane",
       [&] { return commands::update_workflow_lane(state, id, "lane-a", rename, planner); }, ""},
      {"re-prompting it", [&] { return commands::update_workflow_lane(state, id, "lane-a", reprompt, planner); },
       refused},
      {"pointing the user's lane at it",
       [&] { return commands::update_workflow_lane(state, id, "lane-b", to_strong, planner); }, refused},
      {"pointing the user's lane at a peer",
       [&] { return commands::update_workflow_lane(state, id, "lane-b", to_peer, planner); }, ""},
      {"storing the workflow with the lane kept", [&] { return commands::update_workflow(state, id, kept, planner); },
       ""},
      {"storing it with the lane re-prompted",
       [&] { return commands::update_workflow(state, id, reprompted, planner); }, refused},
      {"adding a lane for a role that holds more",
       [&] { return commands::add_workflow_lane(state, id, worker_lane("m", "", " Role ", "mighty"), planner); },
       "Actor agent:agent-planner cannot grant permission logs.clear that it does not hold"},
      {"duplicating the workflow", [&] { return commands::duplicate_workflow(state, id, std::nullopt, planner); },
       refused},
      {"the operator re-prompting it", [&] { return commands::update_workflow_lane(state, id, "lane-a", reprompt); },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto changed = c.change();
    if (c.error.empty()) {
      EXPECT_TRUE(changed) << changed.error().text;
    } else {
      // Stops the test if the change went through, since the error text may be read only from a
      // failed result.
      ASSERT_FALSE(changed);
      EXPECT_EQ(changed.error().text, c.error);
    }
  }
  // Only the operator's flow and the peer's were made, and the flow kept its two lanes.
  auto listed = list_workflows(db_, true);
  ASSERT_TRUE(listed) << listed.error().text;
  // "Wide" and the refused duplicate must have left no rows behind, so the refusal has to come
  // before anything is stored.
  EXPECT_EQ(listed->size(), 2u);
  auto stored = get_workflow(db_, id);
  ASSERT_TRUE(stored) << stored.error().text;
  EXPECT_EQ(stored->lanes.size(), 2u);
  // Six cases expect a refusal: the wide workflow, the two re-prompts by the planner, pointing
  // lane-b at the strong agent, the role lane and the duplicate. Each must leave exactly one audit
  // line with the planner as actor.
  int denied = 0;
  for (const auto& entry : state.log_entries())
    denied += entry.target == "auth.audit" && entry.message.find("actor=agent:agent-planner") != std::string::npos &&
              entry.message.ends_with("outcome=denied");
  EXPECT_EQ(denied, 6);
}

}  // namespace
}  // namespace tessellar::workflows
