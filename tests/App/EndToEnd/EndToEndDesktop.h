#pragma once
// The private world of the end-to-end dictation tests: an Xvfb display with
// the AT-SPI bus, a PulseAudio daemon whose virtual microphone hears
// espeak-ng speech, a GTK 3 field that echoes its text to the test, XTest
// keys, and a data folder holding a generated model where the application
// expects the downloaded one. Everything is started here and stopped by PID.
//
// The model says a known sentence whatever the audio, so the typed text is
// exact; the developer tool's transcript of the same recording is what the
// field must show, with the profile's dictionary.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "ChildProcess.h"
#include "DesktopSession.h"
#include "GeneratedDictation.h"
#include "Platform/ModelDownload/ModelDownload.h"
#include "PulseAudioServer.h"
#include "QuendrixCore/Hotkeys/GlobalShortcuts.h"
#include "QuendrixCore/Profiles/ProfileStore.h"
#include "QuendrixCore/UserDefaults/UserDefaults.h"
#include "TempDir.h"
#include "XTestKeyboard.h"

namespace quendrix::testing {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr char kHotkey[] = "F9";

// Made once for all tests: the model, the speech and the tool's transcript.
struct SharedFixtures : GeneratedDictation {
  std::string toolTranscript;

  SharedFixtures() {
    if (!failure.empty()) return;
    std::string out;
    if (runCommand({QUENDRIX_TRANSCRIBE_TOOL, model.string(), speech.string()}, &out) != 0) {
      failure = "whisper-transcribe failed";
      return;
    }
    const auto at = out.find("text: ");
    toolTranscript = out.substr(at + 6, out.find('\n', at) - at - 6);
  }
};

inline SharedFixtures& shared() {
  static SharedFixtures fixtures;
  return fixtures;
}

inline std::string replaceWord(std::string text, const std::string& word, const std::string& with) {
  if (auto at = text.find(word); at != std::string::npos) text.replace(at, word.size(), with);
  return text;
}

class DictationEndToEnd : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(shared().failure.empty()) << shared().failure;
    ASSERT_TRUE(desktop_.ok()) << desktop_.failure();
    ASSERT_TRUE(audio_.ready()) << audio_.log();
    environment_ = desktop_.environment();
    for (const auto& [key, value] : audio_.environment()) {
      if (key == "PULSE_SERVER") environment_[key] = value;
    }
    shared().preparePrivateHome(home_.path(), environment_);

