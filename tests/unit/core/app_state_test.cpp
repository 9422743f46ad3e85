/*
 * Checks how AppState behaves through its session, remote, dispatcher, log and per-state part
 * interfaces, with googletest cases that run against real directories under the system's temp
 * path. The fixture gives a test its own directory and state, while tests that need special set-up
 * or several states build them locally. Small helpers put the state into awkward conditions: one
 * breaks a guarded field's lock by throwing inside it, another plants a fake runtime that records
 * what it is told. Other helpers turn results into plain strings or values, so that success and
 * failure can be compared in one line. Several expectations rest on order, above all that log
 * entries are read newest first and that a runtime hears calls in sequence.
 */
#include "core/app_state.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app_log.hpp"
#include "core/dispatcher_state.hpp"
#include "core/guarded.hpp"
#include "core/remote_state.hpp"
#include "core/session_tracking.hpp"
#include "core/tessellar_paths.hpp"
#include "fixtures/wait.hpp"
#include "records/agents.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tessellar;
using core::AppState;

// Owns a temp directory for as long as the object lives. Declare it before any AppState that uses
// its path, so that the state is destroyed first and the directory is still there while it shuts
// down.
class StateDir {
 public:
  StateDir() {
    std::random_device random;
    // Two random draws go into the name because create_directories accepts a directory that
    // already exists, so a name clash would let two tests share files unnoticed.
    path_ = fs::temp_directory_path() / ("tessellar-state-test-" + std::to_string(random()) + std::to_string(random()));
    fs::create_directories(path_);
  }
  // A copy would hold the same path, and the first of the two to be destroyed would delete the
  // directory under the other.
  StateDir(const StateDir&) = delete;
  StateDir& operator=(const StateDir&) = delete;
  ~StateDir() {
    std::error_code ec;
    // The overload with an error code reports failure without throwing a filesystem error, which
    // matters in a destructor; a directory that cannot be removed is simply left behind.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

class AppStateTest : public ::testing::Test {
 protected:
  // Members are built in declaration order and destroyed in reverse, so the directory has to stay
  // above the state that is constructed from its path.
  StateDir dir;
  AppState state{nullptr, dir.path()};
};

// Leaves the guarded field broken, as a body that failed half-way through would.
template <class T>
void break_lock(core::Guarded<T>& field) {
  // The exception leaves the body while the field is held, which marks the field broken, and then
  // comes out of with() unchanged. It is swallowed here so that the caller can go on to test the
  // broken field.
  try {
    (void)field.with([](auto&) { throw std::runtime_error("interrupted"); });
  } catch (const std::runtime_error&) {
  }
}

// Records what the state tells a live runtime.
class FakeRuntime : public core::SessionRuntime {
 public:
  void set_subscribed(bool subscribed) override {
    // The call is recorded before the hook runs, so a hook that upsets the state still leaves its
    // own notification visible in the list.
    calls.push_back(subscribed);
    if (on_subscribed) on_subscribed();
  }
  void teardown_process() override { ++teardowns; }
  // Holds one flag per notification in order of arrival, repeats included, so tests can tell "told
  // true again" from "not told".
  std::vector<bool> calls;
  int teardowns = 0;
  // Optional hook run inside the notification; it lets a test change the state in the middle of an
  // operation.
  std::function<void()> on_subscribed;
};

// Puts the fake straight into the guarded map under the session id. The returned pointer shares
// ownership, so a test can still read the counters after the state has let go of the runtime.
std::shared_ptr<FakeRuntime> add_runtime(AppState& state, const std::string& session_id) {
  auto runtime = std::make_shared<FakeRuntime>();
  EXPECT_TRUE(state.sessions().session_runtimes.with([&](auto& runtimes) { runtimes[session_id] = runtime; }));
  return runtime;
}

// Keeps the order of the entries, which lets callers check newest-first order and content in one
// comparison.
std::vector<std::string> targets_of(const std::vector<records::LogEntry>& entries) {
  std::vector<std::string> targets;
  for (const auto& entry : entries) targets.push_back(entry.target);
  return targets;
}

// ---- construction ---------------------------------------------------------------------------------------------

TEST(AppStateConstruction, BootstrapEntriesGoOnTopOfTheLoadedLogAndIntoTheFile) {
  StateDir dir;
  // The entry has to be in the file before the state is constructed, since the constructor is what
  // loads the earlier log.
  ASSERT_TRUE(core::append_runtime_log_entry(dir.path(), core::create_log("info", "earlier.run", "from before")));
  AppState state(nullptr, dir.path());
  EXPECT_EQ(targets_of(state.log_entries()),
            (std::vector<std::string>{"app.bootstrap", "session.backend", "earlier.run"}));
  auto file = core::load_recent_runtime_log_entries(dir.path(), 10);
  ASSERT_TRUE(file);
  // Newest first: the file got the backend entry, then the initialized one.
  EXPECT_EQ(targets_of(*file), (std::vector<std::string>{"app.bootstrap", "session.backend", "earlier.run"}));
  EXPECT_EQ(state.log_entries()[0].message, "Tessellar backend initialized");
  EXPECT_EQ(state.log_entries()[1].message,
            "Desktop mode uses real pi session files, background RPC turns, streaming session events");
}

// A part of one application: one per state, made once however many threads ask first, and gone with its state
// after the state's timers, which may still use it.
struct CountedPart {
  // Shared by all instances, so it counts parts across both states; uses below belongs to a single
  // part.
  static inline std::atomic<int> alive{0};
  std::atomic<int> uses{0};
  CountedPart() { ++alive; }
  ~CountedPart() { --alive; }
};

// Eight threads ask the first state for its part at the same moment. One address in the set and a
// use count of 8 show that they all got the same object, and the count of living parts shows that
// no spare was made and kept.
TEST(AppStateParts, EachStateHoldsItsOwnPartUntilItGoes) {
  StateDir dir;
  {
    AppState first(nullptr, dir.path() / "first");
    AppState second(nullptr, dir.path() / "second");
    std::vector<std::thread> askers;
    std::set<CountedPart*> seen;
    std::mutex seen_mutex;
    for (int i = 0; i < 8; ++i) {
      askers.emplace_back([&] {
        auto& part = first.part<CountedPart>();
        // The counter is atomic and needs no lock; the mutex below is for the set, which cannot
        // take concurrent inserts.
        ++part.uses;
        std::lock_guard lock(seen_mutex);
        seen.insert(&part);
      });
    }
    // The threads hold references to locals of this block, so they must be joined before the
    // results are read and before the block ends.
    for (auto& asker : askers) asker.join();
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_EQ(first.part<CountedPart>().uses, 8);
    EXPECT_NE(&second.part<CountedPart>(), &first.part<CountedPart>());
    // The second state's part starts at zero although the first has been used 8 times, so nothing
    // is shared between them.
    EXPECT_EQ(second.part<CountedPart>().uses, 0);
    EXPECT_EQ(CountedPart::alive, 2);
  }
  // Both states ended with the block above, and each took its part along: the count goes from 2 to
  // 0.
  EXPECT_EQ(CountedPart::alive, 0);
}

// ---- the broken-lock rule -------------------------------------------------------------------------------------

TEST(GuardedTest, ABodyThatThrowsBreaksTheLockForEveryLaterUse) {
  core::Guarded<int> value("Unable to access test state", 1);
  EXPECT_EQ(value.with([](int& v) { return ++v; }), 2);
  // The exception reaches the caller as it was thrown; only later uses see the broken lock, as an
  // error result instead of an exception.
  EXPECT_THROW((void)value.with([](int&) -> int { throw std::runtime_error("boom"); }), std::runtime_error);
  EXPECT_TRUE(value.is_broken());
  auto later = value.with([](int& v) { return v; });
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().text, "Unable to access test state");
  // A text passed with the call replaces the one given at construction, for this call's error
  // only.
  auto own_text = value.with("Unable to access live session runtime state", [](int& v) { return v; });
  ASSERT_FALSE(own_text);
  EXPECT_EQ(own_text.error().text, "Unable to access live session runtime state");
}

// One row of the table below: how to break a field, an operation that depends on it, and the text
// that operation must then give. The operation has to succeed on a fresh state, because that is
// checked first.
struct BrokenFieldCase {
  const char* name;
  std::function<void(AppState&)> break_field;
  std::function<std::string(AppState&)> call;  // the error text of an operation on that field
  const char* expected;
};

// The value of a result that must have succeeded.
template <class T>
T ok(core::Outcome<T> result) {
  // A failed expectation does not stop the test, so a default value is returned afterwards; T must
  // therefore be default-constructible.
  EXPECT_TRUE(result) << (result ? "" : result.error().text);
  return result ? std::move(*result) : T{};
}

// Handles results whose error is a plain string; the overload below handles Outcome, whose failure
// carries a code as well as a text. Success becomes a fixed marker, so a call that wrongly
// succeeds shows up as a readable mismatch.
template <class R>
std::string error_of(const std::expected<R, std::string>& result) {
  return result ? std::string("(succeeded)") : result.error();
}

template <class R>
std::string error_of(const core::Outcome<R>& result) {
  return result ? std::string("(succeeded)") : result.error().text;
}

TEST_F(AppStateTest, EveryFieldFailsWithItsOwnTextOnceItsLockIsBroken) {
  const std::vector<BrokenFieldCase> cases = {
      {"subscriptions", [](AppState& s) { break_lock(s.sessions().session_subscriptions); },
       [](AppState& s) { return error_of(s.sessions().set_session_subscription("s", true)); },
       "Unable to access session subscription state"},
      {"runs", [](AppState& s) { break_lock(s.sessions().active_session_runs); },
       [](AppState& s) { return error_of(s.sessions().begin_session_run("s", "r")); },
       "Unable to access active session run state"},
      {"control", [](AppState& s) { break_lock(s.sessions().session_control_operations); },
       [](AppState& s) { return error_of(s.sessions().last_session_control_operation("s")); },
       "Unable to access session control operation state"},
      {"runtimes", [](AppState& s) { break_lock(s.sessions().session_runtimes); },
       [](AppState& s) { return error_of(s.sessions().shutdown_all_session_runtimes()); },
       "Unable to access session runtime state"},
      {"terminal windows", [](AppState& s) { break_lock(s.sessions().terminal_windows); },
       [](AppState& s) { return error_of(s.sessions().set_terminal_window("s", "terminal-s")); },
       "Unable to access terminal window state"},
      {"terminal sessions", [](AppState& s) { break_lock(s.sessions().terminal_sessions); },
       [](AppState& s) { return error_of(s.sessions().get_terminal_session("s")); },
       "Unable to access terminal session state"},
      {"dispatcher", [](AppState& s) { break_lock(s.dispatcher().dispatcher_thread); },
       [](AppState& s) { return error_of(s.dispatcher().dispatcher_thread_registered()); },
       "Unable to access dispatcher thread state"},
      {"pi block", [](AppState& s) { break_lock(s.dispatcher().pi_dispatch_block_reason); },
       [](AppState& s) {
         // The resolver succeeds, so the broken lock is the only thing left that can make this
         // call fail.
         return error_of(s.dispatcher().sync_pi_runtime_health([] {
           return core::PiRuntimeLocation{"system", "/usr/bin/pi"};
         }));
       },
       "Unable to access PI dispatch block state"},
      {"remote clients", [](AppState& s) { break_lock(s.remote().remote_clients); },
       [](AppState& s) { return error_of(s.remote().list_remote_clients()); }, "Unable to access remote client state"},
      {"remote server", [](AppState& s) { break_lock(s.remote().remote_server); },
       [](AppState& s) { return error_of(s.remote().remote_server_snapshot()); },
       "Unable to access remote server state"},
      {"remote server error", [](AppState& s) { break_lock(s.remote().remote_server_error_slot); },
       [](AppState& s) { return error_of(s.remote().remote_server_error()); },
       "Unable to access remote server error state"},
      {"tick", [](AppState& s) { break_lock(s.dispatcher().dispatcher_tick_running); },
       [](AppState& s) {
         // The tick flag is read through the guarded field itself, so this row checks the field's
         // own default text.
         return error_of(s.dispatcher().dispatcher_tick_running.with([](bool& running) { return running; }));
       },
       "Unable to access dispatcher tick state"},
  };
  for (const auto& c : cases) {
    // A broken lock stays broken, so each row needs its own state and directory; reusing one would
    // let earlier rows spoil later ones.
    StateDir case_dir;
    AppState fresh(nullptr, case_dir.path());
    // Calling once before the break shows that the later failure comes from the broken lock and
    // not from the operation's arguments.
    EXPECT_EQ(c.call(fresh), "(succeeded)") << c.name;
    c.break_field(fresh);
    EXPECT_EQ(c.call(fresh), c.expected) << c.name;
    EXPECT_EQ(c.call(fresh), c.expected) << c.name << " (stays broken)";
  }
}

TEST_F(AppStateTest, ABrokenFieldLeavesTheOthersWorking) {
  break_lock(state.sessions().terminal_windows);
  EXPECT_TRUE(state.sessions().begin_session_run("s", "r"));
  EXPECT_EQ(ok(state.sessions().active_session_run_id("s")), std::optional<std::string>("r"));
  // Tracking stops at the broken terminal step, after the subscription step has run.
  ASSERT_TRUE(state.sessions().set_session_subscription("s", true));
  EXPECT_EQ(error_of(state.sessions().clear_session_tracking("s")), "Unable to access terminal window state");
  EXPECT_EQ(state.sessions().subscribed_session_ids()->size(), 0u);
  // The run survives because the failure at the terminal step ended the clean-up before the run
  // was removed.
  EXPECT_EQ(ok(state.sessions().active_session_run_id("s")), std::optional<std::string>("r"));
}

// Unlike a broken terminal field, a broken remote registry does not stop the clean-up: the call
// succeeds and the run is gone. A session that was never tracked also counts as success.
TEST_F(AppStateTest, ClearSessionTrackingPassesOverABrokenRemoteRegistry) {
  ASSERT_TRUE(state.sessions().begin_session_run("s", "r"));
  break_lock(state.remote().remote_clients);
  EXPECT_TRUE(state.sessions().clear_session_tracking("s"));
  EXPECT_EQ(state.sessions().is_session_running("s"), false);
  EXPECT_TRUE(state.sessions().clear_session_tracking("never-seen"));
}

TEST_F(AppStateTest, SetRemoteServerWithABrokenLockDropsTheHandle) {
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = alive;
  core::RemoteApiServerHandle handle;
  // Moving the pointer into the closure makes the handle its sole owner, so the weak pointer
  // expires exactly when the last copy of the closure is destroyed.
  handle.shutdown = [held = std::move(alive)] {};
  break_lock(state.remote().remote_server);
  EXPECT_EQ(error_of(state.remote().set_remote_server(std::move(handle))), "Unable to access remote server state");
  // An expired pointer shows that the refused handle was destroyed, not kept somewhere after the
  // error was returned.
  EXPECT_TRUE(watch.expired());
}

TEST_F(AppStateTest, StoringTheRemoteServerClearsItsLastError) {
  ASSERT_TRUE(state.remote().set_remote_server_error("bind failed"));
  core::RemoteApiServerHandle handle;
  handle.bind_host = "0.0.0.0";
  handle.port = 49500;
  handle.base_url = "http://127.0.0.1:49500";
  ASSERT_TRUE(state.remote().set_remote_server(std::move(handle)));
  EXPECT_EQ(ok(state.remote().remote_server_error()), std::optional<std::string>());
  auto snapshot = state.remote().remote_server_snapshot();
  ASSERT_TRUE(snapshot && *snapshot);
  EXPECT_EQ((*snapshot)->port, 49500);
  // Taking hands the handle to the caller and empties the slot, so the next snapshot succeeds but
  // holds no value.
  auto taken = state.remote().take_remote_server();
  ASSERT_TRUE(taken && *taken);
  EXPECT_EQ(ok(state.remote().remote_server_snapshot()), std::optional<core::RemoteServerSnapshot>());
}

// ---- the remote event broadcast -------------------------------------------------------------------------------

records::RemoteEventEnvelope publish(AppState& state, const std::string& topic = "task.updated") {
  // Sends a small fixed payload with the four optional arguments left empty; callers look at the
  // envelope's sequence, id and timestamp.
  return state.remote().publish_remote_event_value(topic, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                                   json::JsonValue(nlohmann::json{{"n", 1}}));
}

// The number of events must stay above remote_event_capacity, or the slow receiver would not lag
// and the unsigned subtraction below would wrap. If the capacity were 500, for example, the slow
// receiver would report 100 missed and continue at sequence 101.
TEST_F(AppStateTest, ASlowReceiverLagsWhileAFastOneMissesNothing) {
  auto fast = state.remote().subscribe_remote_events();
  auto slow = state.remote().subscribe_remote_events();
  std::vector<std::uint64_t> fast_seen;
  for (int i = 0; i < 600; ++i) {
    publish(state, i % 2 ? "task.updated" : "session.updated");
    // Reading after every publish keeps at most one event waiting, so this receiver cannot fall
    // behind.
    auto got = fast.try_recv();
    ASSERT_EQ(got.status, core::RemoteEventReceiver::Status::received);
    fast_seen.push_back(got.envelope->sequence);
  }
  for (std::uint64_t i = 0; i < 600; ++i) ASSERT_EQ(fast_seen[i], i + 1);
  EXPECT_EQ(fast.try_recv().status, core::RemoteEventReceiver::Status::empty);

  auto first = slow.try_recv();
  // The lag is reported once, in place of an event; the reads after it carry on from the oldest
  // event still kept.
  ASSERT_EQ(first.status, core::RemoteEventReceiver::Status::lagged);
  EXPECT_EQ(first.missed, 600u - core::remote_event_capacity);
  std::uint64_t expected = 600 - core::remote_event_capacity + 1;
  for (;;) {
    auto got = slow.try_recv();
    if (got.status == core::RemoteEventReceiver::Status::empty) break;
    ASSERT_EQ(got.status, core::RemoteEventReceiver::Status::received);
    ASSERT_EQ(got.envelope->sequence, expected++);
  }
  // The counter moves one past the last event read, so 601 proves that the loop reached event 600
  // and did not end early.
  EXPECT_EQ(expected, 601u);
}

TEST_F(AppStateTest, PublishingWithoutReceiversStillNumbersAndReturnsTheEnvelope) {
  auto first = publish(state, "task.updated");
  auto second = publish(state, "inbox.updated");
  EXPECT_EQ(first.sequence, 1u);
  EXPECT_EQ(second.sequence, 2u);
  EXPECT_TRUE(first.id.starts_with("remote-event-"));
  EXPECT_TRUE(first.timestamp.ends_with("+00:00"));
  // A receiver sees only what is published after it subscribes: the two earlier events are not
  // replayed, and its first one carries sequence 3.
  auto late = state.remote().subscribe_remote_events();
  EXPECT_EQ(late.try_recv().status, core::RemoteEventReceiver::Status::empty);
  publish(state);
  auto got = late.try_recv();
  ASSERT_EQ(got.status, core::RemoteEventReceiver::Status::received);
  EXPECT_EQ(got.envelope->sequence, 3u);
}

TEST_F(AppStateTest, ConcurrentPublishersTakeEverySequenceNumberOnce) {
  // Subscribing before the threads start is what lets this receiver see all 400 events.
  auto receiver = state.remote().subscribe_remote_events();
  std::vector<std::thread> threads;
  std::vector<std::vector<std::uint64_t>> taken(4);
  for (int t = 0; t < 4; ++t) {
    // The loop index is captured by value because it changes while the threads run. Each thread
    // appends to its own inner vector, and the outer one is sized beforehand, so the appends need
    // no lock.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) taken[t].push_back(publish(state).sequence);
    });
  }
  std::set<std::uint64_t> received;
  while (received.size() < 400) {
    auto got = receiver.recv_for(std::chrono::seconds(5));
    ASSERT_EQ(got.status, core::RemoteEventReceiver::Status::received);
    received.insert(got.envelope->sequence);
  }
  for (auto& thread : threads) thread.join();
  std::set<std::uint64_t> all;
  for (const auto& list : taken) all.insert(list.begin(), list.end());
  // Four threads with 100 events each give 400 numbers. 400 distinct values with lowest 1 and
  // highest 400 leave no room for a gap or a duplicate.
  EXPECT_EQ(all.size(), 400u);
  EXPECT_EQ(*all.begin(), 1u);
  EXPECT_EQ(*all.rbegin(), 400u);
  EXPECT_EQ(received, all);
}

