#include "ProcessActivity.h"

#include "ClientConnections.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace quendrix::x11typing {
namespace {

constexpr std::chrono::milliseconds kPoll{3};
// Idle in this many polls in a row: a process woken by new input may not
// have been marked running at the first look.
constexpr int kIdlePolls = 3;

enum class Activity { idle, busy, gone };

// The state letter follows the command name in parentheses, which may
// itself hold spaces and parentheses.
char stateOf(const std::filesystem::path& stat) {
  std::ifstream in(stat);
  std::string line;
  if (!std::getline(in, line)) return '?';
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : '?';
}

Activity activityOf(pid_t pid) {
  std::error_code error;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  bool any = false;
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    const char state = stateOf(task.path() / "stat");
    if (state == '?') continue;  // a thread that just ended
    any = true;
    // S: waiting (for input, among others). I: an idle kernel thread.
    if (state != 'S' && state != 'I') return Activity::busy;
  }
  return any && !error ? Activity::idle : Activity::gone;
}

}  // namespace

bool awaitConnectionsRead(pid_t pid, const ClientConnections& connections, const std::function<void()>& roundTrip,
                          std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    roundTrip();
    bool quiet = true;  // nothing arrived and nothing ran since the round trip
    for (int settled = 0; settled < kIdlePolls;) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(kPoll);
      const auto unread = connections.unread();
      const Activity activity = activityOf(pid);
      if (!unread || activity == Activity::gone) return false;
      if (*unread == 0 && activity == Activity::idle) {
        ++settled;
      } else {
        settled = 0;
        quiet = false;
      }
    }
    if (quiet) return true;
  }
}

bool awaitProcessIdle(pid_t pid, std::chrono::milliseconds atLeast, std::chrono::milliseconds bound) {
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + bound;
  const auto earliest = start + atLeast;
  int idleInARow = 0;
  for (;;) {
    std::this_thread::sleep_for(kPoll);
    const Activity activity = activityOf(pid);
    if (activity == Activity::gone) return false;
    idleInARow = activity == Activity::idle ? idleInARow + 1 : 0;
    if (idleInARow >= kIdlePolls && std::chrono::steady_clock::now() >= earliest) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
}

}  // namespace quendrix::x11typing
