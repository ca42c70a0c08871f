#pragma once
// The user interface over the composition root: brand fonts, the appearance
// that follows the desktop, the tray icon and the popover.
//
// Main thread only, after the QApplication exists.

#include <memory>

namespace quendrix {
class AppContainer;
}

namespace quendrix::ui {

class UserInterface {
 public:
  explicit UserInterface(AppContainer& container);
  ~UserInterface();
  UserInterface(const UserInterface&) = delete;
  UserInterface& operator=(const UserInterface&) = delete;

  // Opens the popover (or, without a tray, the window). Called at start when
  // there is no tray, and when a second launch asks for it.
  void showPopover();

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace quendrix::ui