// ---- session runs, subscriptions, runtimes ----------------------------------------------------------------------

TEST_F(AppStateTest, OneRunPerSessionAndOnlyItsOwnEndRemovesIt) {
  ASSERT_TRUE(state.sessions().begin_session_run("s", "run-1"));
  const auto second = state.sessions().begin_session_run("s", "run-2");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, core::FailureCode::busy);
  EXPECT_EQ(second.error().text, "This session is already processing a message");
  EXPECT_EQ(ok(state.sessions().active_session_run_id("s")), std::optional<std::string>("run-1"));
  // Ending a run under another id reports success but changes nothing, so a late end from run-2
  // cannot remove run-1.
  ASSERT_TRUE(state.sessions().end_session_run("s", "run-2"));
  EXPECT_EQ(state.sessions().is_session_running("s"), true);
  ASSERT_TRUE(state.sessions().end_session_run("s", "run-1"));
  EXPECT_EQ(state.sessions().is_session_running("s"), false);
  ASSERT_TRUE(state.sessions().begin_session_run("s", "run-3"));
  // Clearing takes no run id and removes whichever run is active, here run-3.
  ASSERT_TRUE(state.sessions().clear_active_session_run("s"));
  EXPECT_EQ(ok(state.sessions().active_session_run_id("s")), std::optional<std::string>());
}

