#pragma once
// The AT-SPI side of typing: finds the element that has keyboard focus inside
// a given application and reads and edits its text. No GLib or AT-SPI type
// appears here, so callers need none of those headers.
//
// Main thread only. Every AT-SPI call is a blocking D-Bus request to the
// target application, bounded by the library-wide time-out set in
// AtspiConnection::open(), so a hung application cannot freeze us.

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ToolkitTextUnits.h"

struct _AtspiAccessible;

namespace quendrix::atspitext {

// A selection or caret range in the element's own offset units.
struct TextRange {
  int start = 0;
  int end = 0;
  bool empty() const { return start == end; }
};

struct TextSnapshot {
  std::string text;                 // the whole text, UTF-8
  int count = 0;                    // the text's length as the field counts it, in offset units
  int caret = 0;                    // in offset units
  std::optional<TextRange> selection;  // present when non-empty
};

// One accessible element, holding a reference to it.
class FocusedElement {
 public:
  FocusedElement(_AtspiAccessible* element, std::string toolkit, std::string applicationName);
  ~FocusedElement();
  FocusedElement(const FocusedElement&) = delete;
  FocusedElement& operator=(const FocusedElement&) = delete;

  // Where the focused element keeps the line with the caret in a block of
  // its own (an editable web element after Return), this is that block and
  // `focused` the element: its focus is what is watched and what identity()
  // names. Takes a reference to `focused`.
  void setFocusedAncestor(_AtspiAccessible* focused);

  // "<bus name><object path>": the same element gives the same text.
  std::string identity() const;
  // The application's bus name: the same for every element of one running
  // application.
  std::string application() const;
  // Role name and toolkit, for traces: "entry/GTK".
  std::string roleSignature() const;
  const std::string& toolkit() const { return toolkit_; }
  // How this application counts, from its toolkit and name; the offset unit
  // can be corrected once the field shows it counts otherwise.
  const ToolkitTextUnits& units() const { return units_; }
  void setOffsetUnit(OffsetUnit unit) { units_.offsets = unit; }

  bool hasText() const;
  // Still marked focused, and the application answers (a live request);
  // `timedOut` when that request ran into the time-out.
  bool stillFocused(bool* timedOut) const;
  // A terminal: its shell's line editing erases one code point per
  // BackSpace, whatever the toolkit does elsewhere.
  bool isTerminal() const;
  // A password field: its text reads back masked, so it is never rewritten.
  bool isPasswordField() const;
  // Offers EditableText and reports itself editable and not read-only.
  bool isEditable() const;
  // Reports itself editable and not read-only, whatever interfaces it offers
  // (a browser's field takes keys but no accessible edit).
  bool takesKeys() const;
  // The application's name on the bus ("abiword").
  const std::string& applicationName() const { return applicationName_; }

  std::optional<TextSnapshot> read() const;
  bool setCaret(int offset) const;
  bool clearSelection() const;
  bool insertText(int offset, std::string_view text) const;
  bool deleteText(int start, int end) const;
  bool setContents(std::string_view text) const;

 private:
  _AtspiAccessible* element_;
  _AtspiAccessible* focusedAncestor_ = nullptr;
  std::string toolkit_;
  std::string applicationName_;
  ToolkitTextUnits units_;
};

class AtspiConnection {
 public:
  // Connects to the accessibility bus once per process; false when it cannot
  // be reached. Safe to call again.
  static bool open();

  // The focused element of the application whose process id is `pid`; with no
  // pid, of any application (a tree walk then may find a field that lost
  // focus a moment ago, so the pid is preferred). Uses the Collection
  // interface where offered, else a depth-first walk that does not skip
  // subtrees without SHOWING (GTK 4 fields lack it). A search that is slow
  // but answered keeps what it found. Gives nothing and sets `timedOut` when
  // a request ran into the time-out (a hung application) or the search ran
  // out of its budget; `hung` tells the former (it is not asked again for
  // a while), `onBus` whether the application was found on the bus at all.
  static std::unique_ptr<FocusedElement> focusedElement(std::optional<pid_t> pid, bool* timedOut = nullptr,
                                                        bool* onBus = nullptr, bool* hung = nullptr);

  // The focused element of the application one of whose windows has the
  // ACTIVE state, for sessions where the display server tells no client
  // which window has focus (Wayland). Never "the first application with a
  // focused element": a toolkit may keep its field FOCUSED while none of its
  // windows is active. Our own process is never searched (it would have to
  // answer itself). `pid` receives that application's process id.
  static std::unique_ptr<FocusedElement> focusedElementOfActiveWindow(pid_t* pid = nullptr, bool* timedOut = nullptr);
};

}  // namespace quendrix::atspitext
