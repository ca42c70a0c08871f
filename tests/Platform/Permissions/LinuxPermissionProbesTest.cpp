// The Linux permission probes against real components started here and
// stopped by PID: private PulseAudio daemons, Xvfb with a D-Bus session with
// and without the AT-SPI bus, and settings tools stood in for by scripts.

#include "Platform/Permissions/LinuxPermissionProbes.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "ChildProcess.h"
#include "DesktopSession.h"
#include "PulseAudioServer.h"
#include "TempDir.h"

namespace quendrix {
namespace {

using namespace std::chrono_literals;
using testing::DesktopOptions;
using testing::DesktopSession;
using testing::PulseAudioServer;
using testing::TempDir;

// Sets environment variables for one test and puts the old values back.
class ScopedEnvironment {
 public:
  ~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  void set(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  void set(const std::map<std::string, std::string>& variables) {
    for (const auto& [name, value] : variables) set(name, value);
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

LinuxPermissionProbes probesFor(const std::string& server, std::chrono::milliseconds timeout = 60s) {
  return LinuxPermissionProbes({.soundServer = server, .timeout = timeout});
}

// --- microphone ----------------------------------------------------------

// Granted only with a default input source; denied otherwise, and then
// whether any server answered tells the user what to fix.
TEST(LinuxPermissionProbesMicrophone, GrantedOnlyWithADefaultInputSource) {
  if (!PulseAudioServer::available()) GTEST_SKIP() << "pulseaudio is not installed";
  struct Case {
    const char* name;
    std::optional<PulseAudioServer::Microphone> microphone;  // nullopt: no server at all
    MicrophoneProbe expected;
  };
  const Case cases[] = {
      {"no sound server", std::nullopt, {PermissionStatus::denied, false}},
      {"a server without any source", PulseAudioServer::Microphone::none, {PermissionStatus::denied, true}},
      {"an output's monitor as the only source", PulseAudioServer::Microphone::outputOnly,
       {PermissionStatus::denied, true}},
      {"a server with a microphone", PulseAudioServer::Microphone::virtualMicrophone,
       {PermissionStatus::granted, true}},
      {"a server with a pipe source", PulseAudioServer::Microphone::pipe, {PermissionStatus::granted, true}},
  };
  for (const auto& c : cases) {
    TempDir nowhere;
    std::unique_ptr<PulseAudioServer> server;
    std::string address = "unix:" + (nowhere / "no-server").string();
    if (c.microphone) {
      server = std::make_unique<PulseAudioServer>(*c.microphone);
      ASSERT_TRUE(server->ready()) << c.name << ": " << server->log();
      address = server->address();
    }
    const MicrophoneProbe found = probesFor(address).probeMicrophone();
    EXPECT_EQ(found.status, c.expected.status) << c.name;
    EXPECT_EQ(found.soundServerReached, c.expected.soundServerReached) << c.name;
  }
}

TEST(LinuxPermissionProbesMicrophone, DeniedWhenTheServerGoesAway) {
  if (!PulseAudioServer::available()) GTEST_SKIP() << "pulseaudio is not installed";
  PulseAudioServer server(PulseAudioServer::Microphone::virtualMicrophone);
  ASSERT_TRUE(server.ready()) << server.log();
  auto probes = probesFor(server.address());
  EXPECT_EQ(probes.probeMicrophone(), (MicrophoneProbe{PermissionStatus::granted, true}));
  server.stop();
  EXPECT_EQ(probes.probeMicrophone(), (MicrophoneProbe{PermissionStatus::denied, false}));
}

// A socket that accepts connections (the kernel's backlog) and never says a
// word: a server that hangs.
class SilentSocket {
 public:
  SilentSocket() : path_((dir_ / "silent").string()) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::copy(path_.begin(), path_.end(), address.sun_path);
    listening_ = fd_ >= 0 && path_.size() < sizeof address.sun_path &&
                 ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd_, 4) == 0;
  }
  ~SilentSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool listening() const { return listening_; }
  const std::string& path() const { return path_; }

 private:
  TempDir dir_;
  std::string path_;
  int fd_ = -1;
  bool listening_ = false;
};

TEST(LinuxPermissionProbesMicrophone, ASilentServerIsDeniedAtTheTimeOut) {
  SilentSocket silent;
  ASSERT_TRUE(silent.listening());
  // Returning at all is the point: a hang would hit the CTest time-out.
  EXPECT_EQ(probesFor("unix:" + silent.path(), 300ms).probeMicrophone(), (MicrophoneProbe{PermissionStatus::denied, false}));
}

// --- accessibility -------------------------------------------------------

constexpr auto kDesktopTimeout = 10s;

std::string isEnabledAsGdbusSees(const DesktopSession& desktop) {
  std::string out;
  testing::runCommand({"gdbus", "call", "--session", "--dest", "org.a11y.Bus", "--object-path", "/org/a11y/bus",
                       "--method", "org.freedesktop.DBus.Properties.Get", "org.a11y.Status", "IsEnabled"},
                      &out, desktop.environment());
  return out;
}

TEST(LinuxPermissionProbesAccessibility, NothingWithoutADisplayOrABus) {
  TempDir runtime;
  ScopedEnvironment env;
  env.set("DISPLAY", std::nullopt);
  env.set("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  env.set("XDG_RUNTIME_DIR", runtime.path().string());
  LinuxPermissionProbes probes;
  EXPECT_EQ(probes.probeAccessibility(), (AccessibilityProbe{.keystrokes = false, .accessibilityBus = false}));
  EXPECT_FALSE(probes.enableAccessibilityBus());
}

TEST(LinuxPermissionProbesAccessibility, ASilentSessionBusCannotHoldTheProbe) {
  SilentSocket silent;
  ASSERT_TRUE(silent.listening());
  ScopedEnvironment env;
  env.set("DISPLAY", std::nullopt);
  env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + silent.path());
  LinuxPermissionProbes probes({.soundServer = "", .timeout = 300ms});
  EXPECT_FALSE(probes.probeAccessibility().accessibilityBus);
  EXPECT_FALSE(probes.enableAccessibilityBus());
}

TEST(LinuxPermissionProbesAccessibility, KeystrokesAndTheBusAsTheDesktopHasThem) {
  if (!testing::haveProgram("Xvfb") || !testing::haveProgram("dbus-daemon")) GTEST_SKIP() << "no Xvfb or D-Bus";
  struct Case {
    const char* name;
    bool accessibility;
    AccessibilityProbe expected;
  };
  const Case cases[] = {
      {"no AT-SPI bus", false, {.keystrokes = true, .accessibilityBus = false}},
      {"an enabled AT-SPI bus", true, {.keystrokes = true, .accessibilityBus = true}},
  };
  for (const auto& c : cases) {
    DesktopSession desktop(DesktopOptions{.display = true, .sessionBus = true, .accessibility = c.accessibility});
    ASSERT_TRUE(desktop.ok()) << c.name << ": " << desktop.failure();
    ScopedEnvironment env;
    env.set(desktop.environment());
    // A generous bound: the suite runs beside heavy tests.
    const auto probe = LinuxPermissionProbes({.soundServer = "", .timeout = kDesktopTimeout}).probeAccessibility();
    EXPECT_EQ(probe, c.expected) << c.name << "; the bus says " << isEnabledAsGdbusSees(desktop);
  }
}

TEST(LinuxPermissionProbesAccessibility, EnablingSwitchesTheBusOn) {
  if (!testing::haveProgram("Xvfb") || !testing::haveProgram("gdbus")) GTEST_SKIP() << "no Xvfb or gdbus";
  DesktopSession desktop(DesktopOptions{.display = true, .sessionBus = true, .accessibility = true});
  ASSERT_TRUE(desktop.ok()) << desktop.failure();
  ScopedEnvironment env;
  env.set(desktop.environment());
  // The desktop starts with accessibility switched off.
  ASSERT_EQ(testing::runCommand({"gdbus", "call", "--session", "--dest", "org.a11y.Bus", "--object-path",
                                 "/org/a11y/bus", "--method", "org.freedesktop.DBus.Properties.Set",
                                 "org.a11y.Status", "IsEnabled", "<false>"},
                                nullptr, desktop.environment()),
            0);
  LinuxPermissionProbes probes({.soundServer = "", .timeout = kDesktopTimeout});
  ASSERT_FALSE(probes.probeAccessibility().accessibilityBus);

  EXPECT_TRUE(probes.enableAccessibilityBus());
  EXPECT_EQ(probes.probeAccessibility(), (AccessibilityProbe{.keystrokes = true, .accessibilityBus = true}));
}

// --- settings tools -------------------------------------------------------

// Folders of stand-in tools on PATH. Each tool writes its arguments, then
// its own /proc stat line, into "<name>.ran" beside the recorder's files.
class SettingsToolsTest : public ::testing::Test {
 protected:
  void SetUp() override { fresh(); }