TEST_F(AppStateTest, TheRuntimeIsToldWhenItsLastFollowerGoes) {
  auto runtime = add_runtime(state, "s");
  ASSERT_TRUE(state.sessions().set_session_subscription("s", true));
  ASSERT_TRUE(state.remote().register_remote_client("c1", "hosted_web", "device-1", "Phone", std::nullopt));
  ASSERT_TRUE(state.remote().set_remote_session_subscription("c1", "s", true));
  ASSERT_TRUE(state.sessions().set_session_subscription("s", false));
  EXPECT_EQ(state.sessions().has_session_subscribers("s"), true);
  auto released = state.remote().unregister_remote_client("c1");
  ASSERT_TRUE(released);
  EXPECT_EQ(*released, std::vector<std::string>{"s"});
  // In order: the desktop follows, client c1 follows, the desktop leaves while c1 still follows,
  // c1 is unregistered. The flag says whether anyone still follows, so the third call is true and
  // only the last is false.
  EXPECT_EQ(runtime->calls, (std::vector<bool>{true, true, true, false}));
  EXPECT_EQ(state.sessions().has_session_subscribers("s"), false);
}

TEST_F(AppStateTest, ShutdownTearsDownEveryRuntimeOnce) {
  auto a = add_runtime(state, "a");
  auto b = add_runtime(state, "b");
  // The result is the number of runtimes torn down. The map is emptied as well, which is why a
  // second shutdown finds 0 and the teardown counts stay at 1.
  EXPECT_EQ(state.sessions().shutdown_all_session_runtimes(), 2u);
  EXPECT_EQ(a->teardowns, 1);
  EXPECT_EQ(b->teardowns, 1);
  EXPECT_EQ(state.sessions().shutdown_all_session_runtimes(), 0u);
  EXPECT_EQ(state.sessions().active_runtime_session_ids()->size(), 0u);
}

