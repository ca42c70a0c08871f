// What a press of the hotkey says while no sound server answers, through the
// composition root in this process.

#include "InProcessApplication.h"

namespace quendrix {
namespace {

using namespace testing;

TEST_F(InProcess, APressWithoutASoundServerSaysTheSoundServerCannotBeReached) {
  storeSettings(StreamingMode::off);
  TempDir nowhere;
  environment_["PULSE_SERVER"] = "unix:" + (nowhere / "no-server").string();
  startInProcess();

  keyboard_->tap(kHotkey);
  ASSERT_TRUE(pumpUntil([&] { return state().dictationState().isError(); })) << state().dictationState().label();
  const std::string message = state().dictationState().message;
  EXPECT_NE(message.find("sound server"), std::string::npos) << message;
  EXPECT_EQ(message.find("denied"), std::string::npos) << message;
  EXPECT_EQ(message.find("Open Settings"), std::string::npos) << message;
}

}  // namespace
}  // namespace quendrix
