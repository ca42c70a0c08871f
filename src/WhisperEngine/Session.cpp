// The decoding loop of one transcription: windows and seeking, language detection, attempts at rising temperature
// with the quality checks between them, the repetition guard, and turning tokens into timed segments.

#include <malloc.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include "WhisperEngine/Decoder.h"
#include "WhisperEngine/Encoder.h"
#include "WhisperEngine/Mel.h"
#include "WhisperEngine/ModelData.h"
#include "WhisperEngine/Sampler.h"
#include "WhisperEngine/Seeking.h"
#include "WhisperEngine/ThreadSetup.h"
#include "WhisperEngine/WhisperEngine.h"

namespace quendrix::whisper {

struct SessionState {
  std::unique_ptr<Compute> compute;
  std::vector<float> mel;
  std::vector<float> encoded;
  DecoderCache cache;
  std::vector<float> logits;
  std::mt19937_64 random;

  // Giving the working arrays back after a while without a transcription, and getting them ready again when one
  // is about to come. `mutex` guards the arrays against the idle thread; a transcription holds it from start to
  // end.
  std::chrono::milliseconds idleRelease{0};
  mutable std::mutex mutex;
  std::condition_variable wake;
  bool releaseDue = false;
  bool stopping = false;
  std::chrono::steady_clock::time_point idleSince;
  std::thread idleThread;

  // What the last transcription used, for prepare(): set while it runs and when the arrays are given back.
  bool released = false;
  std::size_t encodedPeak = 0;
  std::size_t melSize = 0;
  std::size_t logitsSize = 0;
  int cacheAudioContext = 0;
  int cachePositions = 0;

  void release() {
    melSize = mel.size();
    logitsSize = logits.size();
    cacheAudioContext = cache.crossBlock.data() ? cache.audioContext : 0;
    cachePositions = cache.capacity;
    if (compute) compute->releaseAll();
    std::vector<float>().swap(mel);
    std::vector<float>().swap(encoded);
    std::vector<float>().swap(logits);
    releaseDecoder(cache);
    malloc_trim(0);  // freed blocks below the allocator's mapping threshold would otherwise stay with the process
    released = true;
  }

  // Called with `mutex` held: the arrays as the last transcription used them, every page in place.
  void restore(const ModelData& model) {
    if (!released || !compute) return;
    compute->restorePeaks();
    mel.resize(melSize);
    encoded.resize(encodedPeak);
    logits.resize(logitsSize);
    if (cacheAudioContext > 0) reserveDecoder(model, cacheAudioContext, cache, cachePositions, /*touch=*/true);
    released = false;
  }

  std::size_t heldBytes() const {
    return (compute ? compute->heldBytes() : 0) +
           (mel.capacity() + encoded.capacity() + logits.capacity()) * sizeof(float) + whisper::heldBytes(cache);
  }

  // Called with `mutex` held at the end of a transcription, and when the arrays were prepared for one.
  void finished() {
    if (idleRelease.count() < 0) return;
    if (idleRelease.count() == 0) {
      release();
      return;
    }
    idleSince = std::chrono::steady_clock::now();
    releaseDue = true;
    if (!idleThread.joinable()) idleThread = std::thread([this] {
      const auto prepared = prepareThread();
      idleLoop();
    });
    wake.notify_all();
  }

  void idleLoop() {
    std::unique_lock lock(mutex);
    while (!stopping) {
      if (!releaseDue) {
        wake.wait(lock);
        continue;
      }
      const auto due = idleSince + idleRelease;
      if (std::chrono::steady_clock::now() >= due) {
        release();
        releaseDue = false;
      } else {
        wake.wait_until(lock, due);
      }
    }
  }

  ~SessionState() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    wake.notify_all();
    if (idleThread.joinable()) idleThread.join();
  }
};

