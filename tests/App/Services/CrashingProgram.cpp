// A program that crashes on purpose, for the crash-reporting tests:
//   CrashingProgram DSN FOLDER MODE HOW
// MODE: "enable", "enable-disable" or "never"; HOW: segv, bus, ill, fpe,
// abort, or overflow-thread (a stack overflow on a queue's thread). It
// reports its Diagnostics state on standard output first.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "App/Services/Diagnostics.h"
#include "QuendrixCore/Support/SerialQueue.h"

namespace {

// Opaque to the compiler, which would otherwise turn a store through a
// known null pointer into a trap instruction (SIGILL).
int* volatile gNowhere = nullptr;

// Recurses until the thread's stack is gone; the volatile buffer keeps the
// compiler from turning the recursion into a loop.
[[gnu::noinline]] int overflow(int depth) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  return overflow(depth + 1) + frame[0];
}

[[gnu::noinline]] void crash(const std::string& how) {
  if (how == "overflow-thread") {
    quendrix::SerialQueue queue("overflow");
    queue.post([] { std::printf("%d\n", overflow(0)); });
    queue.waitUntilIdle();
  } else if (how == "segv") {
    *gNowhere = 1;
  } else if (how == "abort") {
    std::abort();
  } else if (how == "bus") {
    std::raise(SIGBUS);
  } else if (how == "ill") {
    std::raise(SIGILL);
  } else if (how == "fpe") {
    std::raise(SIGFPE);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  quendrix::Diagnostics::Options options;
  options.dsn = argv[1];
  options.crashDirectory = argv[2];
  options.version = "9.8.7";
  // Never reached: the folder starts empty, so there is nothing to send.
  options.send = [](const quendrix::LLMHTTPRequest&, std::stop_token) {
    return quendrix::Expected<quendrix::LLMDataResponse, std::string>(
        quendrix::unexpected(std::string("no network here")));
  };
  quendrix::Diagnostics diagnostics(options);
  const std::string mode = argv[3];
  if (mode != "never") diagnostics.enable();
  if (mode == "enable-disable") diagnostics.disable();
  std::printf("enabled %d\n", diagnostics.isEnabled() ? 1 : 0);
  std::fflush(stdout);
  crash(argv[4]);
  return 0;
}
