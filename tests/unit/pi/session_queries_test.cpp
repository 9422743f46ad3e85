#include "pi/session_queries.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/app_state.hpp"
#include "core/session_handles.hpp"
#include "core/session_tracking.hpp"
#include "pi_test_support.hpp"

namespace tessellar::pi {
namespace {

namespace fs = std::filesystem;

struct IdleRuntime : core::SessionRuntime {
  void set_subscribed(bool) override {}
  void teardown_process() override {}
};

// The application's access refuses a one-shot Pi on a session whose live Pi process the state tracks, before any
// transcript is looked at; without one the query goes on to the transcript.
// On a storage root and home of the test's own: the query's project folder must not land in the user's root.
class ApplicationOneShotAccess : public testing::PiStorageTest {};

TEST_F(ApplicationOneShotAccess, RefusesASessionWithALivePiProcess) {
  const fs::path dir = base_ / "one-shot";
  fs::create_directories(dir / "sessions");
  {
    core::AppState state(nullptr, dir);
    auto inserted = state.sessions().session_runtimes.with(
        [](auto& runtimes) { runtimes["s-live"] = std::make_shared<IdleRuntime>(); });
    ASSERT_TRUE(inserted);
    const auto access = application_one_shot_access(state);

    auto refused = get_session_model_state(access, dir, dir / "sessions", "s-live");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text.rfind("Session s-live has a live Pi process; ", 0), 0u) << refused.error().text;

    auto missing = get_session_model_state(access, dir, dir / "sessions", "s-idle");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text.find("live Pi process"), std::string::npos) << missing.error().text;
  }
}

// A live Pi that comes up while the one-shot is prepared (its first look found none) answers in place of the refusal;
// a session still without a live answer keeps the one-shot's.
TEST(LiveAnswerOr, ALivePiThatCameUpMeanwhileAnswersInPlaceOfTheRefusedOneShot) {
  int looks = 0;
  bool live = false;
  OneShotSessionAccess access;
  access.has_live_process = [&](std::string_view) -> core::Outcome<bool> { return live; };
  const std::function<LiveSessionQueries::Answer<int>(std::string_view)> ask_live =
      [&](std::string_view) -> LiveSessionQueries::Answer<int> {
    ++looks;
    if (!live) return std::nullopt;
    return core::Outcome<int>(7);
  };
  const std::function<core::Outcome<int>()> one_shot = [&]() -> core::Outcome<int> {
    live = true;  // the lane's Pi registered while the one-shot was made ready
    return core::failure(core::FailureCode::invalid, "Session s has a live Pi process; ...");
  };
  auto answered = live_answer_or<int>(access, "s", ask_live, one_shot);
  ASSERT_TRUE(answered) << answered.error().text;
  EXPECT_EQ(*answered, 7);
  EXPECT_EQ(looks, 2);

  live = false;
  const std::function<core::Outcome<int>()> missing = [] { return core::Outcome<int>(core::failure("no transcript")); };
  auto failed = live_answer_or<int>(access, "s", ask_live, missing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "no transcript");
}

}  // namespace
}  // namespace tessellar::pi
