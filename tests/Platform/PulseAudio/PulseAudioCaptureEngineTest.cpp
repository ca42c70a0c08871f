// The capture engine against a real, private PulseAudio daemon: spoken words
// through a virtual microphone, exact samples through a pipe microphone, and
// the ways a server can fail.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <numeric>
#include <thread>

#include <gtest/gtest.h>

#include "Platform/PulseAudio/PulseAudioCaptureEngine.h"
#include "PulseAudioServer.h"
#include "QuendrixCore/AudioCapture/EnergyVAD.h"

namespace quendrix {
namespace {

using testing::PulseAudioServer;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

PulseAudioCaptureEngine::Options optionsFor(const std::string& server,
                                            std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  PulseAudioCaptureEngine::Options options;
  options.server = server;
  options.timeout = timeout;
  return options;
}

std::vector<float> ramp(std::size_t count, float offset) {
  std::vector<float> samples(count);
  for (std::size_t i = 0; i < count; ++i) samples[i] = offset + static_cast<float>(i) / 65536.0f;
  return samples;
}

double rms(std::span<const float> samples) {
  if (samples.empty()) return 0;
  double sum = 0;
  for (float s : samples) sum += double(s) * s;
  return std::sqrt(sum / samples.size());
}

#define REQUIRE_PULSEAUDIO()                                                     \
  if (!PulseAudioServer::available()) GTEST_SKIP() << "pulseaudio is not installed"

std::unique_ptr<PulseAudioServer> startServer(PulseAudioServer::Microphone microphone) {
  auto server = std::make_unique<PulseAudioServer>(microphone);
  EXPECT_TRUE(server->ready()) << server->log();
  return server;
}

// --- Spoken words through a microphone that runs in real time ---------------

std::vector<float> readFloats(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  return samples;
}

// The best normalised correlation of `reference` against `captured` for
// shifts within `search` samples of `expectedShift`.
double bestCorrelation(const std::vector<float>& captured, const std::vector<float>& reference,
                       std::ptrdiff_t expectedShift, std::ptrdiff_t search) {
  const double referenceEnergy = std::inner_product(reference.begin(), reference.end(), reference.begin(), 0.0);
  double best = 0;
  for (std::ptrdiff_t shift = expectedShift - search; shift <= expectedShift + search; ++shift) {
    double dot = 0, energy = 0;
    for (std::size_t i = 0; i < reference.size(); ++i) {
      const std::ptrdiff_t j = shift + static_cast<std::ptrdiff_t>(i);
      if (j < 0 || j >= static_cast<std::ptrdiff_t>(captured.size())) continue;
      dot += double(captured[j]) * reference[i];
      energy += double(captured[j]) * captured[j];
    }
    if (energy > 0) best = std::max(best, dot / std::sqrt(energy * referenceEnergy));
  }
  return best;
}

TEST(PulseAudioCaptureEngine, CapturesSpokenWordsThroughTheMicrophoneAt16kHz) {
  REQUIRE_PULSEAUDIO();
  if (!testing::haveProgram("espeak-ng") || !testing::haveProgram("sox")) GTEST_SKIP() << "espeak-ng or sox missing";
  auto server = startServer(PulseAudioServer::Microphone::virtualMicrophone);
  ASSERT_TRUE(server->ready());

  testing::TempDir dir;
  const auto speech = dir / "speech.wav";
  const auto reference = dir / "reference.f32";
  ASSERT_EQ(testing::runCommand({"espeak-ng", "-w", speech.string(), "The quick brown fox jumps over the lazy dog"}), 0);
  ASSERT_EQ(testing::runCommand({"sox", speech.string(), "-r", "16000", "-c", "1", "-e", "floating-point", "-b", "32",
                                 "-t", "raw", reference.string()}),
            0);
  const auto expected = readFloats(reference);
  ASSERT_GT(expected.size(), 16000u);

  PulseAudioCaptureEngine engine(960000, optionsFor(server->address()));
  const auto started = Clock::now();
  ASSERT_TRUE(engine.start()) << server->log();
  EXPECT_TRUE(engine.isRecording());
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(server->playIntoMicrophone(speech), 0);
  std::this_thread::sleep_for(400ms);
  const auto stopping = Clock::now();
  const auto captured = engine.stop();
  const auto stopped = Clock::now();
  EXPECT_FALSE(engine.isRecording());

  // 16 kHz: as many samples as seconds recorded times 16000, allowing for
  // the server's start-up latency and the last block in flight. Samples keep
  // arriving until the stream is closed inside stop(), which takes a while
  // on a busy machine, so the upper bound counts up to its return.
  const double seconds = std::chrono::duration<double>(stopping - started).count();
  const double secondsUntilClosed = std::chrono::duration<double>(stopped - started).count();
  EXPECT_GT(captured.size(), seconds * 16000 * 0.85) << "seconds recorded: " << seconds;
  EXPECT_LT(captured.size(), secondsUntilClosed * 16000 * 1.25) << "seconds until closed: " << secondsUntilClosed;

  // Silence before the words, speech clearly above it.
  EXPECT_LT(rms(std::span(captured).first(1600)), 1e-4);
  const EnergyVAD vad(16000, 20, 0.0015f, 0);
  const auto voiced = vad.voicedRange(captured);
  const auto voicedReference = vad.voicedRange(expected);
  ASSERT_TRUE(voiced && voicedReference);
  EXPECT_NEAR(double(voiced->size()), double(voicedReference->size()), 0.25 * 16000);
  EXPECT_GT(rms(std::span(captured).subspan(voiced->lowerBound, voiced->size())), 0.02);

  // The same words: aligned, the capture follows the file closely.
  const auto shift = static_cast<std::ptrdiff_t>(voiced->lowerBound) -
                     static_cast<std::ptrdiff_t>(voicedReference->lowerBound);
  EXPECT_GT(bestCorrelation(captured, expected, shift, 400), 0.9);
}

// --- Exact samples through a pipe microphone ---------------------------------

class PipeCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PULSEAUDIO();
    server = startServer(PulseAudioServer::Microphone::pipe);
    ASSERT_TRUE(server->ready());
  }