namespace {

constexpr float kSecondsPerTimestamp = 0.02f;
constexpr std::size_t kSamplesPerTimestamp = 320;

EngineError cancelled() { return {EngineError::Code::cancelled, "transcription cancelled"}; }
EngineError invalidInput(std::string message) { return {EngineError::Code::invalidInput, std::move(message)}; }

float compressionRatio(const std::string& text) {
  if (text.empty()) return 0.0f;
  uLongf size = compressBound(static_cast<uLong>(text.size()));
  std::vector<Bytef> buffer(size);
  if (compress2(buffer.data(), &size, reinterpret_cast<const Bytef*>(text.data()), static_cast<uLong>(text.size()),
                Z_DEFAULT_COMPRESSION) != Z_OK ||
      size == 0) {
    return 0.0f;
  }
  return static_cast<float>(text.size()) / static_cast<float>(size);
}

// Splits long audio into pieces of at most `window` samples, cutting each at the quietest 100 ms within the last
// third of the window so that words are rarely cut in two.
std::vector<std::pair<std::size_t, std::size_t>> chunksOf(std::span<const float> samples, std::size_t window) {
  std::vector<std::pair<std::size_t, std::size_t>> chunks;
  constexpr std::size_t kStep = 160;           // 10 ms
  constexpr std::size_t kQuietWindow = 1600;   // 100 ms
  std::size_t begin = 0;
  while (samples.size() - begin > window) {
    std::size_t cut = begin + window;
    // Windows too short to search in (models with a tiny audio context) are cut where they end.
    const std::size_t searchFrom = begin + window * 2 / 3;
    const std::size_t searchTo = window > 3 * kQuietWindow ? begin + window - kQuietWindow : 0;
    double quietest = INFINITY;
    for (std::size_t at = searchFrom; at <= searchTo; at += kStep) {
      double energy = 0.0;
      for (std::size_t i = at; i < at + kQuietWindow; ++i) energy += static_cast<double>(samples[i]) * samples[i];
      if (energy < quietest) {
        quietest = energy;
        cut = at + kQuietWindow / 2;
      }
    }
    chunks.emplace_back(begin, cut);
    begin = cut;
  }
  if (begin < samples.size()) chunks.emplace_back(begin, samples.size());
  return chunks;
}

struct Attempt {
  std::vector<int> tokens;  // sampled, end token excluded
  bool hitLimit = false;    // stopped by the token limit rather than by the end token
  float temperature = 0.0f;
  float averageLogProb = 0.0f;
  float firstLogProb = 0.0f;  // of the first sampled token, whatever it is
  float compressionRatio = 0.0f;
  std::string text;
};

class ChunkDecoder {
 public:
  ChunkDecoder(const ModelData& model, SessionState& state, const DecodeOptions& options, std::stop_token stop)
      : model_(model), state_(state), options_(options), stop_(std::move(stop)),
        specials_(model.tokenizer.specials()) {}

  struct Window {
    Result result;
    std::size_t consumed = 0;  // samples of the input this window accounts for
  };

