// Which skills a session gets, and how they are published and snapshotted for Pi, on a real storage root.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "json/api.hpp"
#include "platform/files.hpp"
#include "skills/runtime_skills.hpp"
#include "skills_fixture.hpp"

namespace tessellar::skills {
namespace {
namespace fs = std::filesystem;

class RuntimeSkillsTest : public SkillsTest {
 protected:
  // Session s-1 belongs to project p-1, role r-1, agent a-1, workflow wf-1 and lane lane-a. The
  // tests bind skills to these ids to make them apply, and to other ids to keep them out.
  void SetUp() override {
    SkillsTest::SetUp();
    workers_["s-1"] = {"task_assignment", "p-1", "r-1", "a-1", "wf-1", "lane-a"};
  }
  // Held snapshots are recorded per session outside the fixture, so a hold left here would reach
  // the next test that uses the same session name.
  void TearDown() override {
    release_session_skill_snapshots("s-1", std::nullopt);
    release_session_skill_snapshots("s-2", std::nullopt);
    SkillsTest::TearDown();
  }

  // Runs the two steps behind a launch, first the session's context and then the resolution from
  // it. It writes to disk unless the caller asks for a preview. A failed resolution is reported
  // and replaced by an empty one, so the calling test can go on.
  ManagedPiSkillResolution resolve(const std::string& session = "s-1", Materialisation mode = Materialisation::write) {
    auto context = resolve_managed_runtime_context_for_connection(db_, session, &contexts_);
    EXPECT_TRUE(context) << context.error().text;
    auto resolution = build_managed_pi_skill_resolution(db_, root_, *context, mode);
    EXPECT_TRUE(resolution) << resolution.error().text;
    return resolution.value_or(ManagedPiSkillResolution{});
  }

  static std::vector<std::string> resolved(const ManagedPiSkillResolution& r) {
    std::vector<std::string> out;
    for (const auto& e : r.diagnostics.resolved_skills) out.push_back(e.scope_kind + ":" + e.slug + ":" + e.load_mode);
    return out;
  }

