#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Permissions/PermissionChecks.h"

extern char** environ;

namespace quendrix::permissions {
namespace {

// The program's full path in the first absolute folder of $PATH that holds
// an executable regular file of that name. Relative entries (".", "") are
// skipped: they would run whatever the current folder holds.
std::optional<std::string> findOnPath(const std::string& program) {
  if (program.empty() || program.find('/') != std::string::npos) return std::nullopt;
  const char* path = std::getenv("PATH");
  std::string_view folders = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (!folders.empty()) {
    const auto colon = folders.find(':');
    const std::string_view folder = folders.substr(0, colon);
    folders = colon == std::string_view::npos ? std::string_view() : folders.substr(colon + 1);
    if (folder.empty() || folder.front() != '/') continue;
    std::string candidate = std::string(folder) + "/" + program;
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

// Starts `path` with `argv` as a grandchild in a session of its own: an
// intermediate child spawns it and exits at once, and is reaped here, so the
// tool is never our child and never becomes our zombie. Everything the
// intermediate child needs is prepared before the fork; after it, only
// posix_spawn and _exit run.
bool spawnDetached(const std::string& path, const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
  if (posix_spawnattr_init(&attributes) != 0) return false;
  if (posix_spawn_file_actions_init(&actions) != 0) {
    posix_spawnattr_destroy(&attributes);
    return false;
  }
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Nothing of ours leaks into the tool: no standard input, no descriptors
  // beyond the standard three.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  bool started = false;
  const pid_t intermediate = ::fork();
  if (intermediate == 0) {
    pid_t tool = 0;
    const int error = posix_spawn(&tool, path.c_str(), &actions, &attributes, argv.data(), environ);
    ::_exit(error == 0 ? 0 : 127);
  }
  if (intermediate > 0) {
    int status = 0;
    while (::waitpid(intermediate, &status, 0) < 0 && errno == EINTR) {
    }
    started = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return started;
}

}  // namespace

bool launchFirstInstalled(const std::vector<std::vector<std::string>>& candidates) {
  for (const auto& argv : candidates) {
    if (argv.empty()) continue;
    if (const auto path = findOnPath(argv.front())) return spawnDetached(*path, argv);
  }
  return false;
}

}  // namespace quendrix::permissions
