#pragma once
// What the tests of the real binary share: a private home for its files, and
// each launch's output in a file of its own.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "DesktopSession.h"

namespace quendrix::testing {

// The session's environment with the home, data, configuration and state
// folders under `home`, and a sound server that is not there.
inline std::map<std::string, std::string> privateHomeEnvironment(const DesktopSession& desktop,
                                                                 const std::filesystem::path& home) {
  auto environment = desktop.environment();
  environment["HOME"] = (home / "home").string();
  environment["XDG_DATA_HOME"] = (home / "data").string();
  environment["XDG_CONFIG_HOME"] = (home / "config").string();
  environment["XDG_STATE_HOME"] = (home / "state").string();
  environment["PULSE_SERVER"] = "unix:" + (home / "no-sound-server").string();
  return environment;
}

inline std::filesystem::path launchLogPath(const std::filesystem::path& home, int launch) {
  return home / ("launch-" + std::to_string(launch) + ".log");
}

inline std::string launchLog(const std::filesystem::path& home, int launch) {
  std::ifstream in(launchLogPath(home, launch));
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The output of the first `launches` launches, each under a heading.
inline std::string launchLogs(const std::filesystem::path& home, int launches) {
  std::string all;
  for (int i = 0; i < launches; ++i) all += "--- launch " + std::to_string(i) + "\n" + launchLog(home, i);
  return all;
}

}  // namespace quendrix::testing