  Outcome<Window> run(std::span<const float> samples, float offsetSeconds) {
    Compute& compute = *state_.compute;
    const int frames = encoderWindowFrames(samples.size(), options_, 2 * model_.hp.audioContext);
    // Every working array (the encoder's activations, the decoder's caches) is kept from window to window and run
    // to run, so that the next one finds its pages in place; the idle release gives them all back. Giving the
    // encoder's back before decoding would not lower the session's peak, which the second run reaches with the
    // caches of the first still held, and would cost every run the page faults of building them again.
    logMelSpectrogram(compute, samples, frames, model_.melFilters, model_.hp.melBins, state_.mel);
    if (stop_.stop_requested()) return cancelled();
    const bool encoded = encode(compute, model_, state_.mel, frames, state_.encoded, stop_);
    state_.encodedPeak = std::max(state_.encodedPeak, state_.encoded.size());
    if (!encoded) return cancelled();
    const int audioContext = frames / 2;
    constexpr int kLongestPrompt = 4;  // start, language, task, no-timestamps
    prepareDecoder(compute, model_, state_.encoded, audioContext, state_.cache,
                   kLongestPrompt + std::min(options_.sampleLength, model_.hp.textContext));

    Window window;
    Result& result = window.result;
    window.consumed = samples.size();
    result.chunkStart = offsetSeconds;
    result.chunkEnd = offsetSeconds + static_cast<float>(samples.size()) / kSampleRate;

    // The first position answers both "which language?" and "is anyone speaking?".
    const int start = specials_.startOfTranscript;
    decodeTokens(compute, model_, state_.cache, std::span<const int>(&start, 1), state_.logits);
    std::vector<float> probabilities = state_.logits;
    softmax(probabilities.data(), static_cast<int>(probabilities.size()));
    result.noSpeechProbability = probabilities[static_cast<std::size_t>(specials_.noSpeech)];

    std::vector<int> prompt;
    if (model_.info.vocabulary == Vocabulary::englishOnly) {
      result.language = "en";
    } else {
      int language = -1;
      if (options_.language && options_.usePrefillPrompt) language = languageIndex(*options_.language);
      if (language < 0) language = detectLanguage();
      result.language = std::string(languageCode(language));
      prompt = {specials_.firstLanguage + language, specials_.transcribe};
    }
    if (options_.withoutTimestamps) prompt.push_back(specials_.noTimestamps);
    if (!prompt.empty()) decodeTokens(compute, model_, state_.cache, prompt, state_.logits);
    const int promptLength = state_.cache.length;
    const std::vector<float> promptLogits = state_.logits;

    SamplingRules rules;
    rules.timestamps = !options_.withoutTimestamps;
    rules.suppressBlank = options_.suppressBlank;
    rules.blankToken = model_.tokenizer.find(" ").value_or(-1);
    rules.lastTimestamp = audioContext;  // one timestamp step (20 ms) per encoder position
    if (options_.maxInitialTimestamp > 0.0f) {
      rules.maxInitialTimestamp = static_cast<int>(std::lround(options_.maxInitialTimestamp / kSecondsPerTimestamp));
    }
    if (options_.suppressNonSpeech) rules.suppressed = &model_.tokenizer.nonSpeechTokens();
    const int maxTokens = std::min(options_.sampleLength, state_.cache.capacity - promptLength);

    const int attempts = options_.temperatureFallback ? 1 + std::max(0, options_.temperatureFallbackCount) : 1;
    Attempt attempt;
    for (int i = 0; i < attempts; ++i) {
      const float temperature = options_.temperature + static_cast<float>(i) * options_.temperatureIncrementOnFallback;
      rewindDecoder(state_.cache, promptLength);
      auto sampled = sample(temperature, promptLogits, rules, maxTokens);
      if (!sampled) return sampled.error();
      attempt = std::move(sampled).value();
      bool retry = attempt.compressionRatio > options_.compressionRatioThreshold ||
                   attempt.averageLogProb < options_.logProbThreshold ||
                   attempt.firstLogProb < options_.firstTokenLogProbThreshold;
      // Silence explains a low score; trying hotter would only make things up.
      if (result.noSpeechProbability > options_.noSpeechThreshold &&
          attempt.averageLogProb < options_.logProbThreshold) {
        retry = false;
      }
      if (!retry) break;
    }
    result.temperature = attempt.temperature;
    result.averageLogProb = attempt.averageLogProb;
    result.compressionRatio = attempt.compressionRatio;
    if (result.noSpeechProbability > options_.noSpeechThreshold &&
        attempt.averageLogProb < options_.logProbThreshold) {
      result.tokens = std::move(attempt.tokens);
      return window;  // silence: no text
    }

    std::vector<int> kept = std::move(attempt.tokens);
    if (attempt.hitLimit && attempt.compressionRatio > options_.compressionRatioThreshold) {
      // The last attempt ran into the token limit repeating itself: keep one copy of what repeats, not hundreds.
      // Decoding this window again would only repeat it once more, so the window ends here.
      const std::size_t cut = repeatedTailStart(kept, specials_);
      result.repeatedTokensDropped = static_cast<int>(kept.size() - cut);
      kept.resize(cut);
    }
    if (result.repeatedTokensDropped == 0 && rules.timestamps) {
      const WindowEnd end = windowEnd(kept, specials_, attempt.hitLimit);
      const std::size_t seek = end.seekSteps > 0 ? static_cast<std::size_t>(end.seekSteps) * kSamplesPerTimestamp : 0;
      // Text after the last complete segment is decoded again from that segment's end, when audio remains there.
      if (seek > 0 && seek < samples.size()) {
        kept.resize(end.keptTokens);
        window.consumed = seek;
        result.chunkEnd = offsetSeconds + static_cast<float>(seek) / kSampleRate;
      }
    }
    std::vector<int> text;
    for (int token : kept) {
      if (specials_.isText(token)) text.push_back(token);
    }
    result.text = model_.tokenizer.decode(text);
    result.segments = segmentsOf(kept, result.chunkStart, result.chunkEnd);
    result.tokens = std::move(kept);
    return window;
  }

