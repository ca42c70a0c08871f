// One Quendrix per user, checked with the real binary on a private X display,
// with a private session bus and without one: launches at the same moment,
// hostile clients of the local channel, and hostile things planted where the
// channel lives.

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <linux/securebits.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "DesktopSession.h"
#include "ProgramLaunches.h"
#include "TempDir.h"

namespace quendrix {
namespace {

using namespace testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr char kBusName[] = "org.quendrix.Quendrix";
constexpr uid_t kOtherUser = 65534;  // nobody

// A stream socket connected to `path`, or -1.
int connectTo(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True when the peer closes `fd` within `limit` (anything it sends first is
// appended to `received`).
bool peerCloses(int fd, std::chrono::seconds limit, std::string* received = nullptr) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char chunk[256];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return true;
    if (received) received->append(chunk, static_cast<std::size_t>(n));
  }
  return false;
}

// A process of another user listening on a socket (bound by us at `path`,
// listening as that user, so its peer credentials are the other user's). It
// reports every byte a client sends it through a pipe.
class ForeignListener {
 public:
  explicit ForeignListener(const fs::path& path) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::setresgid(kOtherUser, kOtherUser, kOtherUser) != 0 || ::setresuid(kOtherUser, kOtherUser, kOtherUser) != 0)
        ::_exit(1);
      ::listen(fd, 8);
      for (;;) {
        const int client = ::accept(fd, nullptr, nullptr);
        if (client < 0) continue;
        char chunk[256];
        ssize_t n;
        while ((n = ::read(client, chunk, sizeof chunk)) > 0) (void)!::write(report[1], chunk, static_cast<size_t>(n));
        ::close(client);
      }
    }
    ::close(fd);
    ::close(report[1]);
    report_ = report[0];
    ::fcntl(report_, F_SETFL, O_NONBLOCK);
  }
  ~ForeignListener() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (report_ >= 0) ::close(report_);
  }
  bool ok() const { return pid_ > 0; }
  std::string received() {
    char chunk[256];
    ssize_t n;
    while ((n = ::read(report_, chunk, sizeof chunk)) > 0) received_.append(chunk, static_cast<std::size_t>(n));
    return received_;
  }

 private:
  pid_t pid_ = -1;
  int report_ = -1;
  std::string received_;
};

class SingleInstance : public ::testing::TestWithParam<bool> {
 protected:
  explicit SingleInstance(bool bus = GetParam()) : bus_(bus), desktop_(DesktopOptions{.sessionBus = bus}) {}

  void SetUp() override {
    ASSERT_TRUE(desktop_.ok()) << desktop_.failure();
    environment_ = privateHomeEnvironment(desktop_, home_.path());
    // No autolaunch, no machine bus: a bus address where nothing listens.
    if (!bus_) environment_["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (home_ / "no-bus").string();
  }

  std::unique_ptr<ChildProcess> launch(std::vector<std::string> arguments = {}) {
    arguments.insert(arguments.begin(), QUENDRIX_BINARY);
    ProcessOptions options;
    options.environment = environment_;
    options.logFile = logPath(launches_++).string();
    return std::make_unique<ChildProcess>(arguments, options);
  }
  fs::path logPath(int launch) const { return launchLogPath(home_.path(), launch); }
  std::string logs() const { return launchLogs(home_.path(), launches_); }

  fs::path socketPath() const { return desktop_.runtimeDir() / "org.quendrix.Quendrix.socket"; }
  fs::path lockPath() const { return desktop_.runtimeDir() / "org.quendrix.Quendrix.lock"; }
  // Whether a running instance is there to answer later launches.
  bool answering() const { return bus_ ? desktop_.busNameHasOwner(kBusName) : fs::exists(socketPath()); }

  // Starts the one instance and waits until it answers.
  std::unique_ptr<ChildProcess> startInstance() {
    auto app = launch();
    EXPECT_TRUE(waitFor([&] { return answering() || !app->running(); }, 120s)) << logs();
    EXPECT_TRUE(app->running()) << logs();
    return app;
  }

  // A plain later launch hands over to the running instance and ends at once.
  void expectHandOver(ChildProcess& running) {
    auto later = launch();
    EXPECT_EQ(later->wait(120s), std::optional<int>(0)) << logs();
    EXPECT_TRUE(running.running()) << logs();
  }

  bool bus_;
  DesktopSession desktop_;
  TempDir home_;
  std::map<std::string, std::string> environment_;
  int launches_ = 0;
};

TEST_P(SingleInstance, LaunchesAtTheSameMomentLeaveExactlyOneInstance) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::unique_ptr<ChildProcess>> apps;
    for (int i = 0; i < 3; ++i) apps.push_back(launch());
    auto runningCount = [&] {
      int count = 0;
      for (auto& app : apps) count += app->running() ? 1 : 0;
      return count;
    };
    ASSERT_TRUE(waitFor([&] { return runningCount() <= 1; }, 120s)) << runningCount() << " instances\n" << logs();
    ASSERT_EQ(runningCount(), 1) << logs();
    ChildProcess* survivor = nullptr;
    for (auto& app : apps) {
      if (app->running()) survivor = app.get();
      else EXPECT_EQ(app->wait(0s), std::optional<int>(0)) << logs();
    }
    ASSERT_TRUE(waitFor([&] { return answering(); }, 120s)) << logs();
    expectHandOver(*survivor);
    survivor->stop();
    ASSERT_TRUE(waitFor([&] { return !bus_ || !answering(); }, 60s));
  }
}

