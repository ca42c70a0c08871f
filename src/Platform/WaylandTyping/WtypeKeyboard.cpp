#include "WtypeKeyboard.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>
#include <vector>

#include "QuendrixCore/Support/Unicode.h"

extern char** environ;

namespace quendrix {

namespace {

// A sentence takes well under a second; a compositor that stopped answering
// must not hold the main thread longer than this.
constexpr auto kRunLimit = std::chrono::seconds(10);

std::string onPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const auto candidate = std::filesystem::path(dir) / name;
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return {};
}

}  // namespace

std::unique_ptr<WtypeKeyboard> WtypeKeyboard::find() {
  auto program = onPath("wtype");
  if (program.empty()) return nullptr;
  return std::make_unique<WtypeKeyboard>(program);
}

bool WtypeKeyboard::run(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv{program_};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<char*> pointers;
  for (auto& a : argv) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, program_.c_str(), nullptr, nullptr, pointers.data(), environ) != 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + kRunLimit;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (done < 0 || std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

bool WtypeKeyboard::type(std::u32string_view text, double delaySeconds) {
  const std::string delayMs = std::to_string(delaySeconds > 0 ? static_cast<int>(delaySeconds * 1000 + 0.5) : 0);
  // Line feeds and tabs go as the keys that type them, each run of other
  // characters as text after "--" (everything after it is text, so a run
  // that starts with a dash is not read as an option).
  std::u32string pending;
  auto flush = [&] {
    if (pending.empty()) return true;
    const bool ok = run({"-d", delayMs, "--", text::fromCodePoints(pending)});
    pending.clear();
    return ok;
  };
  for (char32_t c : text) {
    if (c == U'\n' || c == U'\t') {
      if (!flush() || !run({"-k", c == U'\n' ? "Return" : "Tab"})) return false;
    } else {
      pending.push_back(c);
    }
  }
  return flush();
}

bool WtypeKeyboard::pressBackSpace() { return run({"-k", "BackSpace"}); }

}  // namespace quendrix
