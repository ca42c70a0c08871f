#include "ProcessActivity.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace quendrix::processes {
namespace {

// The state letter follows the command name in parentheses, which may
// itself hold spaces and parentheses.
char stateOf(const std::filesystem::path& stat) {
  std::ifstream in(stat);
  std::string line;
  if (!std::getline(in, line)) return '?';
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : '?';
}

}  // namespace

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

bool awaitProcessIdle(pid_t pid, std::chrono::milliseconds atLeast, std::chrono::milliseconds bound) {
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + bound;
  const auto earliest = start + atLeast;
  int idleInARow = 0;
  for (;;) {
    std::this_thread::sleep_for(kActivityPoll);
    const Activity activity = activityOf(pid);
    if (activity == Activity::gone) return false;
    idleInARow = activity == Activity::idle ? idleInARow + 1 : 0;
    if (idleInARow >= kIdleLooks && std::chrono::steady_clock::now() >= earliest) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
}

}  // namespace quendrix::processes