INSTANTIATE_TEST_SUITE_P(SessionBus, SingleInstance, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "WithSessionBus" : "WithoutSessionBus"; });

// The files are the user's: a launch without the instance's bus (or the
// instance without one) still finds it, through the lock and the socket.
class BusAndLock : public SingleInstance {
 protected:
  BusAndLock() : SingleInstance(true) {}
};

TEST_F(BusAndLock, LaunchesWithAndWithoutTheBusShareOneInstance) {
  const std::string busAddress = desktop_.busAddress();
  const std::string noBus = "unix:path=" + (home_ / "no-bus").string();
  struct Case {
    const char* name;
    std::string instanceBus;
    std::string laterBus;
  };
  for (const Case& c : {Case{"instance on the bus, later launch without", busAddress, noBus},
                        Case{"instance without the bus, later launch on it", noBus, busAddress}}) {
    SCOPED_TRACE(c.name);
    fs::remove(socketPath());
    environment_["DBUS_SESSION_BUS_ADDRESS"] = c.instanceBus;
    auto app = launch();
    ASSERT_TRUE(waitFor([&] { return fs::exists(socketPath()) || !app->running(); }, 120s)) << logs();
    ASSERT_TRUE(app->running()) << logs();
    environment_["DBUS_SESSION_BUS_ADDRESS"] = c.laterBus;
    expectHandOver(*app);
    // The later launch gave the bus name back: a trigger on the bus still
    // reaches the one instance.
    environment_["DBUS_SESSION_BUS_ADDRESS"] = busAddress;
    auto trigger = launch({"--release"});
    EXPECT_EQ(trigger->wait(120s), std::optional<int>(0)) << logs();
    app->stop();
    ASSERT_TRUE(waitFor([&] { return !answering(); }, 60s));
  }
}

// Requests on the bus with arguments far beyond any profile name are refused
// at once, without being looked at or echoed back; the instance goes on
// answering.
class BusRequests : public SingleInstance {
 protected:
  BusRequests() : SingleInstance(true) {}

  // Calls Trigger(action, profile) with each made of `size` times the letter
  // given; returns the error name and the length of its message, or "ok".
  std::string trigger(const std::string& action, std::size_t actionSize, const std::string& profile,
                      std::size_t profileSize) {
    const std::string script =
        "import sys\n"
        "from gi.repository import Gio, GLib\n"
        "bus = Gio.DBusConnection.new_for_address_sync(sys.argv[1], Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT"
        " | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)\n"
        "args = GLib.Variant('(ss)', (sys.argv[2] * int(sys.argv[3]), sys.argv[4] * int(sys.argv[5])))\n"
        "try:\n"
        "    bus.call_sync('org.quendrix.Quendrix', '/org/quendrix/Quendrix', 'org.quendrix.Quendrix.Instance',"
        " 'Trigger', args, None, Gio.DBusCallFlags.NONE, 120000, None)\n"
        "    print('ok')\n"
        "except GLib.Error as e:\n"
        "    name = Gio.DBusError.get_remote_error(e)\n"
        "    Gio.DBusError.strip_remote_error(e)\n"
        "    print(name, len(e.message))\n";
    std::string output;
    runCommand({"/usr/bin/python3", "-c", script, desktop_.busAddress(), action, std::to_string(actionSize), profile,
                std::to_string(profileSize)},
               &output);
    while (!output.empty() && output.back() == '\n') output.pop_back();
    return output;
  }
};