  // The pipe source runs faster than real time; this is ample for the server
  // to deliver what was written.
  static void letServerDeliver() { std::this_thread::sleep_for(300ms); }

  std::unique_ptr<PulseAudioServer> server;
};

TEST_F(PipeCapture, StopRightAfterStartReturnsNothing) {
  PulseAudioCaptureEngine engine(960000, optionsFor(server->address()));
  ASSERT_TRUE(engine.start());
  EXPECT_TRUE(engine.stop().empty());
  EXPECT_FALSE(engine.isRecording());
}

TEST_F(PipeCapture, StopReturnsEverySampleDeliveredBeforeIt) {
  // Slow capture-queue writes: without waiting for the queue, stop would
  // drain before the delivered blocks reach the buffer.
  auto options = optionsFor(server->address());
  options.queuedWriteDelay = 100ms;
  PulseAudioCaptureEngine engine(960000, options);
  ASSERT_TRUE(engine.start());
  const auto written = ramp(16000, -0.5f);
  ASSERT_TRUE(server->writeToPipe(written));
  letServerDeliver();
  EXPECT_EQ(engine.stop(), written);  // bit for bit, in order, nothing lost
}

TEST_F(PipeCapture, SnapshotsLeaveSamplesInPlace) {
  PulseAudioCaptureEngine engine(960000, optionsFor(server->address()));
  ASSERT_TRUE(engine.start());
  const auto first = ramp(4000, 0.1f);
  ASSERT_TRUE(server->writeToPipe(first));
  ASSERT_TRUE(testing::waitFor([&] { return engine.snapshot().size() == first.size(); }));
  EXPECT_EQ(engine.snapshot(), first);
  EXPECT_EQ(engine.snapshot(), first);

  const auto second = ramp(4000, -0.1f);
  ASSERT_TRUE(server->writeToPipe(second));
  letServerDeliver();
  auto all = first;
  all.insert(all.end(), second.begin(), second.end());
  EXPECT_EQ(engine.stop(), all);
  EXPECT_TRUE(engine.snapshot().empty());
}

TEST_F(PipeCapture, MoreThanTheCapacityKeepsTheNewestSamples) {
  PulseAudioCaptureEngine engine(1000, optionsFor(server->address()));
  ASSERT_TRUE(engine.start());
  const auto written = ramp(3000, 0.0f);
  ASSERT_TRUE(server->writeToPipe(written));
  letServerDeliver();
  EXPECT_EQ(engine.stop(), std::vector<float>(written.end() - 1000, written.end()));
}

