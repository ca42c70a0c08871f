#pragma once
// The focused window on Sway, from its IPC socket: now, by asking for the
// window tree, and at an earlier moment, from a history of focus changes
// that a thread of its own follows (window and workspace events) from the
// moment this object is made.
//
// focused() and focusedAt() run on the main thread; the history is guarded
// by `mutex_`, written by the event thread and read by focusedAt().

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "Platform/WaylandTyping/WindowFocus.h"

namespace quendrix::sway {
class IpcConnection;
}

namespace quendrix {

class SwayWindowFocus final : public WindowFocus {
 public:
  // Null when nothing answers at `socketPath` (SWAYSOCK).
  static std::unique_ptr<SwayWindowFocus> open(const std::string& socketPath);
  ~SwayWindowFocus() override;

  std::optional<Window> focused() override;
  std::optional<Window> focusedAt(BootClockTime moment) override;

  // The focused view of a get_tree answer; none when a workspace (or
  // nothing) has focus or the text is not a tree.
  static std::optional<Window> focusedInTree(std::string_view tree);

 private:
  struct Change {
    BootClockTime at;
    std::optional<Window> window;
  };
  SwayWindowFocus(std::string socketPath, std::unique_ptr<sway::IpcConnection> query);
  void follow(std::unique_ptr<sway::IpcConnection> events, std::unique_ptr<sway::IpcConnection> query);
  void record(std::optional<Window> window);

  std::string socketPath_;
  std::unique_ptr<sway::IpcConnection> query_;  // main thread
  std::mutex mutex_;
  std::deque<Change> history_;  // guarded by mutex_, oldest first
  int stopFd_ = -1;
  std::thread thread_;
};

}  // namespace quendrix