 private:
  int detectLanguage() const {
    const int count = model_.info.languageCount;
    const float* first = state_.logits.data() + specials_.firstLanguage;
    return static_cast<int>(std::max_element(first, first + count) - first);
  }

  Outcome<Attempt> sample(float temperature, const std::vector<float>& promptLogits, const SamplingRules& rules,
                          int maxTokens) {
    Attempt attempt;
    attempt.temperature = temperature;
    std::vector<float> logits = promptLogits;
    std::vector<float> logProbs;
    double sumLogProb = 0.0;
    for (int step = 0; step < maxTokens; ++step) {
      if (stop_.stop_requested()) return cancelled();
      applyRules(logits, attempt.tokens, specials_, rules);
      logSoftmax(logits, logProbs);
      const int token = chooseToken(logits, temperature, options_.topK, state_.random);
      sumLogProb += logProbs[static_cast<std::size_t>(token)];
      if (step == 0) attempt.firstLogProb = logProbs[static_cast<std::size_t>(token)];
      if (token == specials_.endOfText) break;
      attempt.tokens.push_back(token);
      if (step + 1 == maxTokens) {
        attempt.hitLimit = true;
        break;
      }
      decodeTokens(*state_.compute, model_, state_.cache, std::span<const int>(&token, 1), logits);
    }
    std::vector<int> text;
    for (int token : attempt.tokens) {
      if (specials_.isText(token)) text.push_back(token);
    }
    attempt.text = model_.tokenizer.decode(text);
    attempt.averageLogProb = static_cast<float>(sumLogProb / (static_cast<double>(attempt.tokens.size()) + 1.0));
    attempt.compressionRatio = compressionRatio(attempt.text);
    return attempt;
  }

  // Text between timestamps becomes one segment; text after the last timestamp runs to the end of the chunk.
  std::vector<Segment> segmentsOf(const std::vector<int>& tokens, float chunkStart, float chunkEnd) const {
    std::vector<Segment> segments;
    float opened = chunkStart;
    std::vector<int> text;
    // The encoder window runs past the end of the clip (margin and rounding), so a timestamp can too; no segment
    // is reported to reach beyond the audio.
    auto close = [&](float end) {
      if (text.empty()) return;
      Segment segment;
      segment.text = model_.tokenizer.decode(text);
      segment.start = std::min(opened, chunkEnd);
      segment.end = std::clamp(end, segment.start, chunkEnd);
      segment.tokens = std::move(text);
      text.clear();
      segments.push_back(std::move(segment));
    };
    for (int token : tokens) {
      if (specials_.isTimestamp(token)) {
        const float time = chunkStart + static_cast<float>(token - specials_.timestampBegin) * kSecondsPerTimestamp;
        close(time);
        opened = time;
      } else if (specials_.isText(token)) {
        text.push_back(token);
      }
    }
    close(chunkEnd);
    return segments;
  }

