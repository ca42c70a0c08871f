// How long dropping a streamed answer takes while the libcurl stream loader is
// still waiting for the response head: the time until the handle's
// destructor has stopped the task, closed the connection and joined the
// thread. A server on 127.0.0.1 accepts each request and never answers.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "Platform/Curl/CurlLLMLoaders.h"
#include "QuendrixCore/Rephrase/OpenAIProvider.h"

namespace {

// Results are never wanted here: the benchmark drops every answer.
class DiscardingExecutor final : public quendrix::Executor {
 public:
  void post(std::function<void()>) override {}
  void postAfter(std::chrono::milliseconds, std::function<void()>) override {}
};

// Accepts connections, reads the request, and answers nothing.
class MuteServer {
 public:
  MuteServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 16);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~MuteServer() {
    stopping_ = true;
    thread_.join();
    for (int fd : clients_) ::close(fd);
    ::close(listener_);
  }

  int port() const { return port_; }
  int requestsSeen() const { return requests_.load(); }

 private:
  void run() {
    while (!stopping_) {
      std::vector<pollfd> fds{{listener_, POLLIN, 0}};
      for (int fd : clients_) fds.push_back({fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      if (fds[0].revents & POLLIN) clients_.push_back(::accept(listener_, nullptr, nullptr));
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
        char buffer[4096];
        ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        if (n > 0) {
          ++requests_;
        } else {
          ::close(fds[i].fd);
          std::erase(clients_, fds[i].fd);
        }
      }
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::vector<int> clients_;  // touched by the server thread only, then by the destructor
  std::atomic<int> requests_{0};
  std::atomic<bool> stopping_{false};
};

void BM_DropWhileWaitingForTheHead(benchmark::State& state) {
  MuteServer server;
  DiscardingExecutor main;
  quendrix::CurlLLMLoaderOptions options;
  options.allowPlainHttpToLoopback = true;
  quendrix::OpenAIProvider provider(main, quendrix::CurlLLMLoaders::make(options), "m",
                                    "http://127.0.0.1:" + std::to_string(server.port()) + "/v1");
  for (auto _ : state) {
    const int seen = server.requestsSeen();
    quendrix::LLMTask task = provider.rephrase({"text", "prompt", std::nullopt}, "sk-bench", {});
    while (server.requestsSeen() == seen) std::this_thread::sleep_for(std::chrono::microseconds(100));
    // Let the loader settle into its wait for the head.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto start = std::chrono::steady_clock::now();
    task.cancel();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}
BENCHMARK(BM_DropWhileWaitingForTheHead)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(50);

}  // namespace
