#include "SwayWindowFocus.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "Platform/Sway/SwayIpc.h"
#include "QuendrixCore/Support/SignalStack.h"

namespace quendrix {

using sway::IpcConnection;
using sway::MessageType;

namespace {

// Sway answers in a few milliseconds; the main thread waits no longer than
// this for a compositor that stopped answering.
constexpr std::chrono::milliseconds kAnswerLimit{300};
// Enough for minutes of focus changes; older ones are never asked for.
constexpr std::size_t kHistoryLength = 512;

const nlohmann::json* focusedNode(const nlohmann::json& node, int depth = 0) {
  if (!node.is_object() || depth > 64) return nullptr;
  if (node.value("focused", false)) return &node;
  for (const char* children : {"nodes", "floating_nodes"}) {
    const auto found = node.find(children);
    if (found == node.end() || !found->is_array()) continue;
    for (const auto& child : *found) {
      if (const auto* focused = focusedNode(child, depth + 1)) return focused;
    }
  }
  return nullptr;
}

}  // namespace

std::optional<WindowFocus::Window> SwayWindowFocus::focusedInTree(std::string_view tree) {
  const auto root = nlohmann::json::parse(tree, nullptr, false);
  if (root.is_discarded()) return std::nullopt;
  const auto* node = focusedNode(root);
  if (!node) return std::nullopt;
  const std::string type = node->value("type", "");
  // A workspace, an output or the root with focus: no window has it.
  if (type != "con" && type != "floating_con") return std::nullopt;
  const auto id = node->find("id");
  if (id == node->end() || !id->is_number_integer()) return std::nullopt;
  Window window;
  window.id = id->get<std::int64_t>();
  const auto pid = node->find("pid");
  if (pid != node->end() && pid->is_number_integer()) window.pid = static_cast<pid_t>(pid->get<std::int64_t>());
  return window;
}

std::unique_ptr<SwayWindowFocus> SwayWindowFocus::open(const std::string& socketPath) {
  auto query = IpcConnection::connect(socketPath, kAnswerLimit);
  if (!query || !query->request(MessageType::getTree)) return nullptr;
  auto events = IpcConnection::connect(socketPath, kAnswerLimit);
  auto eventQuery = IpcConnection::connect(socketPath, kAnswerLimit);
  if (!events || !eventQuery) return nullptr;
  auto subscribed = events->request(MessageType::subscribe, R"(["window","workspace"])");
  if (!subscribed || subscribed->find("true") == std::string::npos) return nullptr;
  std::unique_ptr<SwayWindowFocus> focus(new SwayWindowFocus(socketPath, std::move(query)));
  if (focus->stopFd_ < 0) return nullptr;
  // The state before any event: the history starts now.
  focus->record(focusedInTree(eventQuery->request(MessageType::getTree).value_or("")));
  focus->thread_ = std::thread([self = focus.get(), events = std::move(events), eventQuery = std::move(eventQuery)]() mutable {
    self->follow(std::move(events), std::move(eventQuery));
  });
  return focus;
}

SwayWindowFocus::SwayWindowFocus(std::string socketPath, std::unique_ptr<IpcConnection> query)
    : socketPath_(std::move(socketPath)), query_(std::move(query)), stopFd_(::eventfd(0, EFD_CLOEXEC)) {}

SwayWindowFocus::~SwayWindowFocus() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    (void)!::write(stopFd_, &one, sizeof one);
    thread_.join();
  }
  if (stopFd_ >= 0) ::close(stopFd_);
}

void SwayWindowFocus::record(std::optional<Window> window) {
  const auto now = bootClockNow();
  std::lock_guard lock(mutex_);
  if (!history_.empty() && history_.back().window == window) return;
  history_.push_back({now, window});
  while (history_.size() > kHistoryLength) history_.pop_front();
}

void SwayWindowFocus::follow(std::unique_ptr<IpcConnection> events, std::unique_ptr<IpcConnection> query) {
  ThreadSignalStack signalStack;
  for (;;) {
    pollfd fds[2] = {{stopFd_, POLLIN, 0}, {events->fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents) return;
    auto event = events->read();
    // Sway went away: the history ends with no window focused.
    if (!event) {
      record(std::nullopt);
      return;
    }
    if (event->type != sway::kWindowEvent && event->type != sway::kWorkspaceEvent) continue;
    // The tree rather than the event's own container: a closed window or an
    // emptied workspace moves the focus without a focus event of its own.
    const auto tree = query->request(MessageType::getTree);
    if (!tree) {
      record(std::nullopt);
      return;
    }
    record(focusedInTree(*tree));
  }
}

std::optional<WindowFocus::Window> SwayWindowFocus::focused() {
  if (!query_) query_ = IpcConnection::connect(socketPath_, kAnswerLimit);
  if (!query_) return std::nullopt;
  auto tree = query_->request(MessageType::getTree);
  // A connection that failed once is made again at the next question.
  if (!tree) {
    query_.reset();
    return std::nullopt;
  }
  return focusedInTree(*tree);
}

std::optional<WindowFocus::Window> SwayWindowFocus::focusedAt(BootClockTime moment) {
  std::lock_guard lock(mutex_);
  std::optional<Window> window;
  bool known = false;
  for (const auto& change : history_) {
    if (change.at > moment) break;
    window = change.window;
    known = true;
  }
  return known ? window : std::nullopt;
}

}  // namespace quendrix