TEST_F(BusRequests, HugeArgumentsAreRefusedAtOnceWithoutBeingEchoed) {
  auto app = startInstance();
  struct Case {
    const char* name;
    std::string action;
    std::size_t actionSize;
    std::size_t profileSize;
  };
  for (const Case& c : {Case{"a profile name of 1 MiB", "release", 1, std::size_t{1} << 20},
                        Case{"a profile name just over the bound", "release", 1, 1025},
                        Case{"an action of 1 MiB", "r", std::size_t{1} << 20, 0}}) {
    SCOPED_TRACE(c.name);
    const std::string answer = trigger(c.action, c.actionSize, "p", c.profileSize);
    const auto space = answer.find(' ');
    ASSERT_NE(space, std::string::npos) << answer;
    EXPECT_EQ(answer.substr(0, space), "org.freedesktop.DBus.Error.InvalidArgs");
    EXPECT_LT(std::stoul(answer.substr(space + 1)), 200u) << "the refusal echoes the request";
  }
  // A name within the bound is looked up as usual.
  EXPECT_EQ(trigger("release", 1, "p", 1024).rfind("org.quendrix.Quendrix.Error.UnknownProfile ", 0), 0u);
  auto release = launch({"--release"});
  EXPECT_EQ(release->wait(120s), std::optional<int>(0)) << logs();
  EXPECT_TRUE(app->running());
}

// Without a session bus the channel is a socket in the private runtime folder.
class LocalChannel : public SingleInstance {
 protected:
  LocalChannel() : SingleInstance(false) {}
};

