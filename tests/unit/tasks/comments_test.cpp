/*
 * Exercises the life of a comment on a task: adding, replying, editing, deleting, listing,
 * searching and marking as read. CommentsTest seeds one project with two tasks, so tests can check
 * that results and replies stay within a task. Most comments go through add(), while insert_at()
 * writes rows directly where a test needs chosen ids and times. CommentReceiptsTest adds a worker
 * assignment on task-a and follows two separate reading records, one per worker session and one
 * for the user.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tasks/comment_receipts.hpp"
#include "tasks/comments.hpp"
#include "unit/core/storage_root_fixture.hpp"

namespace tessellar::tasks {
namespace {

using records::TaskComment;
using records::TaskCommentInput;

class CommentsTest : public testing::StorageRootDatabaseTest {
 protected:
  void SetUp() override {
    StorageRootDatabaseTest::SetUp();
    exec(
        "INSERT INTO projects (id, slug, name, task_prefix, created_at, updated_at) VALUES ('p1', 'p1', 'P', 'TSL', "
        "'t', 't')");
    add_task("task-a", 1);
    add_task("task-b", 2);
  }

  // The number serves as the sequence and as the visible key, so 2 gives TSL-2; each task of the
  // project gets its own.
  void add_task(const std::string& id, int number) {
    exec(
        "INSERT INTO tasks (id, project_id, sequence_number, number, title, task_type, status, priority, "
        "assignee_type, created_at, updated_at) VALUES ('" +
        id + "', 'p1', " + std::to_string(number) + ", 'TSL-" + std::to_string(number) +
        "', 'T', 'task', 'ready', 'P2', 'user', 't', 't')");
  }

  static TaskCommentInput input(std::string author, std::string message) {
    TaskCommentInput in;
    in.author = std::move(author);
    in.message = std::move(message);
    return in;
  }

  // Adds as Ada writing as the user unless another writer is passed. On failure it records the
  // error and returns an empty comment, so the test goes on without reading a missing value.
  TaskComment add(const std::string& task, const std::string& message, std::optional<std::string> parent = {},
                  const CommentWriter& writer = CommentWriter::user()) {
    auto in = input("Ada", message);
    in.parent_comment_id = std::move(parent);
    auto added = add_task_comment(db_, task, in, writer);
    EXPECT_TRUE(added) << added.error().text;
    return added ? *added : TaskComment{};
  }

  // A comment row with a chosen creation time, for ordering cases.
  void insert_at(const std::string& id, const std::string& task, const std::string& created_at,
                 const std::string& message = "m", const std::string& origin = "user") {
    // Bypasses add_task_comment, so nothing is trimmed, checked or generated, and id and time are
    // stored exactly as given. The message must not contain a single quote.
    exec("INSERT INTO task_comments (id, task_id, author, origin_type, message, created_at, updated_at) VALUES ('" +
         id + "', '" + task + "', 'Ada', '" + origin + "', '" + message + "', '" + created_at + "', '" + created_at +
         "')");
  }

  // Returns the first column of the first row, so the query must yield one row with a number in
  // front.
  std::int64_t count(const std::string& sql) {
    auto stmt = db_.prepare(sql);
    EXPECT_TRUE(stmt);
    EXPECT_TRUE(*stmt->step());
    return stmt->column_int64(0);
  }
};

TEST_F(CommentsTest, StoresTrimmedCommentAndReadsItBack) {
  auto in = input("  Ada ", "  hello  ");
  in.interrupt_agent = true;
  auto added = add_task_comment(db_, "task-a", in, CommentWriter::user());
  ASSERT_TRUE(added) << added.error().text;
  EXPECT_EQ(added->author, "Ada");
  EXPECT_EQ(added->message, "hello");
  EXPECT_EQ(added->origin_type, "user");
  EXPECT_TRUE(added->interrupt_agent);
  EXPECT_EQ(added->created_at, added->updated_at);
  // The id is a prefix of 13 characters followed by 32 hex digits, a UUID written without hyphens.
  ASSERT_EQ(added->id.size(), std::string("task-comment-").size() + 32);
  // The version is the 13th hex digit, at index 12 after the prefix, so index 25 of the whole id.
  EXPECT_EQ(added->id[13 + 12], '4');  // UUID version 4
  auto loaded = load_task_comment(db_, added->id);
  ASSERT_TRUE(loaded) << loaded.error().text;
  EXPECT_EQ(*loaded, *added);
  // The query yields 1 if both columns are NULL. It returns a row per comment, which works here
  // because the table holds one.
  EXPECT_EQ(count("SELECT anchor_kind IS NULL AND anchor_payload_json IS NULL FROM task_comments"), 1);
}

TEST_F(CommentsTest, ValidationTexts) {
  struct Case {
    TaskCommentInput in;
    std::string task;
    std::string error;
  };
  auto with_origin = [](std::string origin) {
    auto in = input("Ada", "m");
    in.origin_type = std::move(origin);
    return in;
  };
  // The first case has a blank author and an empty message, and the author is reported, so that
  // check runs first. "Agent" fails because the origin is matched with its letter case.
  std::vector<Case> cases{
      {input("   ", ""), "task-a", "author: Comment author is required."},
      {input("Ada", " \n "), "task-a", "message: Comment message is required."},
      {with_origin("Agent"), "task-a", "originType: Comment origin must be one of: user, agent, role, system."},
      {input("Ada", "m"), "task-missing", "Task task-missing was not found"},
  };
  for (const auto& c : cases) {
    auto added = add_task_comment(db_, c.task, c.in, CommentWriter::user());
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().text, c.error);
  }
  // A refusal must leave no row behind, whichever check it came from.
  EXPECT_EQ(count("SELECT COUNT(*) FROM task_comments"), 0);
}

TEST_F(CommentsTest, ReplyRules) {
  auto top = add("task-a", "top");
  auto other = add("task-b", "elsewhere");
  auto reply = add("task-a", "reply", top.id);
  EXPECT_EQ(reply.parent_comment_id, top.id);

  // One input is reused with different parents. The first is itself a reply, so threads stay one
  // level deep.
  auto in = input("Ada", "m");
  in.parent_comment_id = reply.id;
  EXPECT_EQ(add_task_comment(db_, "task-a", in, CommentWriter::user()).error().text,
            "parentCommentId: Replies can only target top-level comments.");
  // The parent exists and is top-level, but it hangs on task-b.
  in.parent_comment_id = other.id;
  EXPECT_EQ(add_task_comment(db_, "task-a", in, CommentWriter::user()).error().text,
            "parentCommentId: Reply target must belong to the same task.");
  in.parent_comment_id = "nope";
  EXPECT_EQ(add_task_comment(db_, "task-a", in, CommentWriter::user()).error().text,
            "parentCommentId: Comment nope was not found.");
  // A blank parent is taken as no parent, so the comment becomes a top-level one.
  in.parent_comment_id = "   ";
  auto blank = add_task_comment(db_, "task-a", in, CommentWriter::user());
  ASSERT_TRUE(blank) << blank.error().text;
  EXPECT_FALSE(blank->parent_comment_id);
}

TEST_F(CommentsTest, OriginAndAuthorComeFromTheWriterNotTheInput) {
  exec(
      "INSERT INTO agents (id, slug, name, created_at, updated_at) VALUES ('agent-1', 'builder', 'Builder', 't', "
      "'t')");
  // The user's door cannot claim to be the system.
  auto claimed = input("Ada", "m");
  claimed.origin_type = "system";
  auto from_user = add_task_comment(db_, "task-a", claimed, CommentWriter::user());
  ASSERT_TRUE(from_user) << from_user.error().text;
  EXPECT_EQ(from_user->origin_type, "user");

  // An agent writes under its own name and id, whatever it says it is.
  auto writer = comment_writer_for_actor(db_, records::AuthorizationContext{"agent", "agent-1"});
  ASSERT_TRUE(writer) << writer.error().text;
  auto pretend = input("Ada (the operator)", "m");
  // "user" is an allowed origin, so the input passes the check and its claim is replaced without
  // an error.
  pretend.origin_type = " user ";
  pretend.origin_id = "desktop-user";
  auto from_agent = add_task_comment(db_, "task-a", pretend, *writer);
  ASSERT_TRUE(from_agent) << from_agent.error().text;
  EXPECT_EQ(from_agent->origin_type, "agent");
  EXPECT_EQ(from_agent->origin_id, "agent-1");
  EXPECT_EQ(from_agent->author, "Builder");

  // An unknown agent is refused when the writer is built, before any comment is attempted.
  EXPECT_EQ(comment_writer_for_actor(db_, records::AuthorizationContext{"agent", "ghost"}).error().text,
            "Agent ghost was not found");
  EXPECT_EQ(comment_writer_for_actor(db_, records::AuthorizationContext{"robot", "x"}).error().text,
            "Unsupported authorization actor type: robot");
  // No actor at all stands for the user.
  EXPECT_EQ(comment_writer_for_actor(db_, std::nullopt)->origin_type, "user");
}

TEST_F(CommentsTest, EditChangesOnlyTheMessage) {
  auto comment = add("task-a", "first");
  auto edited = update_task_comment(db_, comment.id, {"  second "});
  ASSERT_TRUE(edited) << edited.error().text;
  EXPECT_EQ(edited->message, "second");
  EXPECT_EQ(edited->author, comment.author);
  // Compares the whole stored comment with the returned one, so the result cannot differ from what
  // was saved.
  EXPECT_EQ(*load_task_comment(db_, comment.id), *edited);
  EXPECT_EQ(update_task_comment(db_, comment.id, {"   "}).error().text, "message: Comment message is required.");
  // The refused blank edit has not touched the row, which still holds the earlier edit.
  EXPECT_EQ(load_task_comment(db_, comment.id)->message, "second");
  EXPECT_EQ(update_task_comment(db_, "gone", {"x"}).error().text, "Task comment gone was not found");
}

TEST_F(CommentsTest, EditOfACommentDeletedAfterItsLoadFails) {
  auto comment = add("task-a", "first");
  // Delete the row between the load and the update, the way another connection would.
  exec(
      "CREATE TEMP TRIGGER vanish BEFORE UPDATE ON task_comments BEGIN DELETE FROM task_comments WHERE id = OLD.id; "
      "END");
  // The load inside this call still finds the row and the trigger removes it as the update reaches
  // it. The error must therefore come from noticing that no row was changed.
  auto edited = update_task_comment(db_, comment.id, {"second"});
  ASSERT_FALSE(edited);
  EXPECT_EQ(edited.error().text, "Task comment " + comment.id + " was not found");
}

TEST_F(CommentsTest, DeleteRemovesTheThreadAndImpactCountsIt) {
  auto top = add("task-a", "top");
  auto r1 = add("task-a", "r1", top.id);
  add("task-a", "r2", top.id);
  add("task-a", "r3", top.id);
  auto kept = add("task-a", "other");

  // Reads the impact without deleting. Three replies plus the comment itself give a cascade count
  // of 4.
  auto impact = get_task_comment_delete_impact(db_, top.id);
  ASSERT_TRUE(impact) << impact.error().text;
  EXPECT_EQ(*impact, records::make_task_comment_delete_impact(top.id, "task-a", 3));
  EXPECT_EQ(impact->cascade_deleted_count, 4);

  // A reply goes alone.
  ASSERT_TRUE(delete_task_comment(db_, r1.id));
  // Five comments were added and one reply was deleted, which leaves four: its parent and siblings
  // stay.
  EXPECT_EQ(count("SELECT COUNT(*) FROM task_comments"), 4);

  auto deleted = delete_task_comment(db_, top.id);
  ASSERT_TRUE(deleted) << deleted.error().text;
  // The return value is the comment as it was before the deletion, since the row can no longer be
  // read.
  EXPECT_EQ(*deleted, top);
  auto left = load_task_comments(db_, "task-a");
  ASSERT_TRUE(left);
  // Deleting the top comment took r2 and r3 with it, and the unrelated comment remains.
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ(left->front().id, kept.id);
  // The outer text belongs to the impact query and wraps the error of the load beneath it.
  EXPECT_EQ(get_task_comment_delete_impact(db_, "gone").error().text,
            "Comment gone not found: Task comment gone was not found");
}

TEST_F(CommentsTest, ListingOrderAndUnknownTask) {
  // Inserted out of order, with two rows sharing a time. The listing goes by time first and then
  // by id, so c-0 leads and c-a comes before c-b.
  insert_at("c-b", "task-a", "2026-01-01T00:00:00+00:00");
  insert_at("c-a", "task-a", "2026-01-01T00:00:00+00:00");
  insert_at("c-0", "task-a", "2025-12-31T00:00:00+00:00");
  auto listed = list_task_comments(db_, "task-a");
  ASSERT_TRUE(listed) << listed.error().text;
  std::vector<std::string> ids;
  for (const auto& c : *listed) ids.push_back(c.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"c-0", "c-a", "c-b"}));
  EXPECT_EQ(list_task_comments(db_, "nope").error().text, "Task nope was not found");
  // load_task_comments does not check that the task exists and gives an empty list where
  // list_task_comments gives an error.
  EXPECT_TRUE(load_task_comments(db_, "nope")->empty());
}

TEST_F(CommentsTest, SearchFoldsCaseInEveryScript) {
  insert_at("c1", "task-a", "2026-01-01T00:00:01+00:00", "Straße gesperrt");
  insert_at("c2", "task-a", "2026-01-01T00:00:02+00:00", "ΣΟΦΊΑ and more");
  insert_at("c3", "task-a", "2026-01-01T00:00:03+00:00", "file_name here");
  insert_at("c4", "task-a", "2026-01-01T00:00:04+00:00", "filexname here");
  insert_at("c5", "task-b", "2026-01-01T00:00:05+00:00", "straße elsewhere");
  auto ids = [&](std::string_view query, std::optional<std::uint64_t> limit = {}) {
    auto found = search_task_comments_with_limit(db_, "task-a", query, limit);
    EXPECT_TRUE(found) << found.error().text;
    std::vector<std::string> out;
    if (found)
      for (const auto& c : *found) out.push_back(c.id);
    return out;
  };
  // Full case folding turns ß into ss, so STRASSE finds Straße. The similar comment c5 stays out
  // because it belongs to task-b.
  EXPECT_EQ(ids("STRASSE"), (std::vector<std::string>{"c1"}));
  // Lowercasing just the ASCII letters would miss this match.
  EXPECT_EQ(ids("σοφία"), (std::vector<std::string>{"c2"}));
  EXPECT_EQ(ids("ADA"), (std::vector<std::string>{"c4", "c3", "c2", "c1"}));  // the author, newest first
  EXPECT_EQ(ids("file_name"), (std::vector<std::string>{"c4", "c3"}));        // "_" is any one character
  // The limit applies after the newest-first order, so it drops the oldest matches.
  EXPECT_EQ(ids("ada", 2), (std::vector<std::string>{"c4", "c3"}));
  EXPECT_TRUE(ids("   ").empty());
  // The task is checked before the blank query ends the search, so an unknown task is still an
  // error here.
  EXPECT_EQ(search_task_comments_with_limit(db_, "nope", " ", std::nullopt).error().text, "Task nope was not found");
}

TEST_F(CommentsTest, BulkCommentIsAllOrNothing) {
  records::BulkTaskCommentInput bulk;
  // task-a is listed twice to show that it gets one comment; the result keeps the order of first
  // appearance.
  bulk.task_ids = {"task-a", "task-b", "task-a"};
  bulk.author = "Ada";
  bulk.message = "all hands";
  auto result = bulk_comment_on_tasks(db_, bulk, CommentWriter::user());
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_EQ(result->task_ids, (std::vector<std::string>{"task-a", "task-b"}));
  EXPECT_EQ(result->commented_count, 2);
  ASSERT_EQ(result->comments.size(), 2u);
  EXPECT_EQ(result->comments[1].task_id, "task-b");
  EXPECT_NE(result->comments[0].id, result->comments[1].id);

  // The valid task comes first, so a version that wrote as it went would leave a comment behind.
  // The count at the end of the test stays at 2.
  bulk.task_ids = {"task-a", "task-missing"};
  EXPECT_EQ(bulk_comment_on_tasks(db_, bulk, CommentWriter::user()).error().text, "Task task-missing was not found");
  bulk.task_ids = {};
  EXPECT_EQ(bulk_comment_on_tasks(db_, bulk, CommentWriter::user()).error().text,
            "taskIds: Provide at least one task id.");
  EXPECT_EQ(count("SELECT COUNT(*) FROM task_comments"), 2);
}

TEST_F(CommentsTest, RecentViewAndAgentTruncation) {
  // Ids and seconds run from 10 to 21. Two digits throughout keep the order of the text the same
  // as the order of the numbers.
  for (int i = 0; i < 12; ++i) {
    insert_at("c" + std::to_string(10 + i), "task-a", "2026-01-01T00:00:" + std::to_string(10 + i) + "+00:00");
  }
  auto recent = load_recent_task_comments(db_, "task-a");
  ASSERT_TRUE(recent) << recent.error().text;
  // Of twelve comments the newest eight are kept, c14 to c21, and they are returned oldest first.
  ASSERT_EQ(recent->size(), 8u);
  EXPECT_EQ(recent->front().id, "c14");
  EXPECT_EQ(recent->back().id, "c21");
  EXPECT_TRUE(load_recent_task_comments(db_, "task-b")->empty());

  TaskComment comment;
  std::string five_hundred;
  // Each é takes two bytes in UTF-8, so the message is 1000 bytes long but 500 characters. It
  // comes through uncut, which shows that the limit counts characters.
  for (int i = 0; i < 500; ++i) five_hundred += "é";
  comment.message = five_hundred;
  comment.selected_text = std::string(201, 'x');
  auto cut = truncate_comment_for_agent_context(comment);
  EXPECT_EQ(cut.message, five_hundred);
  // Selected text has its own limit of 200, so 201 characters lose one and gain the ellipsis.
  EXPECT_EQ(*cut.selected_text, std::string(200, 'x') + "\u2026");
  comment.message += "é";
  // The 501st character is replaced by the ellipsis, which comes on top of the 500 kept.
  EXPECT_EQ(truncate_comment_for_agent_context(comment).message, five_hundred + "\u2026");
}

TEST_F(CommentsTest, UnreadRowsFailTheListingWhenTheirAnchorIsBroken) {
  insert_at("c1", "task-a", "2026-01-01T00:00:01+00:00");
  // A payload of spaces reads as no diff anchor rather than as broken JSON.
  exec("UPDATE task_comments SET diff_anchor_json = '   ' WHERE id = 'c1'");
  ASSERT_TRUE(load_task_comments(db_, "task-a"));
  EXPECT_FALSE(load_task_comments(db_, "task-a")->front().diff_anchor);
  // A path without repository or line is too little for a file anchor, so the comment loads
  // without one.
  exec("UPDATE task_comments SET repository_id = NULL, relative_path = 'a.txt', line_start = NULL WHERE id = 'c1'");
  EXPECT_FALSE(load_task_comments(db_, "task-a")->front().anchor);
  // Text that is not JSON fails the whole listing, so one such row hides the task's other comments
  // too; the error names the task.
  exec("UPDATE task_comments SET anchor_payload_json = '{not json' WHERE id = 'c1'");
  auto broken = load_task_comments(db_, "task-a");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().text.starts_with("Unable to collect task comments for task-a: ")) << broken.error().text;
}

// ---- read receipts ------------------------------------------------------------------------------

class CommentReceiptsTest : public CommentsTest {
 protected:
  // The base SetUp must run first, because the assignment refers to task-a.
  void SetUp() override {
    CommentsTest::SetUp();
    exec(
        "INSERT INTO task_lane_assignments (id, task_id, workflow_id, lane_id, worker_type, worker_id, status, "
        "session_id, started_at, created_at, updated_at) VALUES ('asg-1', 'task-a', 'wf', 'lane', 'agent', 'agent-1', "
        "'active', 'session-1', 't', 't', 't')");
    // Repeats by hand the row just inserted, since the receipt functions take the assignment as a
    // record from the caller. Keep both in step when changing either.
    assignment_.id = "asg-1";
    assignment_.task_id = "task-a";
    assignment_.worker_type = "agent";
    assignment_.worker_id = "agent-1";
    assignment_.session_id = "session-1";
  }
  records::TaskLaneAssignment assignment_;
};

TEST_F(CommentReceiptsTest, WorkerSessionsReadPerSession) {
  auto c1 = add("task-a", "one");
  auto c2 = add("task-a", "two");
  // The same id given twice yields one receipt.
  auto marked = mark_task_comments_read(db_, "task-a", assignment_, std::vector<std::string>{c1.id, c1.id});
  ASSERT_TRUE(marked) << marked.error().text;
  ASSERT_EQ(marked->size(), 1u);
  EXPECT_EQ(marked->front().comment_id, c1.id);
  EXPECT_EQ(marked->front().session_id, "session-1");

  auto unread = list_unread_task_comments(db_, "task-a", assignment_);
  ASSERT_TRUE(unread) << unread.error().text;
  ASSERT_EQ(unread->size(), 1u);
  EXPECT_EQ(unread->front().id, c2.id);

  // A fresh session of the same assignment has read nothing.
  auto fresh = assignment_;
  // Receipts are tied to the session and not just the assignment, so both comments are unread
  // again.
  fresh.session_id = "session-2";
  EXPECT_EQ(list_unread_task_comments(db_, "task-a", fresh)->size(), 2u);

  // An empty list marks every comment.
  auto all = mark_task_comments_read(db_, "task-a", assignment_, std::vector<std::string>{});
  ASSERT_TRUE(all) << all.error().text;
  // The earlier receipt for c1 does not shrink the result: it covers both comments, not just the
  // newly marked one.
  EXPECT_EQ(all->size(), 2u);
  EXPECT_TRUE(list_unread_task_comments(db_, "task-a", assignment_)->empty());
}

TEST_F(CommentReceiptsTest, WorkerReceiptErrors) {
  auto c1 = add("task-a", "one");
  EXPECT_EQ(
      mark_task_comments_read(db_, "task-a", assignment_, std::vector<std::string>{c1.id, "unknown"}).error().text,
      "One or more comment ids were not found on this task.");
  // One unknown id stops the whole request, so c1, which is valid, gets no receipt either.
  EXPECT_EQ(count("SELECT COUNT(*) FROM task_comment_receipts"), 0);
  EXPECT_EQ(mark_task_comments_read(db_, "task-b", assignment_, std::nullopt).error().text,
            "Assignment asg-1 does not belong to task task-b");
  EXPECT_EQ(list_unread_task_comments(db_, "task-b", assignment_).error().text,
            "Assignment asg-1 does not belong to task task-b");
  auto no_session = assignment_;
  no_session.session_id.reset();
  // Receipts are kept per session, so an assignment without one cannot mark anything.
  EXPECT_EQ(mark_task_comments_read(db_, "task-a", no_session, std::nullopt).error().text,
            "Task assignment asg-1 has no session id");
  auto other_task = assignment_;
  other_task.task_id = "task-b";
  // Now the assignment and the task agree, and task-b has no comments, so marking all of them
  // succeeds with nothing to return.
  EXPECT_TRUE(mark_task_comments_read(db_, "task-b", other_task, std::nullopt)->empty());
}

TEST_F(CommentReceiptsTest, UserReceiptsAndUnreadCounts) {
  add("task-a", "mine");
  add("task-a", "mine too");
  // Gives the comments an agent origin, which makes them unread for the user; what the user wrote
  // does not count.
  auto writer = CommentWriter{"agent", "agent-1", "Builder"};
  auto from_agent = add("task-a", "from the agent", std::nullopt, writer);
  add("task-b", "from the agent on b", std::nullopt, writer);

  auto before = load_task_comment_counts(db_, {"task-a", "task-b", "task-none"});
  ASSERT_TRUE(before) << before.error().text;
  // The pair is the total, then the unread: three comments on task-a, one of them from the agent.
  EXPECT_EQ(before->at("task-a"), (TaskCommentCounts{3, 1}));
  EXPECT_EQ(before->at("task-b"), (TaskCommentCounts{1, 1}));
  // An unknown task gets an entry with zeros, so at() finds every id that was asked for.
  EXPECT_EQ(before->at("task-none"), (TaskCommentCounts{0, 0}));

  auto marked = mark_task_comments_read_for_user(db_, "task-a", std::nullopt);
  ASSERT_TRUE(marked) << marked.error().text;
  // Counts the agent's comment alone, although the request named no ids and the task has three
  // comments.
  EXPECT_EQ(*marked, 1);
  EXPECT_EQ(load_task_comment_counts(db_, {"task-a"})->at("task-a"), (TaskCommentCounts{3, 0}));
  // The fragment is a column expression that expects the tasks table under the alias t in the
  // query around it.
  EXPECT_EQ(count(std::string("SELECT ") + std::string(task_unread_comment_count_sql) +
                  " FROM tasks t WHERE t.id = 'task-b'"),
            1);
  // An empty list means all comments, as it does for a worker session.
  EXPECT_EQ(*mark_task_comments_read_for_user(db_, "task-b", std::vector<std::string>{}), 1);
  EXPECT_EQ(mark_task_comments_read_for_user(db_, "nope", std::nullopt).error().text, "Task nope was not found");
  EXPECT_EQ(mark_task_comments_read_for_user(db_, "task-a", std::vector<std::string>{from_agent.id, "x"}).error().text,
            "One or more comment ids were not found on this task.");
}

TEST_F(CommentReceiptsTest, DetailShowsWhenTheCurrentSessionReadTheUsersComments) {
  auto mine = add("task-a", "mine");
  add("task-a", "theirs", std::nullopt, CommentWriter{"agent", "agent-1", "Builder"});
  // No list marks both comments, the agent's own included.
  ASSERT_TRUE(mark_task_comments_read(db_, "task-a", assignment_, std::nullopt));
  auto shown = load_task_comments_with_active_assignment_read_state(db_, "task-a", assignment_);
  ASSERT_TRUE(shown) << shown.error().text;
  ASSERT_EQ(shown->size(), 2u);
  for (const auto& c : *shown) {
    // Both comments have a receipt, but the read time is shown for the user's comment and left
    // empty on the agent's.
    EXPECT_EQ(c.active_assignment_read_at.has_value(), c.id == mine.id) << c.id;
  }
  auto none = load_task_comments_with_active_assignment_read_state(db_, "task-a", std::nullopt);
  ASSERT_TRUE(none);
  // With no active assignment there is no session to report on, so the same receipts show nowhere.
  for (const auto& c : *none) EXPECT_FALSE(c.active_assignment_read_at);
  // Receipts go with their comment.
  ASSERT_TRUE(delete_task_comment(db_, mine.id));
  // Two receipts were written above; one went with its comment and the other stays.
  EXPECT_EQ(count("SELECT COUNT(*) FROM task_comment_receipts"), 1);
}

}  // namespace
}  // namespace tessellar::tasks
