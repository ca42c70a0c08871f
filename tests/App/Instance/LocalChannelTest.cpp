// The local instance channel in this process, where the descriptor table can
// be filled without other parts of the application needing one meanwhile.

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <chrono>
#include <cstring>
#include <future>

#include "App/Instance/LocalChannel.h"
#include "ChildProcess.h"
#include "QuendrixCore/Support/SystemLog.h"
#include "TempDir.h"

namespace quendrix {
namespace {

using namespace std::chrono_literals;

int connectTo(const std::filesystem::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  return ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ? fd : -1;
}

bool runEventsUntil(const std::function<bool()>& done, std::chrono::seconds limit) {
  return testing::waitFor(
      [&] {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        return done();
      },
      limit);
}

TEST(LocalChannel, KeepsListeningWhenDescriptorsRunOut) {
  int argc = 1;
  char name[] = "test";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  testing::TempDir dir;
  ::chmod(dir.path().c_str(), 0700);
  const auto path = dir / "channel.socket";
  auto server = LocalChannelServer::listen(path);
  ASSERT_TRUE(server) << server.error();
  int served = 0;
  (*server)->serve([&](const InstanceRequest&) {
    ++served;
    return InstanceReply{};
  });
  bool acceptFailed = false;
  setSystemLogObserverForTesting([&](std::string_view line) {
    acceptFailed |= line.find("could not accept") != std::string_view::npos;
  });

  // A launch knocks while no descriptor is left to accept it with.
  const int knock = connectTo(path);
  ASSERT_GE(knock, 0);
  const std::string request = encodeRequestLine({}) + "\n";
  ASSERT_EQ(::write(knock, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  const rlimit small{256, before.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &small), 0);
  std::vector<int> filler;
  for (int fd; (fd = ::dup(0)) >= 0;) filler.push_back(fd);
  const bool sawFailure = runEventsUntil([&] { return acceptFailed; }, 120s);
  for (const int fd : filler) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &before);
  setSystemLogObserverForTesting({});
  ASSERT_TRUE(sawFailure);

  // The socket stayed, and the waiting launch is answered once descriptors
  // are free again; so is a later one.
  EXPECT_TRUE(std::filesystem::exists(path));
  std::string answer;
  ASSERT_TRUE(runEventsUntil(
      [&] {
        char chunk[256];
        const ssize_t n = ::recv(knock, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0) answer.append(chunk, static_cast<std::size_t>(n));
        return answer.find('\n') != std::string::npos;
      },
      120s));
  EXPECT_EQ(answer, encodeReplyLine({}) + "\n");
  ::close(knock);
  auto later = std::async(std::launch::async, [&] { return sendLocalRequest(path, {}, 120s); });
  ASSERT_TRUE(runEventsUntil([&] { return later.wait_for(0s) == std::future_status::ready; }, 120s));
  EXPECT_TRUE(later.get());
  EXPECT_EQ(served, 2);
}

}  // namespace
}  // namespace quendrix