TEST_F(PipeCapture, SecondStartWhileRecordingKeepsTheBuffer) {
  PulseAudioCaptureEngine engine(960000, optionsFor(server->address()));
  ASSERT_TRUE(engine.start());
  const auto first = ramp(500, 0.2f);
  ASSERT_TRUE(server->writeToPipe(first));
  ASSERT_TRUE(testing::waitFor([&] { return engine.snapshot().size() == first.size(); }));

  ASSERT_TRUE(engine.start());
  EXPECT_TRUE(engine.isRecording());
  const auto second = ramp(500, -0.2f);
  ASSERT_TRUE(server->writeToPipe(second));
  letServerDeliver();
  auto all = first;
  all.insert(all.end(), second.begin(), second.end());
  EXPECT_EQ(engine.stop(), all);  // one stream, not two: nothing doubled
}

TEST_F(PipeCapture, EachRecordingStartsEmpty) {
  PulseAudioCaptureEngine engine(960000, optionsFor(server->address()));
  ASSERT_TRUE(engine.start());
  ASSERT_TRUE(server->writeToPipe(ramp(800, 0.3f)));
  letServerDeliver();
  EXPECT_EQ(engine.stop().size(), 800u);

  ASSERT_TRUE(engine.start());
  const auto second = ramp(600, -0.3f);
  ASSERT_TRUE(server->writeToPipe(second));
  letServerDeliver();
  EXPECT_EQ(engine.stop(), second);
}

// --- Failures ----------------------------------------------------------------

TEST(PulseAudioCaptureEngineFailures, StopWithoutStartTouchesNoServer) {
  testing::TempDir dir;
  PulseAudioCaptureEngine engine(16, optionsFor("unix:" + (dir / "none").string()));
  EXPECT_TRUE(engine.stop().empty());
  EXPECT_FALSE(engine.isRecording());
}

TEST(PulseAudioCaptureEngineFailures, NoServerIsAStartFailure) {
  testing::TempDir dir;
  PulseAudioCaptureEngine engine(16, optionsFor("unix:" + (dir / "none").string()));
  const auto result = engine.start();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), AudioCaptureError::startFailed("Connection refused"));
  EXPECT_FALSE(engine.isRecording());
  EXPECT_TRUE(engine.stop().empty());
}

TEST(PulseAudioCaptureEngineFailures, ServerThatNeverAnswersTimesOut) {
  // A socket that accepts connections into its backlog and never speaks.
  testing::TempDir dir;
  const auto path = dir / "silent";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);

  PulseAudioCaptureEngine engine(16, optionsFor("unix:" + path.string(), 300ms));
  const auto before = Clock::now();
  const auto result = engine.start();
  const auto waited = Clock::now() - before;
  ::close(listener);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), AudioCaptureError::startFailed("Timeout"));
  EXPECT_LT(waited, 3s);  // bounded by the time-out, not the library's own
  EXPECT_FALSE(engine.isRecording());
}

TEST(PulseAudioCaptureEngineFailures, ServerWithoutASourceHasNoFormat) {
  REQUIRE_PULSEAUDIO();
  auto server = startServer(PulseAudioServer::Microphone::none);
  ASSERT_TRUE(server->ready());
  PulseAudioCaptureEngine engine(16, optionsFor(server->address()));
  const auto result = engine.start();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), AudioCaptureError::formatUnavailable());
  EXPECT_FALSE(engine.isRecording());
}

TEST(PulseAudioCaptureEngineFailures, ServerGoneWhileRecordingStillStopsWithWhatCame) {
  REQUIRE_PULSEAUDIO();
  auto server = startServer(PulseAudioServer::Microphone::virtualMicrophone);
  ASSERT_TRUE(server->ready());
  PulseAudioCaptureEngine engine(960000, optionsFor(server->address()));
  ASSERT_TRUE(engine.start());
  ASSERT_TRUE(testing::waitFor([&] { return engine.snapshot().size() >= 1600; }));
  server->stop();
  std::this_thread::sleep_for(100ms);

  const auto samples = engine.stop();  // returns; the dead connection does not hang it
  EXPECT_GE(samples.size(), 1600u);
  EXPECT_FALSE(engine.isRecording());
  const auto again = engine.start();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, AudioCaptureError::Code::startFailed);
}

}  // namespace
}  // namespace quendrix