// ---- dispatcher and Pi health ---------------------------------------------------------------------------------

TEST_F(AppStateTest, DispatcherChecksCountAndWakeTheRegisteredThread) {
  // Checks are counted from 1 even while no dispatcher thread is registered to be woken.
  EXPECT_EQ(state.dispatcher().request_dispatcher_check(), 1u);
  EXPECT_EQ(state.dispatcher().request_dispatcher_check(), 2u);
  EXPECT_EQ(state.dispatcher().dispatcher_thread_registered(), false);

  std::atomic<bool> registered{false};
  std::atomic<std::uint64_t> seen{0};
  std::thread dispatcher([&] {
    ASSERT_TRUE(state.dispatcher().register_dispatcher_thread(core::ThreadHandle::current()));
    registered = true;
    const auto before = state.dispatcher().dispatcher_wake_counter.load();
    // The loop watches the counter and not the return from parking, so a park that ends without a
    // new check just leads to another one.
    while (state.dispatcher().dispatcher_wake_counter.load() == before)
      core::ThreadHandle::park_for(std::chrono::seconds(30));
    seen = state.dispatcher().dispatcher_wake_counter.load();
  });
  EXPECT_TRUE(tessellar::testing::wait_until([&] { return registered.load(); }, std::chrono::seconds(10),
                                             std::chrono::milliseconds(1)));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(state.dispatcher().request_dispatcher_check(), 3u);
  dispatcher.join();
  EXPECT_EQ(seen.load(), 3u);
  // The limit is well below the 30 second park, so passing means the request woke the thread and
  // it did not merely time out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));

  // Through the one door a check also says why it was asked for.
  EXPECT_EQ(core::request_dispatcher_check(state, "session.run.stall_timeout"), 4u);
  const auto entries = state.log_entries();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.front().target, "dispatcher.tick.requested");
  EXPECT_EQ(entries.front().message, "Requested dispatcher check 4 after session.run.stall_timeout");
}

