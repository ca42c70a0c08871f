// whisper-transcribe: runs the engine on one WAV file and prints what it heard, so that its output can be set
// beside other Whisper implementations on the same file. A developer tool; not installed.
//
//   whisper-transcribe MODEL.bin AUDIO.wav [--threads N] [--json] [--no-fallback] [--full-window]
//                      [--min-window SECONDS] [--language CODE] [--no-timestamps]

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "WhisperEngine/Tokenizer.h"
#include "WhisperEngine/ModelData.h"
#include "WhisperEngine/WhisperEngine.h"

namespace {

using quendrix::whisper::DecodeOptions;

// Reads a 16 kHz WAV of 16-bit integer or 32-bit float samples; several channels are averaged.
bool readWav(const std::string& path, std::vector<float>& samples, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) {
    error = "not a WAV file";
    return false;
  }
  std::uint16_t format = 0, channels = 0, bits = 0;
  std::uint32_t rate = 0;
  bool haveFormat = false;
  std::size_t at = 12;
  while (at + 8 <= bytes.size()) {
    std::uint32_t size;
    std::memcpy(&size, bytes.data() + at + 4, 4);
    const std::size_t body = at + 8;
    const std::size_t available = std::min<std::size_t>(size, bytes.size() - body);
    if (bytes.compare(at, 4, "fmt ") == 0 && available >= 16) {
      std::memcpy(&format, bytes.data() + body, 2);
      std::memcpy(&channels, bytes.data() + body + 2, 2);
      std::memcpy(&rate, bytes.data() + body + 4, 4);
      std::memcpy(&bits, bytes.data() + body + 14, 2);
      if (format == 0xfffe && available >= 26) std::memcpy(&format, bytes.data() + body + 24, 2);  // extensible
      haveFormat = true;
    } else if (bytes.compare(at, 4, "data") == 0) {
      if (!haveFormat || channels == 0) {
        error = "no format chunk before the data";
        return false;
      }
      if (rate != 16000) {
        error = "sample rate " + std::to_string(rate) + " Hz; resample to 16000 Hz first (sox in.wav -r 16000 out.wav)";
        return false;
      }
      const bool pcm16 = format == 1 && bits == 16;
      const bool float32 = format == 3 && bits == 32;
      if (!pcm16 && !float32) {
        error = "unsupported sample format; 16-bit integer or 32-bit float expected";
        return false;
      }
      const std::size_t frameBytes = static_cast<std::size_t>(bits / 8) * channels;
      const std::size_t frames = available / frameBytes;
      samples.resize(frames);
      for (std::size_t f = 0; f < frames; ++f) {
        float sum = 0.0f;
        for (std::size_t c = 0; c < channels; ++c) {
          const char* p = bytes.data() + body + f * frameBytes + c * (bits / 8);
          if (pcm16) {
            std::int16_t v;
            std::memcpy(&v, p, 2);
            sum += static_cast<float>(v) / 32768.0f;
          } else {
            float v;
            std::memcpy(&v, p, 4);
            sum += v;
          }
        }
        samples[f] = sum / static_cast<float>(channels);
      }
      return true;
    }
    at = body + size + (size & 1);
  }
  error = "no data chunk";
  return false;
}

