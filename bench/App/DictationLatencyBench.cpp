// Key-up to the last character in the field, for 2, 5 and 15 s of speech,
// with a generated base-sized model, by typing path (accessibility insert,
// keystrokes); the same for the first dictation after launch, whose model
// loads while the key is held; and the split of that time: capture stop,
// silence trim, encoder, decoder, typing.
//
// The real coordinator, PulseAudio capture (a pipe microphone that delivers
// the recording at once), our Whisper engine and the AT-SPI/XTest backend
// typing into a GTK 3 field, on a private Xvfb with AT-SPI started here.
// The model says a 39-token sentence whatever the audio, so the decoder's
// share is that of a short sentence at every length.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

#include "App/Bridge/WhisperTranscriptionEngine.h"
#include "App/State/DictationCoordinator.h"
#include "AppTestDoubles.h"
#include "ChildProcess.h"
#include "DesktopSession.h"
#include "ManualExecutor.h"
#include "Platform/ModelDownload/ModelDownload.h"
#include "Platform/PulseAudio/PulseAudioCaptureEngine.h"
#include "Platform/X11Typing/AtspiXTestTextInjectorBackend.h"
#include "QuendrixCore/AudioCapture/QueuedAudioCapture.h"
#include "PulseAudioServer.h"
#include "QuendrixCore/Support/SystemLog.h"
#include "WhisperEngine/WhisperEngine.h"

namespace {

using namespace quendrix;
using namespace quendrix::testing;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr char kSentence[] = "Hello world. This is a dictation test.";

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

struct World {
  TempDir dir;
  std::string failure;
  std::vector<float> speech;  // 16 s of espeak-ng speech at 16 kHz
  std::unique_ptr<DesktopSession> desktop;
  std::unique_ptr<PulseAudioServer> audioServer;
  std::unique_ptr<ChildProcess> field;
  std::string lastText;
  ManualExecutor main;
  std::unique_ptr<AppStateFixture> state;
  std::unique_ptr<PulseAudioCaptureEngine> audio;
  std::unique_ptr<QueuedAudioCapture> queuedAudio;
  std::unique_ptr<WhisperTranscriptionEngine> engine;
  std::unique_ptr<AtspiXTestTextInjectorBackend> backend;
  std::unique_ptr<TextInjector> injectors[2];
  std::unique_ptr<DictationCoordinator> coordinators[2];
  fs::path model;
  ModelDownloadSettings download;

