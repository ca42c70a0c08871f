// What a desktop's key binding costs: `quendrix --release` from its start to
// its exit, handed to the running application (the real binary on a private
// Xvfb with a session bus and a private data folder; at rest, so the release
// finds no recording and the measure is the trigger's own round trip).
// Beside it, the same release over the session bus alone (the trigger sees
// another runtime folder, so the instance's own socket is not found: the way
// every trigger went before the socket came first), and `quendrix --help`,
// which only loads the program and exits: the part of the round trip that is
// the loading of the binary.

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fcntl.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "DesktopSession.h"
#include "TempDir.h"

extern char** environ;

namespace {

using namespace quendrix::testing;

// Runs the program to its exit, waited for in one blocking call (the
// harness's ChildProcess polls, which would round the times up); its status.
int runToExit(const std::vector<std::string>& argv, const std::map<std::string, std::string>& overrides) {
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    const auto equals = entry.find('=');
    if (equals != std::string::npos) merged[entry.substr(0, equals)] = entry.substr(equals + 1);
  }
  for (const auto& [key, value] : overrides) merged[key] = value;
  std::vector<std::string> entries;
  for (const auto& [key, value] : merged) entries.push_back(key + "=" + value);
  std::vector<char*> envp, args;
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> copy = argv;
  for (auto& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
using namespace std::chrono_literals;

void run(benchmark::State& state, const char* argument, bool busOnly = false) {
  TempDir dir;
  DesktopSession desktop(DesktopOptions{.accessibility = true});
  if (!desktop.ok()) return state.SkipWithError("the desktop did not start");
  auto environment = desktop.environment();
  environment["XDG_DATA_HOME"] = (dir / "data").string();
  environment["XDG_CONFIG_HOME"] = (dir / "config").string();
  ProcessOptions appOptions;
  appOptions.environment = environment;
  ChildProcess app({QUENDRIX_BINARY}, appOptions);
  if (!waitFor([&] { return desktop.busNameHasOwner("org.quendrix.Quendrix"); }, 60s)) {
    return state.SkipWithError("the application did not start");
  }
  std::this_thread::sleep_for(2s);
  ProcessOptions triggerOptions;
  triggerOptions.environment = environment;
  TempDir otherRuntime;
  if (busOnly) triggerOptions.environment["XDG_RUNTIME_DIR"] = otherRuntime.path().string();
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    const int status = runToExit({QUENDRIX_BINARY, argument}, triggerOptions.environment);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    if (status != 0) return state.SkipWithError("the trigger failed");
    state.SetIterationTime(took.count());
  }
  app.stop();
}

void BM_ReleaseTrigger(benchmark::State& state) { run(state, "--release"); }
void BM_ReleaseTriggerOverTheBus(benchmark::State& state) { run(state, "--release", true); }
void BM_LoadOnly(benchmark::State& state) { run(state, "--help"); }

BENCHMARK(BM_ReleaseTrigger)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReleaseTriggerOverTheBus)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadOnly)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);

}  // namespace
