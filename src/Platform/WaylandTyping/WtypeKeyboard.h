#pragma once
// Keystrokes on wlroots compositors (Sway) through the virtual-keyboard
// protocol, by the `wtype` program: it uploads a keymap holding exactly the
// characters it types, so every character arrives as itself, whatever the
// user's layout. Mutter and KWin do not offer the protocol.
//
// Main thread only; each run waits (bounded) for the program to finish.

#include <memory>
#include <string>
#include <vector>

#include "Platform/WaylandTyping/KeysymKeyboard.h"

namespace quendrix {

class WtypeKeyboard final : public KeysymKeyboard {
 public:
  // Null when `wtype` is not installed.
  static std::unique_ptr<WtypeKeyboard> find();
  explicit WtypeKeyboard(std::string program) : program_(std::move(program)) {}

  std::string name() const override { return "the virtual keyboard"; }
  bool ready() override { return true; }
  bool canType(std::u32string_view) override { return true; }
  bool type(std::u32string_view text, double delaySeconds) override;
  bool pressBackSpace() override;

 private:
  bool run(const std::vector<std::string>& arguments);
  std::string program_;
};

}  // namespace quendrix
