#include "WithoutDataFolder.h"

#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace quendrix::testing {
namespace {

// A user id far from any real account, checked to have no password entry.
uid_t unknownUserId() {
  for (uid_t id = 59'000; id < 59'100; ++id) {
    if (::getpwuid(id) == nullptr) return id;
  }
  return 0;
}

}  // namespace

std::optional<std::string> runWithoutDataFolder(const std::filesystem::path& workingFolder,
                                                const std::function<std::string()>& body) {
  if (::geteuid() != 0) return std::nullopt;
  const uid_t user = unknownUserId();
  if (user == 0) return std::string("no free user id found");
  std::filesystem::permissions(workingFolder, std::filesystem::perms::all);

  int report[2];
  if (::pipe(report) != 0) return std::string("pipe failed");
  const pid_t child = ::fork();
  if (child < 0) return std::string("fork failed");
  if (child == 0) {
    ::close(report[0]);
    std::string problem;
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"}) ::unsetenv(name);
    if (::chdir(workingFolder.c_str()) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0) {
      problem = "could not become the unknown user in the working folder";
    } else {
      problem = body();
    }
    std::size_t at = 0;
    while (at < problem.size()) {
      ssize_t n = ::write(report[1], problem.data() + at, problem.size() - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(report[1]);
  std::string problem;
  char buffer[512];
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) {
    problem.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(report[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) problem += " (the child process did not end normally)";
  return problem;
}

}  // namespace quendrix::testing
