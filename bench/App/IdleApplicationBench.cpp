// The running application at rest: CPU over 60 s with no dictation, and
// resident memory before and after the first dictation (which loads the
// model). The real `quendrix` binary on a private Xvfb with AT-SPI, a private
// PulseAudio with a virtual microphone and a private data folder holding a
// generated base-sized model, all started here and stopped by PID.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "ChildProcess.h"
#include "DesktopSession.h"
#include "Platform/ModelDownload/ModelDownload.h"
#include "PulseAudioServer.h"
#include "QuendrixCore/Hotkeys/GlobalShortcuts.h"
#include "QuendrixCore/Profiles/ProfileStore.h"
#include "QuendrixCore/UserDefaults/UserDefaults.h"
#include "TempDir.h"
#include "XTestKeyboard.h"

namespace {

using namespace quendrix;
using namespace quendrix::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr char kSentence[] = "Hello world. This is a dictation test.";

// Kilobytes of resident memory of a process.
double residentKB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6));
  }
  return 0;
}

// User plus system CPU time of a process, in seconds.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), {});
  std::istringstream fields(all.substr(all.rfind(')') + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) {
      stime = std::stod(field);
      break;
    }
  }
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

void BM_IdleApplication(benchmark::State& state) {
  TempDir dir;
  const fs::path data = dir / "data", config = dir / "config";
  ModelDownloadSettings settings;
  settings.modelsDirectory = data / "Quendrix" / "Models";
  const fs::path model = *modelFilePath(WhisperModel::tiny, settings);  // the model selected at start
  fs::create_directories(model.parent_path());
  if (runCommand({"/usr/bin/python3", QUENDRIX_MAKE_MODEL, "--out", model.string(), "--preset", "base", "--say",
                  std::string("<|0.00|>") + kSentence}) != 0) {
    return state.SkipWithError("make_model.py failed");
  }
  const fs::path raw = dir / "speech22.wav", speech = dir / "speech.wav";
  runCommand({"espeak-ng", "-w", raw.string(), "Hello world, this is a dictation test"});
  runCommand({"sox", raw.string(), "-r", "16000", "-c", "1", speech.string()});

  DesktopSession desktop(DesktopOptions{.accessibility = true});
  PulseAudioServer audio(PulseAudioServer::Microphone::virtualMicrophone);
  if (!desktop.ok() || !audio.ready()) return state.SkipWithError("desktop or audio server did not start");
  auto environment = desktop.environment();
  environment["PULSE_SERVER"] = audio.address();
  environment["XDG_DATA_HOME"] = data.string();
  environment["XDG_CONFIG_HOME"] = config.string();

  {
    ProfileStore store(data / "Quendrix" / "profiles.json");
    (void)store.load();
    Profile profile = store.profiles().front();
    profile.streamingMode = StreamingMode::off;
    (void)store.update(profile);
    (void)store.save();
    UserDefaults defaults(config / "Quendrix" / "user-defaults.json");
    (void)defaults.set(std::string(GlobalShortcuts::kDefaultsKeyPrefix) + profile.hotkey, "F9");
  }
  ProcessOptions fieldOptions;
  fieldOptions.environment = environment;
  fieldOptions.environment["QUENDRIX_ECHO_TEXT"] = "1";
  fieldOptions.reportFd = 3;
  ChildProcess field({QUENDRIX_GTK3_TARGET}, fieldOptions);
  const std::string window = field.readLine(15s);
  runCommand({"xdotool", "windowfocus", "--sync", window}, nullptr, environment);

  ProcessOptions appOptions;
  appOptions.environment = environment;
  ChildProcess app({QUENDRIX_BINARY}, appOptions);
  if (!waitFor([&] { return desktop.busNameHasOwner("org.quendrix.Quendrix"); }, 20s)) {
    return state.SkipWithError("the application did not start");
  }
  std::this_thread::sleep_for(2s);

  for (auto _ : state) {
    const double cpuBefore = cpuSeconds(app.pid());
    std::this_thread::sleep_for(60s);
    const double idleCpu = cpuSeconds(app.pid()) - cpuBefore;
    const double rssBefore = residentKB(app.pid());

    XTestKeyboard keyboard(desktop.display());
    keyboard.press("F9");
    std::this_thread::sleep_for(300ms);
    audio.playIntoMicrophone(speech);
    std::this_thread::sleep_for(300ms);
    keyboard.release("F9");
    std::string last;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (last != std::string("text:") + kSentence && std::chrono::steady_clock::now() < deadline) {
      const std::string line = field.readLine(1s);
      if (!line.empty()) last = line;
    }
    if (last != std::string("text:") + kSentence) return state.SkipWithError("the dictation did not arrive");
    std::this_thread::sleep_for(1s);

    state.counters["idle_cpu_percent_of_core"] = 100.0 * idleCpu / 60.0;
    state.counters["rss_before_MB"] = rssBefore / 1024.0;
    state.counters["rss_after_MB"] = residentKB(app.pid()) / 1024.0;
    state.counters["model_file_MB"] = static_cast<double>(fs::file_size(model)) / (1024.0 * 1024.0);
  }
  app.stop();
}
BENCHMARK(BM_IdleApplication)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