TEST_F(AppStateTest, PiHealthLogsEachChangeOfTheBlockReasonOnce) {
  // Builds a resolver that holds its own copy of the reason, since the parameter is gone by the
  // time the resolver is called.
  auto fail_with = [](std::string reason) {
    return [reason] {
      return core::Outcome<core::PiRuntimeLocation>(core::failure(core::FailureCode::not_found, reason));
    };
  };
  auto succeed = [] { return core::Outcome<core::PiRuntimeLocation>(core::PiRuntimeLocation{"bundled", "/opt/pi"}); };
  // The resolver's failure comes back whole, its code with it.
  auto blocked = state.dispatcher().sync_pi_runtime_health(fail_with("no pi"));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().code, core::FailureCode::not_found);
  EXPECT_EQ(blocked.error().text, "no pi");
  EXPECT_EQ(error_of(state.dispatcher().sync_pi_runtime_health(fail_with("no pi"))), "no pi");
  EXPECT_EQ(error_of(state.dispatcher().sync_pi_runtime_health(fail_with("bad pi"))), "bad pi");
  EXPECT_EQ(state.dispatcher().sync_pi_runtime_health(succeed), std::string("/opt/pi"));
  EXPECT_EQ(state.dispatcher().sync_pi_runtime_health(succeed), std::string("/opt/pi"));
  std::vector<std::string> messages;
  for (const auto& entry : state.log_entries()) {
    // The state also logs its own start-up entries, so only the dispatch targets are kept.
    if (entry.target.starts_with("pi.dispatch.")) messages.push_back(entry.level + " " + entry.message);
  }
  // Five syncs give three lines, newest first: the repeated "no pi" and the second success change
  // nothing and are not logged.
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "info Pi runtime is available again from bundled at /opt/pi. Dispatching re-enabled.",
                          "error Dispatching disabled because Pi runtime resolution failed: bad pi",
                          "error Dispatching disabled because Pi runtime resolution failed: no pi",
                      }));
}

