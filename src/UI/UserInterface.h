#pragma once
// The user interface over the application's services: the tray icon and its
// menu. This interim version shows the dictation state and the active profile
// in the tray menu, with Quit.
//
// Main thread only.

#include <QAction>
#include <memory>

#include "QuendrixCore/Support/ObserverList.h"
#include "UI/TrayIcon.h"

namespace quendrix {
class AppContainer;
}

namespace quendrix::ui {

class UserInterface {
 public:
  // `container` must outlive the interface.
  explicit UserInterface(AppContainer& container);
  UserInterface(const UserInterface&) = delete;
  UserInterface& operator=(const UserInterface&) = delete;

  // Shows the popover (here: the tray menu at the pointer), reading both
  // permissions again.
  void showPopover();

 private:
  void refresh();

  AppContainer& container_;
  TrayIcon tray_;
  QAction* stateAction_ = nullptr;
  QAction* profileAction_ = nullptr;
  Subscription subscription_;
};

}  // namespace quendrix::ui