  const ModelData& model_;
  SessionState& state_;
  const DecodeOptions& options_;
  std::stop_token stop_;
  const SpecialTokens& specials_;
};

std::optional<EngineError> checkOptions(const DecodeOptions& o, const ModelData& model) {
  if (!(o.temperature >= 0.0f) || !std::isfinite(o.temperature)) return invalidInput("temperature must be 0 or more");
  if (!(o.temperatureIncrementOnFallback >= 0.0f)) return invalidInput("temperature increment must be 0 or more");
  if (o.sampleLength < 1) return invalidInput("sample length must be at least 1");
  if (o.topK < 1) return invalidInput("top-K must be at least 1");
  if (!(o.maxInitialTimestamp >= 0.0f) || !std::isfinite(o.maxInitialTimestamp)) {
    return invalidInput("maximum initial timestamp must be 0 or more seconds");
  }
  if (o.minimumEncoderWindowSeconds < 0) return invalidInput("minimum encoder window must be 0 or more seconds");
  if (o.language) {
    const int index = languageIndex(*o.language);
    if (model.info.vocabulary == Vocabulary::englishOnly) {
      if (*o.language != "en") return invalidInput("the model is English-only; language " + *o.language + " is not available");
    } else if (index < 0 || index >= model.info.languageCount) {
      return invalidInput("unknown language code " + *o.language);
    }
  }
  return std::nullopt;
}

}  // namespace

Session::Session(std::shared_ptr<const Model> model, std::chrono::milliseconds idleRelease)
    : model_(std::move(model)), state_(std::make_unique<SessionState>()) {
  state_->idleRelease = idleRelease;
}

Session::~Session() = default;

void Session::prepare() {
  std::lock_guard lock(state_->mutex);
  if (!state_->released || state_->idleRelease.count() <= 0) return;
  state_->restore(model_->data());
  state_->finished();
}

std::size_t Session::workingMemoryBytes() const {
  std::lock_guard lock(state_->mutex);
  return state_->heldBytes();
}

Outcome<std::vector<Result>> Session::transcribe(std::span<const float> samples, const DecodeOptions& options,
                                                 std::stop_token stop) {
  const ModelData& model = model_->data();
  if (auto error = checkOptions(options, model)) return *error;
  bool outOfRange = false;
  for (float sample : samples) {
    if (!std::isfinite(sample)) return invalidInput("the samples contain a value that is not a finite number");
    outOfRange = outOfRange || sample > 1.0f || sample < -1.0f;
  }
  // Samples far outside [-1, 1] (a broken converter, a wrong format) would overflow the spectrum's power and turn
  // every score into NaN; clip them as a converter would.
  std::vector<float> clipped;
  if (outOfRange) {
    clipped.assign(samples.begin(), samples.end());
    for (float& sample : clipped) sample = std::clamp(sample, -1.0f, 1.0f);
    samples = clipped;
  }

  std::unique_lock lock(state_->mutex);
  struct Finish {
    SessionState& state;
    ~Finish() { state.finished(); }
  } finish{*state_};
  const int threads = options.threads > 0 ? options.threads : static_cast<int>(std::thread::hardware_concurrency());
  if (!state_->compute || state_->compute->threads() != std::max(threads, 1)) {
    state_->compute = std::make_unique<Compute>(threads);
  }
  state_->random.seed(options.seed);
  state_->compute->forgetPeaks();
  state_->encodedPeak = 0;
  state_->released = false;

  std::vector<Result> results;
  const std::size_t window = static_cast<std::size_t>(2 * model.hp.audioContext) * kHop;
  auto decodeWindow = [&](std::size_t begin, std::size_t end) -> Outcome<std::size_t> {
    if (stop.stop_requested()) return cancelled();
    ChunkDecoder decoder(model, *state_, options, stop);
    auto decoded = decoder.run(samples.subspan(begin, end - begin), static_cast<float>(begin) / kSampleRate);
    if (!decoded) return decoded.error();
    results.push_back(std::move(decoded->result));
    return decoded->consumed;
  };
  if (options.withoutTimestamps) {
    for (const auto& [begin, end] : chunksOf(samples, window)) {
      auto decoded = decodeWindow(begin, end);
      if (!decoded) return decoded.error();
    }
  } else {
    // Each window starts where the previous one's text ends, as its timestamps tell.
    for (std::size_t seek = 0; seek < samples.size();) {
      auto consumed = decodeWindow(seek, std::min(samples.size(), seek + window));
      if (!consumed) return consumed.error();
      seek += *consumed;
    }
  }
  return results;
}

}  // namespace quendrix::whisper
