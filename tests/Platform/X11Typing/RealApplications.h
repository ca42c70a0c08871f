#pragma once
// The applications the typing tests and benchmarks drive, each started in a
// private desktop and stopped by PID: terminals (xterm, xfce4-terminal,
// Konsole), a GTK 4 entry and text view, a GTK 3 text view and password
// entry, a Qt 6 QTextEdit and QPlainTextEdit, our GTK 3 and Qt 6 windows,
// Mousepad, KWrite, gnome-text-editor, Geany, AbiWord, Chromium and Firefox
// with a local page (a
// textarea or an input), LibreOffice Writer. Each comes up with keyboard
// focus in an empty text field, and its text is read by a route that does not
// go through the typing backend.

#include <sys/types.h>

#include <memory>
#include <string>

#include "DesktopSession.h"
#include "QuendrixCore/Typing/TextInjector.h"

namespace quendrix::testing {

class Application {
 public:
  virtual ~Application() = default;
  // What the field holds now.
  virtual std::string fieldText() = 0;
  // The same, read from the field found at start without looking it up
  // again: quick enough to time typing by.
  virtual std::string quickFieldText() { return fieldText(); }
  // Fields that show text only once a line is ended (a terminal) end it.
  virtual bool finishLine(TextInjector&) { return true; }
  virtual bool lineBased() const { return false; }
  // Whether the typing backend can read the field back (a terminal and
  // AbiWord's document cannot be read; the tests read them their own way).
  virtual bool readsBack() const { return !lineBased(); }
  // The process that owns the window.
  virtual pid_t pid() const = 0;
};

// `name`: xterm (cat under the terminal's line discipline), xterm_bash,
// xfce4_terminal, konsole (a shell's line editor), xterm_bash_without_pid
// (its window without _NET_WM_PID), gtk4, gtk4view, gtk3view,
// qt6edit, qt6plain, gtk3, qt6, gtk3password (a GTK 3 password entry),
// mousepad, kwrite, gnome_text_editor, geany, abiword, chromium,
// chromium_input, chromium_editable, firefox, firefox_input, writer (a
// browser's textarea, its one-line input, or an editable element). Private files go
// under the session's runtime folder. Null, with `failure` set, when the
// application did not come up with a focused field.
std::unique_ptr<Application> startApplication(const std::string& name, const DesktopSession& session,
                                              std::string* failure);

}  // namespace quendrix::testing
