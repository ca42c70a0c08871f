#pragma once
// The tests' own view of the target fields over AT-SPI, independent of the
// backend under test: finds the text entries of a process and reads and sets
// their text, caret and selection.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

struct _AtspiAccessible;

namespace quendrix::testing {

class AtspiProbe {
 public:
  // Connects to the accessibility bus of the exported session.
  static bool connect();

  // The text entries of the application with process id `pid`, in tree
  // order (editable or not); waits for the application to show `atLeast`
  // of them (all five of the typing target by default).
  static std::vector<_AtspiAccessible*> entriesOf(pid_t pid, std::size_t atLeast = 5);

  // The focused element with a text interface of the application with
  // process id `pid` (any application when 0), waiting up to `timeout` for
  // one; null when none shows. The caller unrefs it with release().
  static _AtspiAccessible* focusedTextOf(pid_t pid, std::chrono::milliseconds timeout);
  static void release(_AtspiAccessible* element);

  static std::string text(_AtspiAccessible* entry);
  // The text as the user sees it where an element keeps lines in blocks of
  // their own (an editable web element, after Return): each object
  // replacement character of a block is its line, after a line break. A
  // block that holds only the line break of an empty line is that line.
  static std::string textWithLines(_AtspiAccessible* entry);
  static int caret(_AtspiAccessible* entry);
  static bool setText(_AtspiAccessible* entry, const std::string& text);
  static bool setCaret(_AtspiAccessible* entry, int offset);
  static bool select(_AtspiAccessible* entry, int start, int end);
  static bool grabFocus(_AtspiAccessible* entry);
  static bool focused(_AtspiAccessible* entry);
  // The names of the applications on the accessibility bus, for failure
  // messages ("Chromium, xdg-desktop-portal-gtk").
  static std::string applicationNames();
  // Whether a window of the application with process id `pid` has the ACTIVE state.
  static bool windowActive(pid_t pid);
  // Does the action of the push button named `name` (a toolbar's "Save") of
  // that application: no key press, no focus change. False when there is
  // none or it refused.
  static bool pressButton(pid_t pid, const std::string& name);
};

}  // namespace quendrix::testing