int usage() {
  std::fprintf(stderr,
               "usage: whisper-transcribe MODEL.bin AUDIO.wav [--threads N] [--json] [--no-fallback] [--full-window]\n"
               "                          [--min-window SECONDS] [--language CODE] [--no-timestamps]\n"
               "  --min-window: shortest encoder window (default 10; 0 = the clip plus 1 s)\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> positional;
  DecodeOptions options;
  bool json = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--json") {
      json = true;
    } else if (arg == "--no-fallback") {
      options.temperatureFallback = false;
    } else if (arg == "--full-window") {
      options.fullEncoderWindow = true;
    } else if (arg == "--no-timestamps") {
      options.withoutTimestamps = true;
    } else if (arg == "--min-window" && i + 1 < argc) {
      options.minimumEncoderWindowSeconds = std::atoi(argv[++i]);
    } else if (arg == "--threads" && i + 1 < argc) {
      options.threads = std::atoi(argv[++i]);
    } else if (arg == "--language" && i + 1 < argc) {
      options.language = argv[++i];
    } else if (!arg.empty() && arg[0] == '-') {
      return usage();
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.size() != 2) return usage();

  const auto loadStart = std::chrono::steady_clock::now();
  auto model = quendrix::whisper::Model::load(positional[0]);
  if (!model) {
    std::fprintf(stderr, "whisper-transcribe: %s\n", model.error().message.c_str());
    return 1;
  }
  std::vector<float> samples;
  std::string error;
  if (!readWav(positional[1], samples, error)) {
    std::fprintf(stderr, "whisper-transcribe: %s: %s\n", positional[1].c_str(), error.c_str());
    return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  quendrix::whisper::Session session(*model);
  auto results = session.transcribe(samples, options);
  const auto end = std::chrono::steady_clock::now();
  if (!results) {
    std::fprintf(stderr, "whisper-transcribe: %s\n", results.error().message.c_str());
    return 1;
  }
  const auto& tokenizer = (*model)->data().tokenizer;
  const double loadMs = std::chrono::duration<double, std::milli>(start - loadStart).count();
  const double runMs = std::chrono::duration<double, std::milli>(end - start).count();

  if (json) {
    nlohmann::json out;
    out["model"] = positional[0];
    out["audio"] = positional[1];
    out["seconds"] = static_cast<double>(samples.size()) / 16000.0;
    out["load_ms"] = loadMs;
    out["transcribe_ms"] = runMs;
    std::string text;
    out["results"] = nlohmann::json::array();
    for (const auto& r : *results) {
      nlohmann::json segments = nlohmann::json::array();
      for (const auto& s : r.segments) {
        segments.push_back({{"start", s.start}, {"end", s.end}, {"text", s.text}, {"tokens", s.tokens}});
      }
      out["results"].push_back({{"text", r.text},
                                {"language", r.language ? nlohmann::json(*r.language) : nlohmann::json()},
                                {"chunk_start", r.chunkStart},
                                {"chunk_end", r.chunkEnd},
                                {"temperature", r.temperature},
                                {"avg_logprob", r.averageLogProb},
                                {"no_speech_prob", r.noSpeechProbability},
                                {"compression_ratio", r.compressionRatio},
                                {"repeated_tokens_dropped", r.repeatedTokensDropped},
                                {"tokens", r.tokens},
                                {"segments", segments}});
      text += r.text;  // each window's text carries the model's own leading space
    }
    out["text"] = text;
    // Texts may hold bytes that are not valid UTF-8 (a character split by a chunk boundary); replace them.
    std::cout << out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
    return 0;
  }
  for (const auto& r : *results) {
    std::printf("[%.2f-%.2f] language=%s temperature=%.1f avg_logprob=%.3f no_speech=%.3f compression=%.2f%s\n",
                r.chunkStart, r.chunkEnd, r.language ? r.language->c_str() : "<none>", r.temperature,
                r.averageLogProb, r.noSpeechProbability, r.compressionRatio,
                r.repeatedTokensDropped > 0 ? (" repeated tail dropped: " + std::to_string(r.repeatedTokensDropped) +
                                               " tokens").c_str()
                                            : "");
    std::printf("text: %s\n", r.text.c_str());
    for (const auto& s : r.segments) std::printf("  [%6.2f -> %6.2f]%s\n", s.start, s.end, s.text.c_str());
    std::printf("tokens:");
    for (int t : r.tokens) std::printf(" %d", t);
    std::printf("\n        ");
    for (int t : r.tokens) std::printf("%s", tokenizer.describe(t).c_str());
    std::printf("\n");
  }
  std::printf("load %.0f ms, transcription %.0f ms\n", loadMs, runMs);
  return 0;
}
