#pragma once
// A way to send key presses to the focused window of a Wayland session,
// where no client may post keys to another on its own: the desktop's
// RemoteDesktop portal, or a virtual keyboard on compositors that offer the
// protocol. Used for fields that take no text edit through accessibility.
//
// Main thread only.

#include <string>
#include <string_view>

namespace quendrix {

class KeysymKeyboard {
 public:
  KeysymKeyboard() = default;
  virtual ~KeysymKeyboard() = default;
  KeysymKeyboard(const KeysymKeyboard&) = delete;
  KeysymKeyboard& operator=(const KeysymKeyboard&) = delete;

  // For the user and the traces: "RemoteDesktop portal".
  virtual std::string name() const = 0;
  // Whether keys can be sent now (a session is open, the user consented).
  virtual bool ready() = 0;
  // Whether every character of `text` reaches the application as itself.
  // A character the keyboard layout lacks would be dropped or turned into
  // another one by some routes: those say no, and nothing is typed.
  virtual bool canType(std::u32string_view text) = 0;
  // Types the text, waiting `delaySeconds` after each character. False when
  // a key could not be sent; characters already sent stay typed.
  virtual bool type(std::u32string_view text, double delaySeconds) = 0;
  virtual bool pressBackSpace() = 0;
};

}  // namespace quendrix
