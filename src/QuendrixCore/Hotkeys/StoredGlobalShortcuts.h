#pragma once
// The shortcut facility over a key grabber: combinations stored as text in
// the user defaults, handlers per name, and one grab per distinct combination
// however many names share it.
//
// Main thread only.

#include <map>
#include <set>

#include "QuendrixCore/Hotkeys/GlobalShortcuts.h"
#include "QuendrixCore/UserDefaults/UserDefaults.h"

namespace quendrix {

class StoredGlobalShortcuts final : public GlobalShortcuts {
 public:
  // Both must outlive this object.
  StoredGlobalShortcuts(UserDefaults& defaults, KeyGrabbing& grabber);
  ~StoredGlobalShortcuts() override;

  void addKeyDownHandler(const ShortcutName& name, std::function<void()> handler) override;
  void addKeyUpHandler(const ShortcutName& name, std::function<void()> handler) override;
  std::optional<KeyCombination> shortcut(const ShortcutName& name) const override;
  Expected<void, ShortcutError> setShortcut(const std::optional<KeyCombination>& combination,
                                            const ShortcutName& name) override;
  void reset(const std::vector<ShortcutName>& names) override;

  // Why the combination stored under `name` does not act (it could not be
  // grabbed when its handlers were added or after a keyboard change), or none.
  std::optional<ShortcutError> problem(const ShortcutName& name) const;
  // The combinations grabbed right now.
  const std::set<KeyCombination>& grabbedCombinations() const { return grabbed_; }

 private:
  struct Handlers {
    std::vector<std::function<void()>> down;
    std::vector<std::function<void()>> up;
  };

  static std::string defaultsKey(const ShortcutName& name);
  std::set<KeyCombination> wantedCombinations() const;
  // Grabs what handlers need and releases what nobody needs any more.
  void syncGrabs();
  void keyEvent(const KeyCombination& combination, bool pressed);

  UserDefaults& defaults_;
  KeyGrabbing& grabber_;
  std::map<ShortcutName, Handlers> handlers_;
  std::set<KeyCombination> grabbed_;
  std::map<ShortcutName, ShortcutError> problems_;
  // The names a press was delivered to, so the release reaches the same names
  // even if a combination was changed while the key was held.
  std::map<KeyCombination, std::vector<ShortcutName>> pressed_;
};

}  // namespace quendrix