TEST_F(LocalChannel, SilentAndEndlessClientsAreDroppedAndLaterLaunchesStillHandOver) {
  auto app = startInstance();
  ASSERT_TRUE(app->running());

  const int silent = connectTo(socketPath());
  ASSERT_GE(silent, 0);
  EXPECT_TRUE(peerCloses(silent, 120s)) << "a client that sends nothing is held for ever";
  ::close(silent);

  // A request without a line end is cut off long before it fills memory.
  const int endless = connectTo(socketPath());
  ASSERT_GE(endless, 0);
  ::fcntl(endless, F_SETFL, O_NONBLOCK);
  const std::string chunk(64 * 1024, 'x');
  std::size_t sent = 0;
  bool refused = false;
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (!refused && sent < 64u * 1024 * 1024 && std::chrono::steady_clock::now() < deadline) {
    pollfd p{endless, POLLOUT, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    const ssize_t n = ::send(endless, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN) refused = true;
    if (n > 0) sent += static_cast<std::size_t>(n);
  }
  EXPECT_TRUE(refused) << sent << " bytes without a line end were taken";
  ::close(endless);

  expectHandOver(*app);
}

TEST_F(LocalChannel, ClientOfAnotherUserIsNotServed) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  auto app = startInstance();
  ASSERT_TRUE(app->running());
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    // Another user that may still pass the folder's permissions (root's
    // capabilities kept), so only the socket's own check can refuse it.
    ::prctl(PR_SET_SECUREBITS, SECBIT_NO_SETUID_FIXUP | SECBIT_NO_SETUID_FIXUP_LOCKED);
    if (::setresgid(kOtherUser, kOtherUser, kOtherUser) != 0 || ::setresuid(kOtherUser, kOtherUser, kOtherUser) != 0)
      ::_exit(2);
    const int fd = connectTo(socketPath());
    if (fd < 0) ::_exit(3);
    const char request[] = "show-popover\n{\"request\":\"show\"}\n";
    (void)!::write(fd, request, sizeof request - 1);
    std::string received;
    const bool closed = peerCloses(fd, 120s, &received);
    ::_exit(closed && received.empty() ? 0 : 4);
  }
  ::close(report[0]);
  ::close(report[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "status " << WEXITSTATUS(status) << " (3: could not connect, 4: served or held)";
  expectHandOver(*app);
}

// What a later launch does when an instance holds the lock but something
// else sits at the socket path: it must not talk to it.
TEST_F(LocalChannel, ForeignListenerAtTheSocketPathIsNeverTalkedTo) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  struct Case {
    const char* name;
    bool throughLink;
  };
  for (const Case c : {Case{"socket of another user at the path", false}, Case{"link to it", true}}) {
    SCOPED_TRACE(c.name);
    TempDir elsewhere;
    const int lock = ::open(lockPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    fs::remove(socketPath());
    const fs::path target = c.throughLink ? elsewhere / "foreign.socket" : socketPath();
    ForeignListener foreign(target);
    ASSERT_TRUE(foreign.ok());
    if (c.throughLink) fs::create_symlink(target, socketPath());

    auto later = launch();
    const auto status = later->wait(120s);
    EXPECT_TRUE(status.has_value() && *status != 0) << logs();
    EXPECT_EQ(foreign.received(), "");
    later->stop();
    fs::remove(socketPath());
    ::close(lock);
  }
}

// A socket of ours that answers, though nobody holds the lock (an instance of
// an older build), is asked, never replaced.
TEST_F(LocalChannel, AnsweringSocketIsNeverReplaced) {
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath().c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  struct stat before {};
  ASSERT_EQ(::lstat(socketPath().c_str(), &before), 0);
  std::thread answering([&] {
    const int client = ::accept(listener, nullptr, nullptr);
    std::string request;
    char c;
    while (::read(client, &c, 1) == 1 && c != '\n') request += c;
    const char reply[] = "{\"status\":0}\n";
    (void)!::write(client, reply, sizeof reply - 1);
    ::close(client);
  });
  auto later = launch();
  EXPECT_EQ(later->wait(120s), std::optional<int>(0)) << logs();
  answering.join();
  struct stat after {};
  ASSERT_EQ(::lstat(socketPath().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  ::close(listener);
}

// The runtime folder the channel lives in must be the user's own and private;
// a hostile fallback folder is never used.
TEST_F(LocalChannel, OnlyAPrivateRuntimeFolderOfTheUserIsUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  const fs::path tmp = home_ / "tmp";
  const std::string user = ::getpwuid(::getuid())->pw_name;
  const fs::path fallback = tmp / ("runtime-" + user);
  struct Case {
    const char* name;
    std::string runtimeDir;  // XDG_RUNTIME_DIR ("" = unset)
    bool hostileFallback;
    bool starts;
  };
  const fs::path foreignOwned = home_ / "foreign-runtime";
  const fs::path shared = home_ / "shared-runtime";
  fs::create_directories(foreignOwned);
  ASSERT_EQ(::chown(foreignOwned.c_str(), kOtherUser, kOtherUser), 0);
  ::chmod(foreignOwned.c_str(), 0700);
  fs::create_directories(shared);
  ::chmod(shared.c_str(), 0777);
  const bool rootHadSocket = fs::exists("/org.quendrix.Quendrix.socket");
  for (const Case& c : {Case{"unset, fallback of another user", "", true, false},
                        Case{"of another user, fallback of another user", foreignOwned.string(), true, false},
                        Case{"open to all, fallback of another user", shared.string(), true, false},
                        Case{"unset, no fallback yet", "", false, true}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tmp);
    fs::create_directories(tmp);
    if (c.hostileFallback) {
      fs::create_directories(fallback);
      ASSERT_EQ(::chown(fallback.c_str(), kOtherUser, kOtherUser), 0);
      ::chmod(fallback.c_str(), 0700);
    }
    environment_["XDG_RUNTIME_DIR"] = c.runtimeDir;
    environment_["TMPDIR"] = tmp.string();
    auto app = launch();
    if (c.starts) {
      const fs::path socket = fallback / "org.quendrix.Quendrix.socket";
      ASSERT_TRUE(waitFor([&] { return fs::exists(socket) || !app->running(); }, 120s)) << logs();
      ASSERT_TRUE(app->running()) << logs();
      struct stat folder {};
      ASSERT_EQ(::lstat(fallback.c_str(), &folder), 0);
      EXPECT_EQ(folder.st_mode & 0777, 0700u);
      EXPECT_EQ(folder.st_uid, ::getuid());
      expectHandOver(*app);
    } else {
      const auto status = app->wait(120s);
      EXPECT_TRUE(status.has_value() && *status != 0) << "started in a folder it does not own\n" << logs();
    }
    app->stop();
    struct stat hostile {};
    if (c.hostileFallback) {
      EXPECT_TRUE(fs::is_empty(fallback));
      ASSERT_EQ(::lstat(fallback.c_str(), &hostile), 0);
      EXPECT_EQ(hostile.st_uid, kOtherUser);
    }
    if (!rootHadSocket) {
      EXPECT_FALSE(fs::exists("/org.quendrix.Quendrix.socket"));
    }
    EXPECT_TRUE(fs::is_empty(foreignOwned));
  }
}

}  // namespace
}  // namespace quendrix
