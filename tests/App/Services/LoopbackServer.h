#pragma once
// The loopback HTTP server of the system-service tests (loopback_server.py),
// serving and recording under a private folder; started here, stopped by PID.

#include <memory>
#include <string>

#include "ChildProcess.h"
#include "TempDir.h"

namespace quendrix::testing {

class LoopbackServer {
 public:
  LoopbackServer() {
    ProcessOptions options;
    options.reportFd = 3;
    options.logFile = (log_ / "server.log").string();
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/python3", QUENDRIX_LOOPBACK_SERVER, root_.path().string()}, options);
    const std::string line = process_->readLine();
    if (line.rfind("port ", 0) == 0) port_ = std::stoi(line.substr(5));
  }
  ~LoopbackServer() { process_->stop(); }

  int port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The folder served (GET) and written to (posts/N.json, post-status).
  const TempDir& root() const { return root_; }
  // The next "GET /path" or "POST /path" line; empty on time-out.
  std::string nextRequest(std::chrono::milliseconds timeout) { return process_->readLine(timeout); }

 private:
  TempDir root_;
  TempDir log_;
  std::unique_ptr<ChildProcess> process_;
  int port_ = 0;
};

}  // namespace quendrix::testing