    field_ = openField(fieldWindow_);
    ASSERT_FALSE(fieldWindow_.empty());
    ASSERT_EQ(runCommand({"xdotool", "windowfocus", "--sync", fieldWindow_}, nullptr, environment_), 0);
    keyboard_ = std::make_unique<XTestKeyboard>(desktop_.display());
    ASSERT_TRUE(keyboard_->ok());
  }

  void TearDown() override {
    stopSpeaking();
    stopReadingField();
    if (app_) app_->stop();
  }

  // The field echoes its whole text at every change; in a long run it must
  // be read all the time, or its output pipe fills and the field stops
  // answering. fieldText() is the last text it showed.
  void readFieldWithoutPause() {
    reading_ = true;
    reader_ = std::thread([this] {
      while (reading_) {
        const std::string line = field_->readLine(200ms);
        if (line.rfind("text:", 0) != 0) continue;
        std::lock_guard lock(fieldMutex_);
        fieldText_ = line.substr(5);
      }
    });
  }
  void stopReadingField() {
    reading_ = false;
    if (reader_.joinable()) reader_.join();
  }
  std::string fieldText() {
    std::lock_guard lock(fieldMutex_);
    return fieldText_;
  }

  // The microphone hears speech until stopSpeaking().
  void speakWithoutPause() {
    speaking_ = true;
    speaker_ = std::thread([this] {
      while (speaking_) audio_.playIntoMicrophone(shared().speech);
    });
  }
  void stopSpeaking() {
    speaking_ = false;
    if (speaker_.joinable()) speaker_.join();
  }

  // A GTK 3 field that echoes its text to the test; `window` gets its X
  // window (empty when it did not show).
  std::unique_ptr<ChildProcess> openField(std::string& window) {
    ProcessOptions options;
    options.environment = environment_;
    options.environment["QUENDRIX_ECHO_TEXT"] = "1";
    options.reportFd = 3;
    auto field = std::make_unique<ChildProcess>(std::vector<std::string>{QUENDRIX_GTK3_TARGET}, options);
    window = field->readLine();
    return field;
  }

  // The profile (its dictionary maps "dictation" to "Quendrix") and the
  // dictation hotkey, stored where the application reads them at start.
  void storeSettings(StreamingMode mode, const std::string& hotkey = kHotkey) {
    ProfileStore store(home_ / "data" / "Quendrix" / "profiles.json");
    (void)store.load();
    Profile profile = store.profiles().front();
    profile.streamingMode = mode;
    profile.dictionary = {DictionaryEntry{Uuid::generate(), "dictation", "Quendrix", false, true}};
    ASSERT_TRUE(store.update(profile));
    ASSERT_TRUE(store.save());
    UserDefaults defaults(home_ / "config" / "Quendrix" / "user-defaults.json");
    ASSERT_TRUE(defaults.set(std::string(GlobalShortcuts::kDefaultsKeyPrefix) + profile.hotkey, hotkey));
  }

  void startApplication() {
    ProcessOptions options;
    options.environment = environment_;
    options.logFile = (home_ / "quendrix.log").string();
    app_ = std::make_unique<ChildProcess>(std::vector<std::string>{QUENDRIX_BINARY}, options);
    // Ready to answer later launches once it owns its name on the bus; it
    // answers them once built.
    ASSERT_TRUE(waitFor([&] { return desktop_.busNameHasOwner("org.quendrix.Quendrix") || !app_->running(); }))
        << log();
    ASSERT_TRUE(app_->running()) << log();
    // This desktop has no tray, so the popover opens as a window at start
    // and takes the focus: once it is shown, give the focus back to the
    // field, as the user would.
    ASSERT_EQ(runCommand({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^Quendrix$"}, nullptr,
                         environment_),
              0);
    ASSERT_EQ(runCommand({"xdotool", "windowfocus", "--sync", fieldWindow_}, nullptr, environment_), 0);
  }

  // Holds the hotkey while the microphone hears the speech.
  void dictate() {
    keyboard_->press(kHotkey);
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(audio_.playIntoMicrophone(shared().speech), 0);
    std::this_thread::sleep_for(300ms);
    keyboard_->release(kHotkey);
  }

  // Reads the field's echoed text until it equals `expected`; every text it
  // showed on the way is kept. `between` runs between reads (an in-process
  // application's event loop).
  bool fieldShows(const std::string& expected, std::chrono::milliseconds limit = testing::kMustHappenWithin,
                  const std::function<void()>& between = {}) {
    return fieldShowsWhere([&](const std::string& text) { return text == expected; }, limit, between);
  }
  bool fieldShowsWhere(const std::function<bool(const std::string&)>& done,
                       std::chrono::milliseconds limit = testing::kMustHappenWithin,
                       const std::function<void()>& between = {}) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (between) between();
      const std::string line = field_->readLine(between ? 20ms : 1s);
      if (line.rfind("text:", 0) == 0) {
        seen_.push_back(line.substr(5));
        if (done(seen_.back())) return true;
      }
    }
    return false;
  }

  // The log holds `text`, within `limit`.
  bool logShows(const std::string& text, std::chrono::seconds limit = 60s) {
    return waitFor([&] { return log().find(text) != std::string::npos; }, limit);
  }

  std::string log() const {
    std::ifstream in(home_ / "quendrix.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  DesktopSession desktop_{DesktopOptions{.accessibility = true}};
  PulseAudioServer audio_{PulseAudioServer::Microphone::virtualMicrophone};
  TempDir home_;
  std::map<std::string, std::string> environment_;
  std::unique_ptr<ChildProcess> field_;
  std::string fieldWindow_;
  std::unique_ptr<ChildProcess> app_;
  std::unique_ptr<XTestKeyboard> keyboard_;
  std::vector<std::string> seen_;
  std::atomic<bool> speaking_{false};
  std::thread speaker_;
  std::atomic<bool> reading_{false};
  std::thread reader_;
  std::mutex fieldMutex_;
  std::string fieldText_;
};

}  // namespace quendrix::testing
