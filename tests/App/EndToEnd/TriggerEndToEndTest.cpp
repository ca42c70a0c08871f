// The command-line triggers drive whole dictations of the real `quendrix`
// binary, as a desktop's key bindings would run them, on the private desktop
// of EndToEndDesktop.h; the text must reach the GTK 3 field exactly.

#include "EndToEndDesktop.h"

namespace quendrix {
namespace {

using namespace testing;

class TriggerEndToEnd : public DictationEndToEnd {
 protected:
  // Runs `quendrix ARGUMENTS` to its end: its exit status and what it wrote.
  std::pair<std::optional<int>, std::string> trigger(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), QUENDRIX_BINARY);
    ProcessOptions options;
    options.environment = environment_;
    const fs::path output = home_ / ("trigger-" + std::to_string(triggers_++) + ".log");
    options.logFile = output.string();
    ChildProcess command(arguments, options);
    const auto status = command.wait(120s);
    std::ifstream in(output);
    return {status, std::string(std::istreambuf_iterator<char>(in), {})};
  }
  void expectSuccess(std::vector<std::string> arguments) {
    const auto [status, output] = trigger(arguments);
    EXPECT_EQ(status, std::optional<int>(0)) << output << log();
  }
  int triggers_ = 0;
};

TEST_F(TriggerEndToEnd, PressAndReleaseDriveADictationOfTheActiveProfile) {
  storeSettings(StreamingMode::off);
  startApplication();
  expectSuccess({"--press"});
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(audio_.playIntoMicrophone(shared().speech), 0);
  std::this_thread::sleep_for(300ms);
  expectSuccess({"--release"});
  const std::string expected = replaceWord(shared().toolTranscript, "dictation", "Quendrix");
  EXPECT_TRUE(fieldShows(expected)) << "field showed: " << (seen_.empty() ? "" : seen_.back()) << "\n" << log();
}

TEST_F(TriggerEndToEnd, ToggleStartsAndFinishesADictationOfTheNamedProfileInHoldMode) {
  storeSettings(StreamingMode::off);
  startApplication();
  // Profile names match as the profiles panel compares them.
  expectSuccess({"--toggle", "--profile", " default "});
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(audio_.playIntoMicrophone(shared().speech), 0);
  std::this_thread::sleep_for(300ms);
  expectSuccess({"--toggle", "--profile=Default"});
  const std::string expected = replaceWord(shared().toolTranscript, "dictation", "Quendrix");
  EXPECT_TRUE(fieldShows(expected)) << "field showed: " << (seen_.empty() ? "" : seen_.back()) << "\n" << log();
}

TEST_F(TriggerEndToEnd, FailuresAreSaidAndNeverStartTheProgram) {
  storeSettings(StreamingMode::off);
  {
    const auto [status, output] = trigger({"--toggle"});
    EXPECT_EQ(status, std::optional<int>(1)) << output;
    EXPECT_NE(output.find("not running"), std::string::npos) << output;
    EXPECT_FALSE(desktop_.busNameHasOwner("org.quendrix.Quendrix"));
  }
  startApplication();
  struct Case {
    std::vector<std::string> arguments;
    int status;
    const char* says;
  };
  for (const Case& c : {Case{{"--press", "--profile", "Nobody"}, 2, "no profile is named \"Nobody\""},
                        Case{{"--toggle", "--release"}, 2, "only one of"},
                        Case{{"--profile", "Default"}, 2, "--profile goes with"}}) {
    const auto [status, output] = trigger(c.arguments);
    EXPECT_EQ(status, std::optional<int>(c.status)) << output;
    EXPECT_NE(output.find(c.says), std::string::npos) << output;
  }
  EXPECT_TRUE(app_->running());
  // Nothing was dictated by the refused triggers.
  EXPECT_FALSE(fieldShows("Hello", 2s));
}

}  // namespace
}  // namespace quendrix
