// How the real program starts: by the README's first command
// (scripts/run.sh), and under resource limits a user or a service manager may
// set (a small file-size limit, few file descriptors). Each runs on a private
// X display with a private session bus; the program is stopped by its PID.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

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

class ProgramStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(desktop_.ok()) << desktop_.failure();
    environment_ = privateHomeEnvironment(desktop_, home_.path());
  }

  std::unique_ptr<ChildProcess> launch(const std::vector<std::string>& command) {
    ProcessOptions options;
    options.environment = environment_;
    options.logFile = logPath(launches_++).string();
    return std::make_unique<ChildProcess>(command, options);
  }
  fs::path logPath(int launch) const { return launchLogPath(home_.path(), launch); }
  std::string logs() const { return launchLogs(home_.path(), launches_); }

  // Waits until the instance owns its bus name, or has ended.
  bool answers(ChildProcess& app) {
    return waitFor([&] { return desktop_.busNameHasOwner(kBusName) || !app.running(); }, 120s) &&
           desktop_.busNameHasOwner(kBusName) && app.running();
  }

  DesktopSession desktop_{DesktopOptions{.sessionBus = true}};
  TempDir home_;
  std::map<std::string, std::string> environment_;
  int launches_ = 0;
};

// The README's first command, as the user runs it from a checkout: the script
// builds, then runs the program it built. The test runs the script itself on a
// copy of the checkout's layout, whose build step only notes that it ran (the
// suite's own build is that step, and building again here would rebuild the
// tree the other tests run from), and whose build folder is the suite's.
TEST_F(ProgramStartTest, TheReadmesRunCommandStartsTheProgramItBuilt) {
  const fs::path checkout = home_ / "checkout";
  fs::create_directories(checkout / "scripts");
  fs::copy_file(fs::path(QUENDRIX_SOURCE_DIR) / "scripts" / "run.sh", checkout / "scripts" / "run.sh");
  const fs::path built = home_ / "build-ran";
  std::ofstream(checkout / "scripts" / "build.sh") << "#!/bin/sh\ntouch '" << built.string() << "'\n";
  fs::permissions(checkout / "scripts" / "build.sh", fs::perms::owner_all);
  fs::create_directory_symlink(QUENDRIX_BUILD_DIR, checkout / "build");

  auto app = launch({(checkout / "scripts" / "run.sh").string()});
  ASSERT_TRUE(answers(*app)) << "exit status " << app->wait(0s).value_or(-1) << "\n" << logs();
  EXPECT_TRUE(fs::exists(built)) << "the script starts the program without building it";
  // The script became the program (exec), so its PID is the program's.
  EXPECT_EQ(fs::canonical("/proc/" + std::to_string(app->pid()) + "/exe"), fs::canonical(QUENDRIX_BINARY));
  EXPECT_EQ(app->stop(), 0) << logs();
}

// With a small file-size limit a write beyond it fails (EFBIG) instead of
// ending the program: the first launch's save of its default profile fails,
// the program runs on, and no temporary file of the save is left behind.
TEST_F(ProgramStartTest, ASmallFileSizeLimitFailsTheSaveNotTheProgram) {
  auto app = launch({"prlimit", "--fsize=64", "--", QUENDRIX_BINARY});
  ASSERT_TRUE(answers(*app)) << "exit status " << app->wait(0s).value_or(-1) << "\n" << logs();
  EXPECT_EQ(app->stop(), 0) << logs();
  std::error_code error;
  for (const auto& entry : fs::recursive_directory_iterator(home_.path(), error)) {
    const std::string name = entry.path().filename().string();
    EXPECT_FALSE(name.size() > 1 && name[0] == '.' && name.find(".json.") != std::string::npos)
        << "a save's temporary file was left: " << entry.path();
  }
}

// Few file descriptors: the soft limit is raised to the hard one at start;
// where even the hard limit is too low, the program says so and ends instead
// of aborting deep inside a library or running without answering.
struct DescriptorLimit {
  const char* name;
  const char* limit;  // prlimit's soft:hard
  bool starts;
};

void PrintTo(const DescriptorLimit& limit, std::ostream* out) { *out << limit.limit; }

class DescriptorLimitTest : public ProgramStartTest, public ::testing::WithParamInterface<DescriptorLimit> {};

TEST_P(DescriptorLimitTest, StartsWithTheHardLimitOrSaysWhyNot) {
  auto app = launch({"prlimit", std::string("--nofile=") + GetParam().limit, "--", QUENDRIX_BINARY});
  if (!GetParam().starts) {
    EXPECT_EQ(app->wait(120s), std::optional<int>(1)) << logs();
    EXPECT_NE(logs().find("file descriptors"), std::string::npos) << logs();
    return;
  }
  ASSERT_TRUE(answers(*app)) << "exit status " << app->wait(0s).value_or(-1) << "\n" << logs();
  // A later launch is answered, which needs a descriptor for each client.
  auto later = launch({QUENDRIX_BINARY});
  EXPECT_EQ(later->wait(120s), std::optional<int>(0)) << logs();
  EXPECT_EQ(app->stop(), 0) << logs();
}

INSTANTIATE_TEST_SUITE_P(Limits, DescriptorLimitTest,
                         ::testing::Values(DescriptorLimit{"SoftLimitLowHardLimitHigh", "16:4096", true},
                                           DescriptorLimit{"BothLow", "16:16", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quendrix