TEST_F(AppStateTest, AuditLinesNameTheDesktopUserWithoutAContextAndNoPermission) {
  state.log_authorized_action("audit.tasks", "update", std::nullopt, std::nullopt, "task-1", "allowed");
  state.log_authorized_action("audit.tasks", "delete", records::AuthorizationContext{"agent", "agent-7"},
                              "tasks.delete", "task-2", "denied");
  const auto entries = state.log_entries();
  // Index 1 is the first call, because the newest entry comes first. A missing context is written
  // as the desktop user and a missing permission as "none".
  EXPECT_EQ(entries[1].message, "action=update actor=user:desktop-user permission=none object=task-1 outcome=allowed");
  EXPECT_EQ(entries[0].message,
            "action=delete actor=agent:agent-7 permission=tasks.delete object=task-2 outcome=denied");
  EXPECT_EQ(entries[0].target, "audit.tasks");
}

// ---- the remote client registry -------------------------------------------------------------------------------

TEST_F(AppStateTest, RegistryBasics) {
  ASSERT_TRUE(state.remote().register_remote_client("c1", "hosted_web", "device-1", "Phone", std::nullopt));
  auto listed = state.remote().list_remote_clients();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_TRUE((*listed)[0].foregrounded);
  EXPECT_EQ((*listed)[0].connected_at, (*listed)[0].last_seen_at);

  // An unknown client is an error only when subscribing; unregistering it gives an empty list, the
  // query gives false, and touching it succeeds.
  auto ghost = state.remote().set_remote_session_subscription("ghost", "s", true);
  ASSERT_FALSE(ghost);
  EXPECT_EQ(ghost.error().code, core::FailureCode::not_found);
  EXPECT_EQ(ghost.error().text, "Remote client ghost is not registered");
  EXPECT_EQ(state.remote().unregister_remote_client("ghost"), std::vector<std::string>{});
  EXPECT_EQ(state.remote().remote_client_is_subscribed_to_session("ghost", "s"), false);
  EXPECT_TRUE(state.remote().touch_remote_client("ghost"));

  ASSERT_TRUE(state.remote().set_remote_session_subscription("c1", "s1", true));
  ASSERT_TRUE(state.remote().set_remote_session_subscription("c1", "s2", true));
  // Registering the same id again starts over.
  ASSERT_TRUE(state.remote().register_remote_client("c1", "remote_driver", std::nullopt, std::nullopt, "project-1"));
  listed = state.remote().list_remote_clients();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].client_kind, "remote_driver");
  EXPECT_EQ((*listed)[0].subscribed_session_count, 0);
  EXPECT_EQ((*listed)[0].active_project_id, std::optional<std::string>("project-1"));
}

