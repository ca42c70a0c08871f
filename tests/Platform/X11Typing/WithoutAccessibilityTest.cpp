// Typing into an application that is not on any accessibility bus (the
// session has none): everything goes through keys, nothing blocks, and
// nothing is cleared blindly. The GTK target echoes its field's text to us.

#include <gtest/gtest.h>

#include "ChildProcess.h"
#include "DesktopSession.h"
#include "Platform/X11Typing/AtspiXTestTextInjectorBackend.h"
#include "QuendrixCore/Typing/TextInjector.h"

namespace quendrix {
namespace {

using namespace testing;

class WithoutAccessibility : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!session_.ok()) GTEST_FAIL() << session_.failure();
    session_.exportToThisProcess();
    ProcessOptions options;
    options.environment = session_.environment();
    options.environment["QUENDRIX_ECHO_TEXT"] = "1";
    options.environment["NO_AT_BRIDGE"] = "1";
    options.reportFd = 3;
    target_ = std::make_unique<ChildProcess>(std::vector<std::string>{QUENDRIX_GTK3_TARGET}, options);
    const std::string window = target_->readLine(std::chrono::seconds(15));
    ASSERT_FALSE(window.empty());
    ASSERT_EQ(runCommand({"xdotool", "windowfocus", "--sync", window}, nullptr, session_.environment()), 0);
  }

  // Reads the echoed text until it equals `expected` or nothing more comes.
  bool fieldShows(const std::string& expected) {
    for (;;) {
      const std::string line = target_->readLine(std::chrono::seconds(3));
      if (line.empty()) return last_ == expected;
      if (line.rfind("text:", 0) == 0) last_ = line.substr(5);
      if (last_ == expected) return true;
    }
  }

  DesktopSession session_{DesktopOptions{.accessibility = false}};
  std::unique_ptr<ChildProcess> target_;
  std::string last_;
};

TEST_F(WithoutAccessibility, TypesKeysAndRefusesToClearBlindly) {
  AtspiXTestTextInjectorBackend backend;
  TextInjector injector(TypingConfiguration::defaults(), backend);
  EXPECT_EQ(injector.inject("caf\u00e9 \u2013 na\u00efve \U0001F600 \u00df\u00f8\u20ac"),
            InjectionPath::syntheticKeystrokes);
  EXPECT_TRUE(fieldShows("caf\u00e9 \u2013 na\u00efve \U0001F600 \u00df\u00f8\u20ac"));

  // Without a readable field, one press per character (GTK erases clusters).
  ASSERT_TRUE(injector.replaceLastPartial("na\u00efve \U0001F600 \u00df\u00f8\u20ac", "na\u00efve!"));
  EXPECT_TRUE(fieldShows("caf\u00e9 \u2013 na\u00efve!"));

  EXPECT_EQ(injector.clearFocusedField(), unexpected(InjectionError::noFocusedElement));
  EXPECT_EQ(backend.attemptAccessibilityInsert("x"), unexpected(InjectionError::noFocusedElement));
  EXPECT_FALSE(backend.focusedElementIdentity().empty());  // the X focus window still tells fields apart
  EXPECT_TRUE(fieldShows("caf\u00e9 \u2013 na\u00efve!"));
}

}  // namespace
}  // namespace quendrix
