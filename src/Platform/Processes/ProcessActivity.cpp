#include "ProcessActivity.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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
    // Z, X: ended, waiting to be reaped (a zombie does no work).
    if (state != 'S' && state != 'I' && state != 'Z' && state != 'X') return Activity::busy;
  }
  return any && !error ? Activity::idle : Activity::gone;
}

std::vector<pid_t> descendantsOf(pid_t root) {
  // Every process's parent, then the ones whose line of parents meets `root`.
  std::map<pid_t, pid_t> parents;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string line;
    const auto close = std::getline(in, line) ? line.rfind(')') : std::string::npos;
    if (close == std::string::npos || close + 4 >= line.size()) continue;
    std::istringstream rest(line.substr(close + 4));  // after ") S "
    pid_t parent = 0;
    if (rest >> parent) parents[static_cast<pid_t>(std::stol(name))] = parent;
  }
  std::vector<pid_t> found;
  for (const auto& [pid, parent] : parents) {
    for (pid_t up = parent; up > 1; up = parents.count(up) ? parents[up] : 0) {
      if (up == root) {
        found.push_back(pid);
        break;
      }
    }
  }
  return found;
}

bool anyBusyAmong(pid_t root) {
  if (root <= 0) return false;
  std::vector<pid_t> tree = descendantsOf(root);
  tree.push_back(root);
  for (int look = 0; look < kIdleLooks; ++look) {
    if (look > 0) std::this_thread::sleep_for(kActivityPoll);
    for (const pid_t pid : tree) {
      if (activityOf(pid) == Activity::busy) return true;
    }
  }
  return false;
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