  // New, empty folders: the only tools on PATH are those installed next.
  void fresh() {
    tools_ = std::make_unique<TempDir>();
    runs_ = std::make_unique<TempDir>();
    env_.set("PATH", (*tools_ / "bin").string());
  }

  void install(const std::string& name, bool executable = true, const std::string& folder = "bin") {
    const auto out = (*runs_ / (name + ".ran")).string();
    const auto script = tools_->write(folder + "/" + name,
                                     "#!/bin/sh\n"
                                     "{ for a in \"$@\"; do printf '%s\\n' \"$a\"; done;"
                                     " read -r stat < /proc/$$/stat; echo \"$stat\"; } > '" +
                                         out + ".tmp' && /bin/mv '" + out + ".tmp' '" + out + "'\n");
    std::filesystem::permissions(script, executable ? std::filesystem::perms::owner_all
                                                    : std::filesystem::perms::owner_read |
                                                          std::filesystem::perms::owner_write);
  }

  // The lines the tool wrote once it ran: its arguments, then its stat line.
  std::vector<std::string> runOf(const std::string& name) {
    const auto file = *runs_ / (name + ".ran");
    if (!testing::waitFor([&] { return std::filesystem::exists(file); }, testing::kMustHappenWithin)) return {};
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  bool ran(const std::string& name) const { return std::filesystem::exists(*runs_ / (name + ".ran")); }

  static bool noChildLeft() { return ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD; }

  std::unique_ptr<TempDir> tools_;
  std::unique_ptr<TempDir> runs_;
  ScopedEnvironment env_;
};

TEST_F(SettingsToolsTest, StartsTheFirstInstalledToolWithItsFixedArguments) {
  struct Case {
    const char* name;
    std::vector<std::string> installed;
    bool microphone;
    std::string expectedTool;
    std::vector<std::string> expectedArguments;
  };
  const Case cases[] = {
      {"sound, pavucontrol first", {"pavucontrol", "gnome-control-center"}, true, "pavucontrol", {}},
      {"sound, GNOME", {"gnome-control-center", "systemsettings"}, true, "gnome-control-center", {"sound"}},
      {"sound, KDE", {"systemsettings"}, true, "systemsettings", {"kcm_pulseaudio"}},
      {"accessibility, GNOME", {"pavucontrol", "gnome-control-center"}, false, "gnome-control-center",
       {"universal-access"}},
      {"accessibility, KDE", {"pavucontrol", "systemsettings5"}, false, "systemsettings5", {"kcmaccess"}},
  };
  for (const auto& c : cases) {
    fresh();
    for (const auto& tool : c.installed) install(tool);

    LinuxPermissionProbes probes;
    EXPECT_TRUE(c.microphone ? probes.openMicrophoneSettings() : probes.openAccessibilitySettings()) << c.name;
    auto lines = runOf(c.expectedTool);
    ASSERT_FALSE(lines.empty()) << c.name << ": " << c.expectedTool << " did not run";
    const std::string stat = lines.back();
    lines.pop_back();
    EXPECT_EQ(lines, c.expectedArguments) << c.name;
    for (const auto& tool : c.installed) {
      if (tool != c.expectedTool) {
        EXPECT_FALSE(ran(tool)) << c.name << ": " << tool << " ran too";
      }
    }
    // "pid (sh) S ppid pgrp session ...": a session of its own, not our child.
    std::istringstream fields(stat);
    std::string pid, command, state, ppid, group, session;
    fields >> pid >> command >> state >> ppid >> group >> session;
    EXPECT_EQ(session, pid) << c.name;
    EXPECT_NE(ppid, std::to_string(::getpid())) << c.name;
    EXPECT_TRUE(noChildLeft()) << c.name << ": a child of ours is left to reap";
  }
}

TEST_F(SettingsToolsTest, FalseWhenNoToolIsInstalled) {
  // Not executable, or in a relative PATH entry: neither counts.
  install("pavucontrol", /*executable=*/false);
  install("gnome-control-center", true, "relative");
  env_.set("PATH", "relative:" + (*tools_ / "bin").string() + "::");
  ASSERT_EQ(::chdir(tools_->path().c_str()), 0);

  LinuxPermissionProbes probes;
  EXPECT_FALSE(probes.openMicrophoneSettings());
  EXPECT_FALSE(probes.openAccessibilitySettings());
  EXPECT_TRUE(noChildLeft());
  ASSERT_EQ(::chdir("/"), 0);
  EXPECT_FALSE(ran("pavucontrol"));
  EXPECT_FALSE(ran("gnome-control-center"));
}

}  // namespace
}  // namespace quendrix