TEST_F(AppStateTest, ClientsAreListedLastSeenFirstAndCountedPerDevice) {
  ASSERT_TRUE(state.remote().register_remote_client("a", "hosted_web", "device-1", "Phone", std::nullopt));
  // The pauses give the clients distinct last-seen times; without them the order checked below
  // could rest on ties.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(state.remote().register_remote_client("b", "hosted_web", "device-1", "Phone", std::nullopt));
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(state.remote().register_remote_client("c", "remote_driver", std::nullopt, std::nullopt, std::nullopt));
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // Changing the foreground flag also counts as being seen, which moves "a" from oldest to first,
  // ahead of "c" and "b".
  ASSERT_TRUE(state.remote().set_remote_client_foregrounded("a", false));
  auto listed = state.remote().list_remote_clients();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0].client_id, "a");
  EXPECT_FALSE((*listed)[0].foregrounded);
  EXPECT_EQ((*listed)[1].client_id, "c");
  EXPECT_EQ((*listed)[2].client_id, "b");

  std::vector<records::RemoteDeviceRecord> devices(2);
  devices[0].id = "device-1";
  devices[1].id = "device-2";
  devices[1].active_client_count = 9;
  auto counted = state.remote().with_remote_device_client_counts(devices);
  ASSERT_TRUE(counted);
  // Clients "a" and "b" share device-1, and "a" counts although it is in the background. The 9
  // preset on device-2 is replaced by 0, so counts are worked out afresh and not added to.
  EXPECT_EQ((*counted)[0].active_client_count, 2);
  EXPECT_EQ((*counted)[1].active_client_count, 0);
}