  World() {
    model = dir / "Models" / "base.bin";
    fs::create_directories(model.parent_path());
    if (runCommand({"/usr/bin/python3", QUENDRIX_MAKE_MODEL, "--out", model.string(), "--preset", "base", "--say",
                    std::string("<|0.00|>") + kSentence}) != 0) {
      failure = "make_model.py failed";
      return;
    }
    const fs::path wav = dir / "speech.wav", raw = dir / "speech.f32";
    const std::string text =
        "Quendrix is push to talk dictation for the Linux desktop. Hold a global hotkey, speak, let go, and the "
        "text is typed into the focused application. It trims the silence and transcribes on your machine.";
    if (runCommand({"espeak-ng", "-w", wav.string(), text}) != 0 ||
        runCommand({"sox", wav.string(), "-t", "f32", "-r", "16000", "-c", "1", raw.string(), "trim", "0", "16"}) !=
            0) {
      failure = "espeak-ng or sox failed";
      return;
    }
    std::ifstream in(raw, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    speech.resize(bytes.size() / sizeof(float));
    std::memcpy(speech.data(), bytes.data(), speech.size() * sizeof(float));
    if (speech.empty()) {
      failure = "no speech";
      return;
    }
    // Spoken again until it lasts 16 s.
    const std::size_t once = speech.size();
    while (speech.size() < 16 * 16000) speech.insert(speech.end(), speech.begin(), speech.begin() + once);

    desktop = std::make_unique<DesktopSession>(DesktopOptions{.accessibility = true});
    if (!desktop->ok()) {
      failure = desktop->failure();
      return;
    }
    desktop->exportToThisProcess();
    ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    audioServer = std::make_unique<PulseAudioServer>(PulseAudioServer::Microphone::pipe);
    ProcessOptions options;
    options.environment = desktop->environment();
    options.environment["QUENDRIX_ECHO_TEXT"] = "1";
    options.reportFd = 3;
    field = std::make_unique<ChildProcess>(std::vector<std::string>{QUENDRIX_GTK3_TARGET}, options);
    const std::string window = field->readLine(std::chrono::seconds(15));
    if (!audioServer->ready() || window.empty() ||
        runCommand({"xdotool", "windowfocus", "--sync", window}, nullptr, desktop->environment()) != 0) {
      failure = "the audio server or the GTK field did not come up";
      return;
    }

    state = std::make_unique<AppStateFixture>(main);
    AppViewModel& model = state->make();
    state->permissions.start();
    main.runUntil([&] { return state->permissions.microphone() == PermissionStatus::granted; });
    model.setStreamingMode(StreamingMode::off, model.activeProfileID());
    PulseAudioCaptureEngine::Options audioOptions;
    audioOptions.server = audioServer->address();
    audio = std::make_unique<PulseAudioCaptureEngine>(PulseAudioCaptureEngine::defaultBufferCapacity, audioOptions);
    queuedAudio = std::make_unique<QueuedAudioCapture>(main, *audio);
    // Where the engine looks for downloaded models: nothing is fetched.
    ModelDownloadSettings download;
    download.modelsDirectory = dir / "data" / "Quendrix" / "Models";
    const fs::path placed = *modelFilePath(WhisperModel::base, download);
    fs::create_directories(placed.parent_path());
    fs::create_hard_link(this->model, placed);
    this->download = download;
    engine = std::make_unique<WhisperTranscriptionEngine>(main, makeWhisperEnginePipelineFactory(download));
    backend = std::make_unique<AtspiXTestTextInjectorBackend>();
    for (int path = 0; path < 2; ++path) {
      injectors[path] = std::make_unique<TextInjector>(
          TypingConfiguration{TypingConfiguration::defaults().interEventDelaySeconds, path == 0}, *backend);
      coordinators[path] = std::make_unique<DictationCoordinator>(main, model, *queuedAudio, *engine, *injectors[path],
                                                                  state->permissions,
                                                                  EnergyVAD(16000, 20, 0.0015f, 250),
                                                                  std::chrono::milliseconds(200));
    }
    model.setSelectedModel(WhisperModel::base);  // loaded now, while idle
    if (!main.runUntil([&] { return engine->loadedModel() == WhisperModel::base; }, std::chrono::seconds(120))) {
      failure = "the model did not load";
    }
  }

  // Reads the field's echoed text until it equals `expected`.
  bool fieldShows(const std::string& expected) {
    while (lastText != expected) {
      const std::string line = field->readLine(std::chrono::seconds(5));
      if (line.empty()) return false;
      if (line.rfind("text:", 0) == 0) lastText = line.substr(5);
    }
    return true;
  }

  // The samples captured so far, asked of the capture's queue in turn.
  std::size_t captured() {
    std::optional<std::size_t> size;
    queuedAudio->snapshot([&](std::vector<float> samples) { size = samples.size(); });
    main.runUntil([&] { return size.has_value(); });
    return size.value_or(0);
  }

  // Starts a recording and lets the pipe microphone deliver `seconds` of
  // speech; with `speakInRealTime` the key stays down that long, as for a
  // person speaking, while the main thread runs.
  bool record(DictationCoordinator& coordinator, double seconds, bool speakInRealTime = false) {
    const auto pressed = Clock::now();
    coordinator.hotkeyPressed(HotkeyName::pushToTalk);
    captured();  // queued behind the start: the stream runs once this answers
    const std::size_t count = static_cast<std::size_t>(seconds * 16000);
    audioServer->writeToPipe(std::span<const float>(speech.data(), count));
    const auto heard = Clock::now() + std::chrono::seconds(10);
    while (captured() < count) {
      if (Clock::now() > heard) return false;
    }
    if (speakInRealTime) {
      const auto release = pressed + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
      main.runUntil([&] { return Clock::now() >= release; }, std::chrono::seconds(60));
    }
    return true;
  }
};

World& world() {
  static World instance;
  return instance;
}

// Arguments: seconds of speech, path (0 accessibility insert, 1 keystrokes).
void BM_KeyUpToLastCharacter(benchmark::State& state) {
  World& w = world();
  if (!w.failure.empty()) return state.SkipWithError(w.failure.c_str());
  DictationCoordinator& coordinator = *w.coordinators[state.range(1)];
  const std::string expected = kSentence;
  // The same runs split by the coordinator's system-log milestones: up to
  // "transcribing" (capture stop and trim), up to the transcript (the
  // engine), up to "injection succeeded" (the accessibility check and typing).
  Clock::time_point keyUp, transcribing, transcribed, typed;
  setSystemLogObserverForTesting([&](std::string_view line) {
    if (line.find("finishRecording: transcribing") != std::string_view::npos) transcribing = Clock::now();
    if (line.find("finishRecording: transcript") != std::string_view::npos) transcribed = Clock::now();
    if (line.find("injection succeeded") != std::string_view::npos) typed = Clock::now();
  });
  auto ms = [](Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
  };
  double stopAndTrim = 0, engine = 0, typing = 0;
  for (auto _ : state) {
    if (!w.injectors[0]->clearFocusedField() || !w.fieldShows("")) return state.SkipWithError("field not cleared");
    if (!w.record(coordinator, static_cast<double>(state.range(0)))) return state.SkipWithError("no capture");
    keyUp = Clock::now();
    coordinator.hotkeyReleased(HotkeyName::pushToTalk);
    w.main.runUntil([&] { return !coordinator.isBusy(); }, std::chrono::seconds(60));
    state.SetIterationTime(secondsSince(keyUp));
    stopAndTrim += ms(keyUp, transcribing);
    engine += ms(transcribing, transcribed);
    typing += ms(transcribed, typed);
    if (!w.fieldShows(expected)) return state.SkipWithError("the field did not show the sentence");
  }
  setSystemLogObserverForTesting({});
  const double n = static_cast<double>(state.iterations());
  state.counters["stop_trim_ms"] = stopAndTrim / n;
  state.counters["engine_ms"] = engine / n;
  state.counters["check_typing_ms"] = typing / n;
}
BENCHMARK(BM_KeyUpToLastCharacter)
    ->ArgsProduct({{2, 5, 15}, {0, 1}})
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

// The first dictation after launch: a new engine with no model loaded and a
// new coordinator, the key held as long as the speech lasts, so that the
// model loads while the user speaks; then a warm dictation on the same engine
// held just as long (after a key held for seconds a transcription takes
// longer here than one right after the last, so the dictations above,
// released at once, are not the fair comparison). Key-up to the last character
// (accessibility insert): the time is the first dictation's; warm_ms and
// first_over_warm compare it. Argument: seconds of speech.
void BM_FirstDictationKeyUpToLastCharacter(benchmark::State& state) {
  World& w = world();
  if (!w.failure.empty()) return state.SkipWithError(w.failure.c_str());
  const std::string expected = kSentence;
  Clock::time_point loaded{}, transcribing{}, transcribed{};
  setSystemLogObserverForTesting([&](std::string_view line) {
    if (line.find("finishRecording: model loaded") != std::string_view::npos) loaded = Clock::now();
    if (line.find("finishRecording: transcribing") != std::string_view::npos) transcribing = Clock::now();
    if (line.find("finishRecording: transcript") != std::string_view::npos) transcribed = Clock::now();
  });
  double loadedBeforeKeyUp = 0, engineMs = 0, first = 0, warm = 0, warmEngineMs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto engine = std::make_unique<WhisperTranscriptionEngine>(w.main, makeWhisperEnginePipelineFactory(w.download));
    auto coordinator = std::make_unique<DictationCoordinator>(w.main, *w.state->viewModel, *w.queuedAudio, *engine,
                                                              *w.injectors[0], w.state->permissions,
                                                              EnergyVAD(16000, 20, 0.0015f, 250),
                                                              std::chrono::milliseconds(200));
    loaded = {};
    if (!w.injectors[0]->clearFocusedField() || !w.fieldShows("")) return state.SkipWithError("field not cleared");
    if (!w.record(*coordinator, static_cast<double>(state.range(0)), true)) {
      return state.SkipWithError("no capture");
    }
    const auto keyUp = Clock::now();
    if (loaded != Clock::time_point{} && loaded <= keyUp) loadedBeforeKeyUp += 1;
    coordinator->hotkeyReleased(HotkeyName::pushToTalk);
    w.main.runUntil([&] { return !coordinator->isBusy(); }, std::chrono::seconds(120));
    state.SetIterationTime(secondsSince(keyUp));
    engineMs += std::chrono::duration<double, std::milli>(transcribed - transcribing).count();
    if (!w.fieldShows(expected)) return state.SkipWithError("the field did not show the sentence");
    first += secondsSince(keyUp) * 1000;
    if (!w.injectors[0]->clearFocusedField() || !w.fieldShows("")) return state.SkipWithError("field not cleared");
    if (!w.record(*coordinator, static_cast<double>(state.range(0)), true)) return state.SkipWithError("no capture");
    const auto warmKeyUp = Clock::now();
    coordinator->hotkeyReleased(HotkeyName::pushToTalk);
    w.main.runUntil([&] { return !coordinator->isBusy(); }, std::chrono::seconds(120));
    warm += secondsSince(warmKeyUp) * 1000;
    warmEngineMs += std::chrono::duration<double, std::milli>(transcribed - transcribing).count();
    if (!w.fieldShows(expected)) return state.SkipWithError("the field did not show the sentence");
    coordinator.reset();
    engine.reset();
    state.ResumeTiming();
  }
  setSystemLogObserverForTesting({});
  const double n = static_cast<double>(state.iterations());
  state.counters["model_loaded_before_key_up"] = loadedBeforeKeyUp / n;
  state.counters["engine_ms"] = engineMs / n;
  state.counters["warm_ms"] = warm / n;
  state.counters["warm_engine_ms"] = warmEngineMs / n;
  state.counters["first_over_warm"] = warm > 0 ? first / warm : 0;
}
BENCHMARK(BM_FirstDictationKeyUpToLastCharacter)
    ->Arg(2)
    ->Arg(5)
    ->Arg(15)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

// The split, each part alone. Argument: seconds of speech.
void BM_Split_CaptureStop(benchmark::State& state) {
  World& w = world();
  if (!w.failure.empty()) return state.SkipWithError(w.failure.c_str());
  for (auto _ : state) {
    state.PauseTiming();
    if (!w.audio->start()) return state.SkipWithError("capture did not start");
    const std::size_t count = static_cast<std::size_t>(state.range(0)) * 16000;
    w.audioServer->writeToPipe(std::span<const float>(w.speech.data(), count));
    waitFor([&] { return w.audio->snapshot().size() >= count; }, std::chrono::seconds(10));
    state.ResumeTiming();
    benchmark::DoNotOptimize(w.audio->stop());
  }
}
BENCHMARK(BM_Split_CaptureStop)->Arg(2)->Arg(5)->Arg(15)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_Split_Trim(benchmark::State& state) {
  World& w = world();
  if (!w.failure.empty()) return state.SkipWithError(w.failure.c_str());
  const EnergyVAD vad(16000, 20, 0.0015f, 250);
  const std::vector<float> samples(w.speech.begin(), w.speech.begin() + state.range(0) * 16000);
  for (auto _ : state) benchmark::DoNotOptimize(vad.trimSilence(samples));
}
BENCHMARK(BM_Split_Trim)->Arg(2)->Arg(5)->Arg(15)->Unit(benchmark::kMillisecond);

// The encoder: a transcription that stops after one sampled token; the
// decoder: the whole transcription minus that.
void BM_Split_Engine(benchmark::State& state) {
  World& w = world();
  if (!w.failure.empty()) return state.SkipWithError(w.failure.c_str());
  static auto loaded = whisper::Model::load(w.model);
  if (!loaded) return state.SkipWithError("model not loaded");
  whisper::Session session(*loaded);
  const std::vector<float> samples(w.speech.begin(), w.speech.begin() + state.range(0) * 16000);
  whisper::DecodeOptions full;
  whisper::DecodeOptions encoderOnly;
  encoderOnly.sampleLength = 1;
  encoderOnly.temperatureFallback = false;
  double encoder = 0, whole = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    benchmark::DoNotOptimize(session.transcribe(samples, encoderOnly));
    encoder += secondsSince(start);
    start = Clock::now();
    benchmark::DoNotOptimize(session.transcribe(samples, full));
    whole += secondsSince(start);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["encoder_ms"] = 1000 * encoder / n;
  state.counters["decoder_ms"] = 1000 * (whole - encoder) / n;
}
BENCHMARK(BM_Split_Engine)->Arg(2)->Arg(5)->Arg(15)->Iterations(3)->Unit(benchmark::kMillisecond);

// Typing the sentence. Argument: path (0 accessibility insert, 1 keystrokes).
void BM_Split_Typing(benchmark::State& state) {
  World& w = world();
  if (!w.failure.empty()) return state.SkipWithError(w.failure.c_str());
  TextInjector& injector = *w.injectors[state.range(0)];
  for (auto _ : state) {
    state.PauseTiming();
    if (!injector.clearFocusedField() || !w.fieldShows("")) return state.SkipWithError("field not cleared");
    state.ResumeTiming();
    if (!injector.inject(kSentence)) return state.SkipWithError("typing failed");
    state.PauseTiming();
    if (!w.fieldShows(kSentence)) return state.SkipWithError("the field did not show the sentence");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Split_Typing)->Arg(0)->Arg(1)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