  // Declared before contexts_, which keeps a reference to it. A test can therefore change an entry
  // at any time and the next lookup sees the new value.
  std::map<std::string, SessionWorkerContext> workers_;
  // Session ownership as this test sets it.
  struct TableContexts final : SessionWorkerContexts {
    explicit TableContexts(const std::map<std::string, SessionWorkerContext>& workers) : workers(workers) {}
    core::Outcome<std::optional<SessionWorkerContext>> find(const core::sqlite::Connection&,
                                                            std::string_view session) const override {
      auto found = workers.find(std::string(session));
      // An unknown session is a successful lookup with no context, which is different from a
      // lookup that failed.
      if (found == workers.end()) return std::nullopt;
      return found->second;
    }
    const std::map<std::string, SessionWorkerContext>& workers;
  } contexts_{workers_};
};

TEST_F(RuntimeSkillsTest, NarrowestScopeWinsAndLocalBeatsExternal) {
  const auto review = local_skill("review");
  const auto lint = local_skill("lint");
  const auto docs = local_skill("docs");
  const auto plain = local_skill("plain");
  const auto ext = external_skill("skill-ext-docs", "docs", "docs");
  // The status is set by hand to show that being shadowed in the catalogue does not keep a skill
  // out: it must lose on precedence, and the reason given must say so.
  exec("UPDATE skills SET status = 'shadowed' WHERE id = '" + ext + "'");
  bind(review, "project", "project_id", "p-1");
  // The same skill is bound at the project and at the lane. The narrower lane binding wins, and
  // the project one is reported as a duplicate of the same record.
  bind(review, "workflow_lane", "workflow_lane_id", "lane-a");
  bind(lint, "agent", "agent_id", "a-1");
  bind(lint, "global");
  bind(docs, "role", "role_id", "r-1");
  // Both docs skills are bound at the same role, so scope cannot separate them and the source
  // decides: local comes before external.
  bind(ext, "role", "role_id", "r-1");
  bind(plain, "workflow", "workflow_id", "wf-1");
  // Bound to a project that is not the session's, so it must appear neither among the winners nor
  // among the suppressed.
  bind(local_skill("elsewhere"), "project", "project_id", "p-2");

  auto rows = effective_runtime_skills({});
  EXPECT_TRUE(rows.global_winners.empty());

  auto context = resolve_managed_runtime_context_for_connection(db_, "s-1", &contexts_);
  ASSERT_TRUE(context);
  auto r = build_managed_pi_skill_resolution(db_, root_, *context, Materialisation::preview);
  ASSERT_TRUE(r) << r.error().text;
  std::vector<std::string> order;
  for (const auto& e : r->diagnostics.resolved_skills) order.push_back(e.scope_kind + ":" + e.slug);
  // The winners run from the narrowest scope outwards: lane, workflow, agent, role. This differs
  // from the order in which the bindings were made.
  EXPECT_EQ(order, (std::vector<std::string>{"workflow_lane:review", "workflow:plain", "agent:lint", "role:docs"}));
  std::map<std::string, records::ManagedSkillRuntimeSuppressedEntry> suppressed;
  // The key joins scope and skill id, because suppression is reported for a binding and one skill
  // can both win at one scope and be suppressed at another.
  for (const auto& s : r->diagnostics.suppressed_skills) suppressed[s.scope_kind + ":" + s.skill_id] = s;
  EXPECT_EQ(suppressed["project:" + review].suppression_reason, "same_record_deduped");
  EXPECT_EQ(suppressed["global:" + lint].suppression_reason, "same_record_deduped");
  // Here two different records share a slug, so the reason is same_slug_suppressed and the entry
  // names the winning skill. A skill that loses to its own narrower binding gets
  // same_record_deduped instead.
  const auto& lost = suppressed["role:skill-ext-docs"];
  EXPECT_EQ(lost.suppression_reason, "same_slug_suppressed");
  EXPECT_EQ(lost.winner_skill_id, docs);
  EXPECT_EQ(lost.explanation,
            "docs was suppressed because Skill docs already won the slug docs after runtime precedence ordering.");
  EXPECT_EQ(r->diagnostics.notes.at(1),
            "Catalog shadowed status is not treated as a runtime exclusion by itself; "
            "runtime precedence is recomputed from active bindings, scope ordering, and "
            "source ordering.");
}

TEST_F(RuntimeSkillsTest, AnAmbientSlugBoundAtAScopeBlocksTheLaunch) {
  const auto ext = external_skill("skill-ext", "beta", "beta");
  // This external skill is bound nowhere, but its slug is ambient all the same, which is enough to
  // block the local alpha bound at the project. The skill beta conflicts in the other way: the
  // ambient skill itself is bound.
  external_skill("skill-ext-2", "alpha", "alpha");
  const auto alpha = local_skill("alpha");
  bind(ext, "project", "project_id", "p-1");
  bind(alpha, "project", "project_id", "p-1");
  auto r = resolve();
  EXPECT_EQ(r.diagnostics.state, "error");
  const std::string message =
      "Scoped managed skills conflict with ambient skill slugs and cannot be loaded explicitly: alpha, beta";
  // The slugs are listed in sorted order, alpha before beta, although beta was bound first. This
  // keeps the message stable.
  EXPECT_EQ(r.diagnostics.error_message, message);
  // A conflict is not an error of the call: the resolution succeeds with state error, and has
  // neither a plan nor a snapshot. The launch call below turns the same message into a failure.
  EXPECT_FALSE(r.plan);
  EXPECT_FALSE(r.diagnostics.scoped_snapshot);
  EXPECT_EQ(resolve_managed_pi_skill_launch_plan("s-1", &contexts_).error().text, message);

  exec("DELETE FROM skill_scope_bindings");
  // The runtime folder is cleared first, so the check at the end can show that a blocked global
  // publication wrote nothing.
  fs::remove_all(root_ / "runtime");
  bind(ext, "global");
  r = resolve();
  EXPECT_EQ(r.diagnostics.error_message,
            "Global managed skills conflict with default ambient ~/.agents/skills slugs: beta");
  EXPECT_FALSE(fs::exists(root_ / "runtime" / "pi" / "agent" / "skills"));
}

TEST_F(RuntimeSkillsTest, HashesAreGoldenAndUnchangedSkillsAreReused) {
  // Only the project is set and no skill is bound, so the hashes depend on as little as possible.
  workers_["s-1"] = {"project_session", "p-1", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  auto empty = resolve();
  EXPECT_EQ(empty.diagnostics.state, "resolved");
  // The fixed value guards the exact text that is hashed. A renamed field, another order or
  // another way of writing an absent value would change it, and snapshots made earlier would no
  // longer match.
  EXPECT_EQ(empty.diagnostics.context_hash, "2a5ccebfe6acea3d8b938bddf2de036bbeca0b84a9f106fe0e51d239ae0ad325");
  // The publication is written even when there are no global skills, so the manifest exists with
  // an empty list and has a hash of its own.
  auto published = json::read_text<records::PublicationManifest>(
      *platform::read_file(root_ / "runtime" / "pi" / "agent" / "skills" / "manifest.json"));
  ASSERT_TRUE(published);
  EXPECT_EQ(published->publication_hash, "996678a27f2225a3c861cf746263ee7be3f746e08c7355b0131bf1e55e4e1f0f");

  const auto lint = local_skill("lint", false, "Lint v1\n");
  bind(lint, "project", "project_id", "p-1");
  auto first = resolve();
  ASSERT_TRUE(first.plan);
  const auto manifest = first.plan->scoped_snapshot->manifest_path;
  const auto written = *platform::read_file(manifest);
  // The manifest is indented by two spaces and begins with snapshotId, so the field order is part
  // of what is checked.
  EXPECT_TRUE(written.starts_with("{\n  \"snapshotId\": \"")) << written;
  auto second = resolve();
  EXPECT_EQ(second.diagnostics.context_hash, first.diagnostics.context_hash);
  // Comparing the whole text catches any rewrite, since a new manifest would carry a new time.
  EXPECT_EQ(*platform::read_file(manifest), written);  // reused: not even generatedAt moved

  // The file changes behind the catalogue's back: the record hash is the same, the content is not.
  write(root_ / "skills" / "lint.md", "Lint v2\n");
  auto third = resolve();
  // The snapshot id stays the same because the catalogue record has not changed, so the id alone
  // cannot decide whether a snapshot may be reused. The copied content has to be compared as well.
  EXPECT_EQ(third.plan->scoped_snapshot->snapshot_id, first.plan->scoped_snapshot->snapshot_id);
  // Only the end is compared, since the copy has front matter placed before the body.
  EXPECT_TRUE(platform::read_file(third.plan->skill_dirs.at(0) / "SKILL.md")->ends_with("\n\nLint v2\n"));
}

TEST_F(RuntimeSkillsTest, ScopedSkillsReachPiAsSkillArgumentsInPrecedenceOrder) {
  const auto review = local_skill("review");
  const auto lint = local_skill("lint");
  bind(review, "workflow_lane", "workflow_lane_id", "lane-a");
  bind(lint, "project", "project_id", "p-1");
  const auto ext_folder = root_ / "ext" / "tool";
  external_skill("skill-tool", "tool", "tool");
  write(ext_folder / "nested" / "notes.txt", "nested");
  // The link points out of the external folder to an existing file, so copying it or following it
  // would both leave a visible link.md.
  fs::create_symlink(root_ / "skills" / "lint.md", ext_folder / "link.md");

  auto plan = resolve_managed_pi_skill_launch_plan("s-1", &contexts_);
  ASSERT_TRUE(plan) << plan.error().text;
  // The folder of a snapshot is named by its id, and the skills lie in a subfolder below it.
  const auto snapshot = root_ / "runtime" / "pi" / "skill-snapshots" / plan->scoped_snapshot->snapshot_id / "skills";
  // Each skill gives a pair, the flag and its folder. The folder name starts with a three-digit
  // position, so sorting by name keeps the precedence: the lane skill is 000 and the project skill
  // 001. The underscore in workflow_lane becomes a dash.
  EXPECT_EQ(skill_launch_arguments(*plan),
            (std::vector<std::string>{"--skill", (snapshot / "000-workflow-lane-review").string(), "--skill",
                                      (snapshot / "001-project-lint").string()}));
  EXPECT_EQ(plan->scoped_skill_slugs, (std::vector<std::string>{"review", "lint"}));
  // Plain Markdown gets the front matter Pi needs to list a skill; a file that has its own keeps it.
  EXPECT_EQ(*platform::read_file(snapshot / "000-workflow-lane-review" / "SKILL.md"),
            "---\nname: \"review\"\ndescription: \"Body.\"\n---\n\n# T\n\nBody.\n");
  write(root_ / "skills" / "lint.md", "---\nname: lint\ndescription: Own.\n---\nText\n");
  // The candidate is built by hand, so the copying is tested without any database lookup or
  // ranking. For a local skill both paths name the same Markdown file, while the external one
  // below has its folder first and then its SKILL.md.
  ResolvedRuntimeSkillCandidate own{"b",
                                    lint,
                                    "lint",
                                    "Skill lint",
                                    "project",
                                    "local",
                                    (root_ / "skills" / "lint.md").string(),
                                    (root_ / "skills" / "lint.md").string(),
                                    "active",
                                    "t",
                                    "t",
                                    "t",
                                    "t",
                                    std::nullopt,
                                    false};
  ASSERT_TRUE(materialize_skill_directory(own, root_ / "own"));
  EXPECT_EQ(*platform::read_file(root_ / "own" / "SKILL.md"), "---\nname: lint\ndescription: Own.\n---\nText\n");

  // An external folder is copied without its links.
  ResolvedRuntimeSkillCandidate tool{"b",
                                     "skill-tool",
                                     "tool",
                                     "tool",
                                     "agent",
                                     "external",
                                     ext_folder.string(),
                                     (ext_folder / "SKILL.md").string(),
                                     "active",
                                     "t",
                                     "t",
                                     "t",
                                     "t",
                                     "tool",
                                     false};
  ASSERT_TRUE(materialize_skill_directory(tool, root_ / "copy"));
  EXPECT_TRUE(fs::exists(root_ / "copy" / "nested" / "notes.txt"));
  // symlink_status looks at the entry itself. A plain exists would follow a link, and would call
  // one with a lost target absent.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "copy" / "link.md")));
  // A source kind other than local or external is refused with an error that names the skill,
  // instead of being copied as one of the known kinds.
  tool.source_kind = "remote";
  EXPECT_EQ(materialize_skill_directory(tool, root_ / "copy").error().text,
            "Skill skill-tool has unsupported source kind remote");
}

TEST_F(RuntimeSkillsTest, DiagnosticsWriteNothingAndPrunesKeepOnlyHeldSnapshots) {
  bind(local_skill("lint"), "project", "project_id", "p-1");
  // Both sessions have the same context, but each gets a snapshot of its own, so one can be
  // released and pruned without touching the other.
  workers_["s-2"] = workers_["s-1"];
  auto diagnostics = get_managed_pi_skill_runtime_diagnostics("s-1", &contexts_);
  ASSERT_TRUE(diagnostics) << diagnostics.error().text;
  EXPECT_EQ(diagnostics->state, "resolved");
  ASSERT_TRUE(diagnostics->scoped_snapshot);
  // The diagnostics describe the snapshot that a launch would use without creating even the
  // runtime folder.
  EXPECT_FALSE(fs::exists(root_ / "runtime"));

  auto one = resolve_managed_pi_skill_launch_plan("s-1", &contexts_);
  auto two = resolve_managed_pi_skill_launch_plan("s-2", &contexts_);
  ASSERT_TRUE(one && two);
  // The id promised by the diagnostics is the one the launch then uses, so it must be computed
  // from the context and the skills and not made up at the time of writing.
  EXPECT_EQ(one->scoped_snapshot->snapshot_id, diagnostics->scoped_snapshot->snapshot_id);
  fs::create_directories(root_ / "runtime" / "pi" / "skill-snapshots" / "stale");
  // Only the hold of s-2 is given up. The snapshot of s-1 is still held from its launch plan and
  // must survive the prune.
  release_session_skill_snapshots("s-2", std::nullopt);
  auto removed = prune_skill_snapshots(root_);
  ASSERT_TRUE(removed) << removed.error().text;
  // The two removed are the stale folder, which no session ever held, and the released snapshot of
  // s-2.
  EXPECT_EQ(removed->size(), 2u);
  EXPECT_TRUE(fs::exists(one->scoped_snapshot->snapshot_dir));
  EXPECT_FALSE(fs::exists(two->scoped_snapshot->snapshot_dir));
}

TEST_F(RuntimeSkillsTest, ConcurrentPublicationsNeverFailEachOther) {
  // Two sets with one different skill each, so every switch between them has to replace the
  // published content and cannot simply reuse it.
  std::vector<ResolvedRuntimeSkillCandidate> sets[2];
  for (int i = 0; i < 2; ++i) {
    const auto slug = "g" + std::to_string(i);
    const auto id = local_skill(slug);
    sets[i].push_back({"b" + slug, id, slug, slug, "global", "local", (root_ / "skills" / (slug + ".md")).string(),
                       (root_ / "skills" / (slug + ".md")).string(), "active", "t", "t", "t", "t", std::nullopt,
                       false});
  }
  std::vector<std::thread> threads;
  // The threads only count their failures, and the check comes after the joins.
  std::atomic<int> failures = 0;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 10; ++round) {
        // Adding the thread number to the round makes neighbouring threads publish different sets
        // in the same round, and each thread switches sets every time. Together that is 6 times
        // 10, or 60 publications, to one folder.
        if (!publish_global_skills(root_, sets[(t + round) % 2], Materialisation::write)) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto manifest = json::read_text<records::PublicationManifest>(
      *platform::read_file(root_ / "runtime" / "pi" / "agent" / "skills" / "manifest.json"));
  ASSERT_TRUE(manifest);
  // Which set comes last is open, but the result must be one set as a whole. Two skills here, or a
  // manifest naming a folder that is not there, would mean that two publications had been mixed.
  ASSERT_EQ(manifest->skills.size(), 1u);
  EXPECT_TRUE(fs::exists(root_ / "runtime" / "pi" / "agent" / "skills" / manifest->skills[0].slug / "SKILL.md"));
  // Nothing with the .skills- prefix may remain beside the published folder, however the
  // publications overlapped.
  for (const auto& entry : fs::directory_iterator(root_ / "runtime" / "pi" / "agent")) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".skills-")) << entry.path();
  }
}

}  // namespace
}  // namespace tessellar::skills
