// The permissions centre over substitute probes on the manual executor: what
// it publishes, when it polls, and what the checks and requests answer.

#include "App/Permissions/PermissionsCenter.h"

#include <gtest/gtest.h>

#include <thread>

#include "AppTestDoubles.h"
#include "ManualExecutor.h"

namespace quendrix {
namespace {

using testing::FakePermissionProbes;

class PermissionsCenterTest : public ::testing::Test {
 protected:
  // Runs `action`, then posted work until `which` has published `count`
  // more statuses.
  template <class Action>
  void expectPublications(PermissionsCenter& which, int count, Action action) {
    int seen = 0;
    auto subscription = which.observe([&] { ++seen; });
    action();
    ASSERT_TRUE(main.runUntil([&] { return seen >= count; }));
  }
  // Runs what the centre's queue posts back within a short while; for checks
  // that nothing happens.
  void drain() {
    for (int i = 0; i < 10; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      main.runUntilIdle();
    }
  }
  template <class T>
  void waitFor(const std::optional<T>& answer) {
    ASSERT_TRUE(main.runUntil([&] { return answer.has_value(); }));
  }

  testing::ManualExecutor main;
  std::shared_ptr<FakePermissionProbes> probes = std::make_shared<FakePermissionProbes>();
  PermissionsCenter center{main, probes};
};

TEST_F(PermissionsCenterTest, RawValues) {
  for (auto status : {PermissionStatus::granted, PermissionStatus::denied, PermissionStatus::notRequested}) {
    EXPECT_EQ(permissionStatusFromRawValue(rawValue(status)), status);
  }
  EXPECT_EQ(permissionStatusFromRawValue("authorized"), std::nullopt);
}

TEST_F(PermissionsCenterTest, NothingIsKnownBeforeTheFirstProbe) {
  EXPECT_EQ(center.microphone(), PermissionStatus::notRequested);
  EXPECT_EQ(center.accessibility(), PermissionStatus::notRequested);
  EXPECT_FALSE(center.keystrokesAvailable());
}

TEST_F(PermissionsCenterTest, StartPublishesWhatTheProbesFind) {
  struct Case {
    const char* name;
    PermissionStatus microphone;
    AccessibilityProbe accessibility;
    PermissionStatus wantAccessibility;
  };
  const Case cases[] = {
      {"everything there", PermissionStatus::granted, {true, true}, PermissionStatus::granted},
      {"no default source", PermissionStatus::denied, {true, true}, PermissionStatus::granted},
      {"accessibility bus off: keys only", PermissionStatus::granted, {true, false}, PermissionStatus::denied},
      {"no XTest", PermissionStatus::granted, {false, true}, PermissionStatus::denied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto probes = std::make_shared<FakePermissionProbes>();
    probes->set(c.microphone, c.accessibility);
    PermissionsCenter fresh(main, probes);
    int notifications = 0;
    auto subscription = fresh.observe([&] { ++notifications; });
    expectPublications(fresh, 2, [&] { fresh.start(); });
    EXPECT_EQ(fresh.microphone(), c.microphone);
    EXPECT_EQ(fresh.accessibility(), c.wantAccessibility);
    EXPECT_EQ(fresh.keystrokesAvailable(), c.accessibility.keystrokes);
    EXPECT_EQ(notifications, 2);  // one per status
    fresh.setApplicationActive(false);
  }
}

TEST_F(PermissionsCenterTest, PollsWhileActiveAndStopsWhenResigned) {
  expectPublications(center, 2, [&] { center.start(); });
  const int afterStart = probes->microphoneProbes;
  center.start();  // a second start changes nothing
  drain();
  EXPECT_EQ(probes->microphoneProbes, afterStart);

  probes->set(PermissionStatus::denied, {true, true});
  expectPublications(center, 2, [&] { main.advance(PermissionsCenter::pollInterval); });
  EXPECT_EQ(center.microphone(), PermissionStatus::denied);

  center.setApplicationActive(false);
  const int resigned = probes->microphoneProbes;
  main.advance(PermissionsCenter::pollInterval * 4);
  drain();
  EXPECT_EQ(probes->microphoneProbes, resigned);

  // Activation reads at once and polls again.
  probes->set(PermissionStatus::granted, {true, true});
  expectPublications(center, 2, [&] { center.setApplicationActive(true); });
  EXPECT_EQ(center.microphone(), PermissionStatus::granted);
  expectPublications(center, 2, [&] { main.advance(PermissionsCenter::pollInterval); });
  EXPECT_EQ(probes->microphoneProbes, resigned + 2);
}

TEST_F(PermissionsCenterTest, EnsureMicrophoneProbesAfresh) {
  std::optional<PermissionStatus> answer;
  probes->set(PermissionStatus::denied, {true, true});
  center.ensureMicrophone([&](PermissionStatus s) { answer = s; });
  waitFor(answer);
  EXPECT_EQ(answer, PermissionStatus::denied);
  EXPECT_EQ(center.microphone(), PermissionStatus::denied);

  probes->set(PermissionStatus::granted, {true, true});
  answer.reset();
  center.requestMicrophone([&](PermissionStatus s) { answer = s; });
  waitFor(answer);
  EXPECT_EQ(answer, PermissionStatus::granted);
}

TEST_F(PermissionsCenterTest, EnsureAccessibilitySwitchesTheBusOnOnlyWhenNeeded) {
  struct Case {
    const char* name;
    AccessibilityProbe found;
    bool busCanBeEnabled;
    PermissionStatus want;
    int wantEnableRequests;
  };
  const Case cases[] = {
      {"already granted", {true, true}, true, PermissionStatus::granted, 0},
      {"bus off, switched on", {true, false}, true, PermissionStatus::granted, 1},
      {"bus off, stays off", {true, false}, false, PermissionStatus::denied, 1},
      {"no XTest", {false, false}, true, PermissionStatus::denied, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto probes = std::make_shared<FakePermissionProbes>();
    probes->set(PermissionStatus::granted, c.found);
    probes->busCanBeEnabled = c.busCanBeEnabled;
    PermissionsCenter fresh(main, probes);
    std::optional<PermissionStatus> answer;
    fresh.ensureAccessibility([&](PermissionStatus s) { answer = s; });
    waitFor(answer);
    EXPECT_EQ(answer, c.want);
    EXPECT_EQ(fresh.accessibility(), c.want);
    EXPECT_EQ(probes->enableRequests, c.wantEnableRequests);
  }
}

TEST_F(PermissionsCenterTest, NoCompletionReachesACentreThatIsGone) {
  auto probes = std::make_shared<FakePermissionProbes>();
  bool called = false;
  {
    PermissionsCenter shortLived(main, probes);
    shortLived.ensureMicrophone([&](PermissionStatus) { called = true; });
  }
  drain();
  EXPECT_FALSE(called);
}

TEST_F(PermissionsCenterTest, SettingsLaunchersSayWhetherAToolExists) {
  EXPECT_TRUE(center.openMicrophoneSettings());
  probes->settingsToolInstalled = false;
  EXPECT_FALSE(center.openAccessibilitySettings());
  EXPECT_EQ(probes->microphoneSettingsOpened, 1);
  EXPECT_EQ(probes->accessibilitySettingsOpened, 1);
}

}  // namespace
}  // namespace quendrix
