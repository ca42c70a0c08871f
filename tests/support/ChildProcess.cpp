#include "ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace quendrix::testing {
namespace {

std::vector<std::string> mergedEnvironment(const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [k, v] : extra) merged[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : merged) out.push_back(k + "=" + v);
  return out;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Spawns argv; everything the child needs is prepared before fork so that
// only async-signal-safe calls run between fork and exec.
pid_t spawn(std::vector<std::string> argv, const ProcessOptions& options, int reportWrite, int stdinRead,
            int outFd) {
  auto env = mergedEnvironment(options.environment);
  auto argvPtrs = pointers(argv);
  auto envPtrs = pointers(env);
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    ::setpgid(0, 0);
    if (stdinRead >= 0) ::dup2(stdinRead, 0);
    else {
      int devnull = ::open("/dev/null", O_RDONLY);
      ::dup2(devnull, 0);
    }
    ::dup2(outFd, 1);
    ::dup2(outFd, 2);
    if (reportWrite >= 0 && options.reportFd) {
      if (reportWrite == *options.reportFd) {
        ::fcntl(reportWrite, F_SETFD, 0);
      } else {
        ::dup2(reportWrite, *options.reportFd);
      }
    }
    ::execvpe(argvPtrs[0], argvPtrs.data(), envPtrs.data());
    ::_exit(127);
  }
  return pid;
}

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> argv, ProcessOptions options) {
  int report[2] = {-1, -1};
  if (options.reportFd && ::pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  int input[2] = {-1, -1};
  if (options.standardInput && ::pipe2(input, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  int outFd = ::open(options.logFile.empty() ? "/dev/null" : options.logFile.c_str(),
                     O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  pid_ = spawn(std::move(argv), options, report[1], input[0], outFd);
  ::close(outFd);
  if (report[1] >= 0) ::close(report[1]);
  reportRead_ = report[0];
  if (input[0] >= 0) {
    ::close(input[0]);
    const std::string& text = *options.standardInput;
    std::size_t off = 0;
    while (off < text.size()) {
      ssize_t n = ::write(input[1], text.data() + off, text.size() - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    ::close(input[1]);
  }
}

ChildProcess::~ChildProcess() {
  stop();
  if (reportRead_ >= 0) ::close(reportRead_);
}

bool ChildProcess::running() {
  if (status_ || pid_ <= 0) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return false;
  }
  return true;
}

std::string ChildProcess::readLine(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto nl = buffered_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    if (reportRead_ < 0) return {};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    pollfd p{reportRead_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
    char chunk[512];
    ssize_t n = ::read(reportRead_, chunk, sizeof chunk);
    if (n <= 0) {
      std::string rest = std::move(buffered_);
      buffered_.clear();
      return rest;
    }
    buffered_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (waitFor([this] { return !running(); }, timeout)) return status_;
  return std::nullopt;
}

int ChildProcess::stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return -1;
  if (running()) {
    ::kill(pid_, SIGTERM);
    if (!waitFor([this] { return !running(); }, grace)) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      status_ = -1;
    }
  }
  return status_.value_or(-1);
}

bool waitFor(const std::function<bool()>& ready, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (ready()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

int runCommand(const std::vector<std::string>& argv, std::string* output,
               const std::map<std::string, std::string>& environment, std::chrono::milliseconds timeout) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return -1;
  pid_t pid;
  {
    auto env = mergedEnvironment(environment);
    std::vector<std::string> args = argv;
    auto argvPtrs = pointers(args);
    auto envPtrs = pointers(env);
    pid = ::fork();
    if (pid < 0) {
      // Nothing to wait for, and nothing to kill: kill(-1) would signal every process we may signal.
      ::close(out[0]);
      ::close(out[1]);
      return -1;
    }
    if (pid == 0) {
      int devnull = ::open("/dev/null", O_RDWR);
      ::dup2(devnull, 0);
      ::dup2(out[1], 1);
      if (output == nullptr) ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      ::execvpe(argvPtrs[0], argvPtrs.data(), envPtrs.data());
      ::_exit(127);
    }
  }
  ::close(out[1]);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string collected;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char chunk[4096];
    ssize_t n = ::read(out[0], chunk, sizeof chunk);
    if (n <= 0) break;
    collected.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (!waitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; },
               std::max(remaining, std::chrono::milliseconds(100)))) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
  }
  if (output) *output = std::move(collected);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool haveProgram(const std::string& name) {
  if (!name.empty() && name[0] == '/') return ::access(name.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  std::string paths = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= paths.size()) {
    auto end = paths.find(':', start);
    if (end == std::string::npos) end = paths.size();
    std::string candidate = paths.substr(start, end - start) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace quendrix::testing
