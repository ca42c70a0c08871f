#pragma once
// Quendrix's own Whisper speech engine: ggml model files in, text, timed segments and the language out.
//
// Usage:
//   auto model = quendrix::whisper::Model::load("/path/ggml-base.bin");
//   if (!model) { report(model.error().message); return; }
//   quendrix::whisper::Session session(*model);
//   auto results = session.transcribe(samples16kMono, quendrix::whisper::DecodeOptions{}, stopToken);
//
// A Model is immutable once loaded and may be shared by any number of Sessions on any threads. A Session holds the
// state of one run (spectrogram, encoder output, key/value caches, worker threads) and is used by one thread at a
// time. The library depends on nothing else of the application.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace quendrix::whisper {

struct EngineError {
  enum class Code {
    fileUnreadable,    // the model file could not be opened, mapped or read
    invalidModel,      // the file is not a well-formed ggml Whisper model (message says what was found and expected)
    unsupportedModel,  // well-formed, but uses a tensor type or layout this engine does not handle
    invalidInput,      // the samples or options cannot be decoded (non-finite samples, bad option values)
    cancelled,         // the stop token was triggered
  };
  Code code = Code::invalidModel;
  std::string message;
};

// A value or an EngineError. Kept inside the engine so that it depends on nothing of the application.
template <class T>
class [[nodiscard]] Outcome {
 public:
  Outcome(T value) : storage_(std::in_place_index<0>, std::move(value)) {}
  Outcome(EngineError error) : storage_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return storage_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(storage_); }
  const T& value() const& { return std::get<0>(storage_); }
  T&& value() && { return std::get<0>(std::move(storage_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const EngineError& error() const& { return std::get<1>(storage_); }
  EngineError&& error() && { return std::get<1>(std::move(storage_)); }

 private:
  std::variant<T, EngineError> storage_;
};

// How one transcription is decoded. The defaults are what the application uses for every dictation.
struct DecodeOptions {
  // Temperature of the first attempt; 0 decodes greedily.
  float temperature = 0.0f;
  // Added to the temperature for each retry when an attempt looks like a failure.
  float temperatureIncrementOnFallback = 0.2f;
  // Retries at rising temperature after the first attempt.
  int temperatureFallbackCount = 5;
  // Switches the retries off altogether (one attempt at `temperature`).
  bool temperatureFallback = true;
  // Most tokens sampled per chunk; also capped by the model's text context.
  int sampleLength = 224;
  // Above temperature 0 the next token is drawn from the topK most likely ones.
  int topK = 5;
  // Feed the start-of-transcript, language and task tokens before sampling. Off, the language is always the one
  // the model hears (detected), even when `language` is set.
  bool usePrefillPrompt = true;
  // Plain text only: no timestamp tokens, one segment per chunk spanning the whole chunk. Long audio is then cut at
  // quiet points instead of where the model's segments end.
  bool withoutTimestamps = false;
  // Latest time, in seconds, the first timestamp of a window may give; a later start would skip the beginning of
  // the speech. 0: no limit.
  float maxInitialTimestamp = 1.0f;
  // Forbid a blank or the end token as the first sampled token.
  bool suppressBlank = true;
  // Keep tokens that are never speech (brackets, music signs, markup quotes) out of the text.
  bool suppressNonSpeech = true;
  // An attempt whose text compresses better than this (repetition) is retried hotter.
  float compressionRatioThreshold = 2.4f;
  // An attempt whose average token log-probability is below this is retried hotter.
  float logProbThreshold = -1.0f;
  // An attempt whose first sampled token has a log-probability below this is retried hotter.
  float firstTokenLogProbThreshold = -1.5f;
  // A chunk whose no-speech probability is above this, and whose average log-probability is below
  // logProbThreshold, counts as silence and gives no text.
  float noSpeechThreshold = 0.6f;
  // ISO code such as "en" or "de". Absent: multilingual models detect the language from the audio.
  std::optional<std::string> language;
  // Run the encoder over the padded 30 s window instead of the clip's own length.
  bool fullEncoderWindow = false;
  // Otherwise the encoder runs over the clip plus 2 s, rounded up to whole seconds, and at least this many seconds
  // (the full 30 s once that is reached). Whisper was trained on 30 s windows only; much shorter ones make models
  // repeat themselves or stop early. 0 runs over the clip plus 1 s, faster, at that risk.
  int minimumEncoderWindowSeconds = 10;
  // Worker threads for the heavy stages; 0 uses every core.
  int threads = 0;
  // Seed of the sampler at temperatures above 0, so that runs can be repeated.
  std::uint64_t seed = 0;
};

struct Segment {
  std::string text;     // as decoded, usually with a leading space
  float start = 0.0f;   // seconds from the beginning of the whole input
  float end = 0.0f;
  std::vector<int> tokens;  // text token ids of the segment, without timestamps or special tokens
};

// The transcript of one window of audio (30 s at most). With timestamps, a window ends where the model's last
// complete segment ends when decoding stopped short of the window's end; the next window starts there.
struct Result {
  std::string text;                     // the segments' texts joined, without special tokens
  std::optional<std::string> language;  // language code used for the chunk
  std::vector<Segment> segments;
  std::vector<int> tokens;              // sampled token ids kept for this window, timestamps included, end excluded
  float temperature = 0.0f;             // temperature of the attempt kept
  float averageLogProb = 0.0f;
  float noSpeechProbability = 0.0f;
  float compressionRatio = 0.0f;
  float chunkStart = 0.0f;              // seconds
  float chunkEnd = 0.0f;
  // Tokens dropped from the end because they repeated what came before (a pass that ran into the token limit
  // repeating itself, with no retry left); 0 when nothing was dropped.
  int repeatedTokensDropped = 0;
};

enum class Vocabulary { englishOnly, multilingual, multilingualV3 };

// The hyper-parameters of a loaded model, for tools and diagnostics.
struct ModelInfo {
  int vocabularySize = 0;
  int audioContext = 0;
  int audioState = 0;
  int audioHeads = 0;
  int audioLayers = 0;
  int textContext = 0;
  int textState = 0;
  int textHeads = 0;
  int textLayers = 0;
  int melBins = 0;
  int fileType = 0;
  Vocabulary vocabulary = Vocabulary::multilingual;
  int languageCount = 0;
  std::uint64_t fileSize = 0;
};

struct ModelData;

// A loaded model: hyper-parameters, mel filter bank, vocabulary and weights. Immutable after load; safe to share
// between threads. The weights stay memory-mapped from the file as stored.
class Model {
 public:
  // Opens, maps and checks a ggml Whisper model file. Blocks while it reads the file's headers.
  // Errors: fileUnreadable, invalidModel ("... got X, expected Y"), unsupportedModel.
  static Outcome<std::shared_ptr<const Model>> load(const std::filesystem::path& path);

  const ModelInfo& info() const;
  bool isMultilingual() const;

  // Engine internals; not for callers outside the engine.
  const ModelData& data() const { return *data_; }

  explicit Model(std::unique_ptr<ModelData> data);
  ~Model();
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

 private:
  std::unique_ptr<ModelData> data_;
};

struct SessionState;

// Per-run state over one shared model. Not thread-safe: one transcription at a time per Session.
// The working arrays (as large as the encoder's activations and the decoder's caches) are kept from one
// transcription to the next and given back to the system once the session has been idle for `idleRelease`
// (0: at the end of every transcription; negative: never).
class Session {
 public:
  explicit Session(std::shared_ptr<const Model> model,
                   std::chrono::milliseconds idleRelease = std::chrono::seconds(10));
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Transcribes 16 kHz mono samples in [-1, 1] (finite samples beyond are clipped to it). The audio is decoded in
  // windows of at most 30 s: with timestamps each window starts where the previous one's last complete segment
  // ended, without them long audio is cut at quiet points. The answer has one Result per window, in order (none
  // for an empty input). Blocks the calling thread and uses options.threads workers. Checks `stop` between stages
  // and between tokens. Errors: invalidInput (non-finite samples, bad options), cancelled.
  Outcome<std::vector<Result>> transcribe(std::span<const float> samples16k, const DecodeOptions& options,
                                          std::stop_token stop = {});

  // Gets the working arrays ready again after the idle release gave them back: as large as the last transcription
  // used them, every page in place, so that the next transcription starts as fast as one right after another (a
  // caller that knows one is coming, such as a dictation whose key went down, calls this first). The idle time
  // counts again from here, so arrays prepared for a transcription that never comes are given back once more.
  // Blocks while it allocates (a few milliseconds; more for the largest models); does nothing while the arrays are
  // held, before the first transcription, or when the session gives them back at once or never.
  void prepare();

  const Model& model() const { return *model_; }
  // Bytes of working arrays the session holds now (for diagnostics and tests).
  std::size_t workingMemoryBytes() const;
  // Engine internals; not for callers outside the engine.
  SessionState& state() { return *state_; }

 private:
  std::shared_ptr<const Model> model_;
  std::unique_ptr<SessionState> state_;
};

}  // namespace quendrix::whisper
