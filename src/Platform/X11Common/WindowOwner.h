#pragma once
// Which process of this machine shows an X window, for the windows that do
// not say so themselves (_NET_WM_PID). Includes Xlib: include it after every
// other header.

#include <sys/types.h>

#include <optional>

#include <X11/Xlib.h>

namespace quendrix::x11 {

// Whether the window's WM_CLIENT_MACHINE names this machine (with or without
// a domain on either side). A window that does not say counts as ours.
bool onThisMachine(Display* display, Window window);

// Whether the window has a WM_CLIENT_MACHINE at all.
bool namesClientMachine(Display* display, Window window);

// The process behind an X client's connection, as the X server knows it from
// the connection itself (the X-Resource extension, version 1.2). That is the
// process holding the connection: for a program shown over a forwarded
// connection (ssh -X), the local ssh; callers check WM_CLIENT_MACHINE.
//
// Answers only when the server's process ids are this process's own: the
// server offers X-Resource 1.2 and names this process by its own id (not so
// for a server on another machine or in another pid namespace). Decided at
// the first question, with one window of our own made and destroyed.
//
// Not thread-safe: use on the thread that uses `display`.
class WindowOwner {
 public:
  explicit WindowOwner(Display* display) : display_(display) {}

  // The process of the client that made `window` (the server goes by the
  // client part of the id, whether or not the window still exists); none
  // when the server cannot say (a client connected over TCP, one that has
  // gone, no usable extension).
  std::optional<pid_t> of(Window window);

 private:
  std::optional<pid_t> ask(Window window);
  bool usable();

  Display* display_;
  std::optional<bool> usable_;
};

}  // namespace quendrix::x11
