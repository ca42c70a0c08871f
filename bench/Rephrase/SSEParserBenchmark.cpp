// Throughput of the event-stream parser fed one byte at a time. The cost per
// byte must not depend on how long a frame is: the argument is the size of one
// data line, and every run feeds about 4 MiB in total.

#include <benchmark/benchmark.h>

#include <string>

#include "QuendrixCore/Rephrase/SSEParser.h"

namespace {

void BM_SSEParserFeed(benchmark::State& state) {
  const std::size_t lineBytes = static_cast<std::size_t>(state.range(0));
  const std::string frame = "data: " + std::string(lineBytes, 'x') + "\n\n";
  std::string body;
  while (body.size() < (std::size_t{4} << 20)) body += frame;

  for (auto _ : state) {
    quendrix::SSEParser parser;
    std::size_t payloads = 0;
    for (char c : body) payloads += parser.feed(static_cast<std::uint8_t>(c)).size();
    benchmark::DoNotOptimize(payloads);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_SSEParserFeed)->Arg(64)->Arg(4096)->Arg(256 << 10)->Unit(benchmark::kMillisecond);

}  // namespace
