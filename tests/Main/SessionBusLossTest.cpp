// The session bus dies under the running program (a crashed or restarted
// dbus-daemon): the program runs on without it, says what stopped working,
// and is found on the bus again once a new one is there.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "ChildProcess.h"
#include "DesktopSession.h"
#include "ProgramLaunches.h"
#include "TempDir.h"

namespace quendrix {
namespace {

using namespace testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr char kBusName[] = "org.quendrix.Quendrix";

class SessionBusLossTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(desktop_.ok()) << desktop_.failure();
    environment_ = privateHomeEnvironment(desktop_, home_.path());
  }

  std::unique_ptr<ChildProcess> launch(std::vector<std::string> arguments = {}) {
    arguments.insert(arguments.begin(), QUENDRIX_BINARY);
    ProcessOptions options;
    options.environment = environment_;
    options.logFile = launchLogPath(home_.path(), launches_++).string();
    return std::make_unique<ChildProcess>(arguments, options);
  }
  std::string log(int launch = 0) const { return launchLog(home_.path(), launch); }

  DesktopSession desktop_{DesktopOptions{.sessionBus = true, .accessibility = true}};
  TempDir home_;
  std::map<std::string, std::string> environment_;
  int launches_ = 0;
};

TEST_F(SessionBusLossTest, RunsOnWithoutTheBusAndIsFoundOnTheNextOne) {
  auto app = launch();
  ASSERT_TRUE(waitFor([&] { return desktop_.busNameHasOwner(kBusName) || !app->running(); }, 120s)) << log();
  ASSERT_TRUE(app->running()) << log();
  // Built and serving: a later launch is answered.
  ASSERT_EQ(launch()->wait(120s), std::optional<int>(0)) << log(1);

  desktop_.stopSessionBus();
  ASSERT_TRUE(waitFor([&] { return log().find("session bus is gone") != std::string::npos || !app->running(); }))
      << log();
  ASSERT_TRUE(app->running()) << "the program ended with the bus\n" << log();
  // Later launches still find it, through the lock and its socket.
  auto later = launch();
  EXPECT_EQ(later->wait(120s), std::optional<int>(0)) << log(2);

  ASSERT_TRUE(desktop_.startSessionBus());
  EXPECT_TRUE(waitFor([&] { return desktop_.busNameHasOwner(kBusName) || !app->running(); }, 120s)) << log();
  EXPECT_TRUE(app->running()) << log();
  // A trigger on the new bus reaches it, and it still runs when that bus goes too.
  auto trigger = launch({"--release"});
  EXPECT_EQ(trigger->wait(120s), std::optional<int>(0)) << log(3);
  desktop_.stopSessionBus();
  std::this_thread::sleep_for(1s);  // what must not happen: the end of the program
  EXPECT_TRUE(app->running()) << log();
  EXPECT_EQ(app->stop(), 0) << log();
}

}  // namespace
}  // namespace quendrix
