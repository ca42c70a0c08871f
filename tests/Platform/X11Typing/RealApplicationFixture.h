#pragma once
// The fixture of the tests that type into real applications: one private
// desktop (Xvfb, D-Bus session, AT-SPI bus) for the whole program, and the
// application a test names started in it for each test and stopped after.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include "AtspiProbe.h"
#include "ChildProcess.h"
#include "DesktopSession.h"
#include "RealApplications.h"
#include "Platform/X11Typing/AtspiXTestTextInjectorBackend.h"
#include "QuendrixCore/Support/AtomicFile.h"
#include "QuendrixCore/Support/DiagnosticLogFile.h"
#include "QuendrixCore/Typing/DictationAXLog.h"

namespace quendrix::testing {

// Registered once, by the program that holds the tests.
class Desktop : public ::testing::Environment {
 public:
  static inline DesktopSession* session = nullptr;
  static inline std::string failure;

  void SetUp() override {
    session = new DesktopSession({.display = true, .sessionBus = true, .accessibility = true});
    if (!session->ok()) {
      failure = session->failure();
      return;
    }
    session->exportToThisProcess();
    ::setenv("XDG_DATA_HOME", (session->runtimeDir() / "data").c_str(), 1);
    resetDiagnosticLogPathForTesting();
    DictationAXLog::setEnabled(true);
    if (!AtspiProbe::connect()) failure = "cannot reach the accessibility bus";
  }
  void TearDown() override {
    DictationAXLog::setEnabled(false);
    delete session;
    session = nullptr;
  }
};

class RealApplication : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (!Desktop::failure.empty()) GTEST_FAIL() << Desktop::failure;
    std::string failure;
    app_ = startApplication(GetParam(), *Desktop::session, &failure);
    if (!app_) GTEST_FAIL() << failure;
  }
  void TearDown() override {
    auto path = diagnosticLogPath();
    if (path && (HasFailure() || std::getenv("QUENDRIX_SHOW_TYPING_TRACES"))) {
      auto log = readWholeFile(*path);
      if (log) std::cerr << "--- typing traces ---\n" << *log;
    }
    if (path) std::filesystem::remove(*path);
    app_.reset();
  }

  void expectField(const std::string& expected) {
    waitFor([&] { return app_->fieldText() == expected; });
    EXPECT_EQ(app_->fieldText(), expected);
  }

  // An application that takes no accessibility edit and drops emoji typed
  // as keys: no route puts an emoji there.
  bool dropsEmojiKeys() const { return GetParam() == "kwrite"; }

  std::unique_ptr<Application> app_;
  AtspiXTestTextInjectorBackend backend_;
};

}  // namespace quendrix::testing