TEST_F(AppStateTest, UnregisteringGoesOnWithTheOtherSessionsWhenOneFails) {
  // Session "a" is followed on the desktop too; telling its runtime breaks the registry's lock. "b" then cannot be
  // synced (it needs the registry), "c" still can (the desktop follows it, so the registry is not consulted).
  auto a = add_runtime(state, "a");
  auto b = add_runtime(state, "b");
  auto c = add_runtime(state, "c");
  ASSERT_TRUE(state.sessions().set_session_subscription("a", true));
  ASSERT_TRUE(state.sessions().set_session_subscription("c", true));
  ASSERT_TRUE(state.remote().register_remote_client("client", "hosted_web", std::nullopt, std::nullopt, std::nullopt));
  for (const char* id : {"a", "b", "c"})
    ASSERT_TRUE(state.remote().set_remote_session_subscription("client", id, true));
  // Subscribing has already notified the fakes, so the lists are emptied to leave only what
  // unregistering causes.
  a->calls.clear();
  b->calls.clear();
  c->calls.clear();
  // The hook fires while "a" is being synced, so the test depends on "b" being handled after "a".
  a->on_subscribed = [&] { break_lock(state.remote().remote_clients); };

  auto result = state.remote().unregister_remote_client("client");
  // The failure over "b" is still what the caller gets, even though the work went on to "c".
  EXPECT_EQ(error_of(result), "Unable to access remote client state");
  EXPECT_EQ(a->calls, std::vector<bool>{true});
  EXPECT_TRUE(b->calls.empty());
  EXPECT_EQ(c->calls, std::vector<bool>{true});
}

}  // namespace
