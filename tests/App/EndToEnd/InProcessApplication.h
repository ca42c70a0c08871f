#pragma once
// The composition root in the test's own process, over the private desktop,
// microphone and data folder of EndToEndDesktop.h: its state is read here
// as the popover reads it.

#include <QCoreApplication>
#include <cstdlib>

#include "App/AppContainer.h"
#include "App/QtMainExecutor.h"
#include "App/State/AppViewModel.h"
#include "EndToEndDesktop.h"

namespace quendrix::testing {

class InProcess : public DictationEndToEnd {
 public:
  // The composition root over this test's environment.
  void startInProcess() {
    for (const auto& [key, value] : environment_) ::setenv(key.c_str(), value.c_str(), 1);
    application_ = std::make_unique<QCoreApplication>(argc_, argv_);
    main_ = std::make_unique<QtMainExecutor>();
    container_ = std::make_unique<AppContainer>(*main_);
  }
  void TearDown() override {
    container_.reset();
    main_.reset();
    application_.reset();
    DictationEndToEnd::TearDown();
  }

  AppViewModel& state() { return container_->viewModel(); }
  static void pump() { QCoreApplication::processEvents(QEventLoop::AllEvents, 20); }
  bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = testing::kMustHappenWithin) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) pump();
    return done();
  }
  void pumpFor(std::chrono::milliseconds span) {
    const auto until = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < until) pump();
  }

  // Holds the hotkey while the microphone hears the speech, with the event
  // loop running.
  void dictateHere() {
    keyboard_->press(kHotkey);
    ASSERT_TRUE(pumpUntil([&] { return state().dictationState() == DictationState::recording(); }))
        << state().dictationState().label();
    ASSERT_EQ(audio_.playIntoMicrophone(shared().speech), 0);
    pumpFor(300ms);
    keyboard_->release(kHotkey);
  }

 private:
  int argc_ = 1;
  char name_[16] = "EndToEndTest";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<QCoreApplication> application_;
  std::unique_ptr<QtMainExecutor> main_;
  std::unique_ptr<AppContainer> container_;
};

}  // namespace quendrix::testing
