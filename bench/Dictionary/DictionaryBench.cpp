// Dictionary replacement of a long transcript with a large dictionary.

#include <random>

#include <benchmark/benchmark.h>

#include "QuendrixCore/Dictionary/DictionaryReplacer.h"

namespace {

using quendrix::DictionaryEntry;
using quendrix::DictionaryReplacer;
using quendrix::Uuid;

std::string wordNumber(std::mt19937& random, int syllables) {
  static const char* parts[] = {"ka", "lo", "mi", "ne", "su", "ta", "ri", "po", "ve", "zu", "\xC3\xA9", "qu"};
  std::string word;
  for (int s = 0; s < syllables; ++s) word += parts[random() % std::size(parts)];
  return word;
}

// 500 entries of one to three words, half of them case-insensitive, and a
// 2,000-word transcript in which about one word in ten starts a match.
struct Fixture {
  std::vector<DictionaryEntry> entries;
  std::string transcript;

  Fixture() {
    std::mt19937 random(7);
    for (int i = 0; i < 500; ++i) {
      std::string pattern = wordNumber(random, 2 + i % 3);
      for (int extra = 0; extra < i % 3; ++extra) pattern += " " + wordNumber(random, 2);
      entries.push_back({Uuid::generate(), pattern, "R" + std::to_string(i), i % 2 == 0, i % 4 == 0});
    }
    for (int w = 0; w < 2000; ++w) {
      if (w > 0) transcript += (w % 13 == 0) ? ", " : " ";
      if (random() % 10 == 0) {
        transcript += entries[random() % entries.size()].pattern;
      } else {
        transcript += wordNumber(random, 1 + static_cast<int>(random() % 3));
      }
    }
  }
};

void BM_Replace2000Words500Entries(benchmark::State& state) {
  const Fixture f;
  for (auto _ : state) {
    DictionaryReplacer replacer(f.entries);  // built afresh per dictation, as the session does
    auto out = replacer.apply(f.transcript);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(f.transcript.size()));
}
BENCHMARK(BM_Replace2000Words500Entries)->Unit(benchmark::kMillisecond);

void BM_BuildReplacer500Entries(benchmark::State& state) {
  const Fixture f;
  for (auto _ : state) {
    DictionaryReplacer replacer(f.entries);
    benchmark::DoNotOptimize(replacer.entries().data());
  }
}
BENCHMARK(BM_BuildReplacer500Entries)->Unit(benchmark::kMillisecond);

// 10,000 entries of one to three words over 200 KB of "." (every character
// a word start, no entry matching), and over 10 KB of words: the cost must
// not grow with the number of entries tried at each character.
struct LargeDictionary {
  std::vector<DictionaryEntry> entries;
  std::string dots = std::string(200'000, '.');
  std::string words;

  LargeDictionary() {
    std::mt19937 random(11);
    for (int i = 0; i < 10'000; ++i) {
      std::string pattern = wordNumber(random, 2 + i % 3);
      for (int extra = 0; extra < i % 3; ++extra) pattern += " " + wordNumber(random, 2);
      entries.push_back({Uuid::generate(), pattern, "R" + std::to_string(i), i % 2 == 0, i % 4 == 0});
    }
    while (words.size() < 10'000) {
      if (!words.empty()) words += " ";
      words += random() % 10 == 0 ? entries[random() % entries.size()].pattern
                                  : wordNumber(random, 1 + static_cast<int>(random() % 3));
    }
  }
};

void BM_Apply10000EntriesTo200KBOfDots(benchmark::State& state) {
  const LargeDictionary f;
  const DictionaryReplacer replacer(f.entries);
  for (auto _ : state) {
    auto out = replacer.apply(f.dots);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(f.dots.size()));
}
BENCHMARK(BM_Apply10000EntriesTo200KBOfDots)->Unit(benchmark::kMillisecond);

void BM_Apply10000EntriesTo10KBOfWords(benchmark::State& state) {
  const LargeDictionary f;
  const DictionaryReplacer replacer(f.entries);
  for (auto _ : state) {
    auto out = replacer.apply(f.words);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(f.words.size()));
}
BENCHMARK(BM_Apply10000EntriesTo10KBOfWords)->Unit(benchmark::kMillisecond);

void BM_BuildReplacer10000Entries(benchmark::State& state) {
  const LargeDictionary f;
  for (auto _ : state) {
    DictionaryReplacer replacer(f.entries);
    benchmark::DoNotOptimize(replacer.entries().data());
  }
}
BENCHMARK(BM_BuildReplacer10000Entries)->Unit(benchmark::kMillisecond);

}  // namespace
