#pragma once
// The global keyboard-shortcut facility: named shortcuts whose combinations
// are stored in the user defaults, and key-down and key-up handlers per name.
//
// A name's combination is stored under kDefaultsKeyPrefix followed by the
// name; the hotkey bridge's orphan clean-up finds stored shortcuts by that key
// form, so the prefix never changes.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QuendrixCore/Hotkeys/KeyCombination.h"
#include "QuendrixCore/Support/Expected.h"

namespace quendrix {

// A handle for one named, stored shortcut. Immutable.
class ShortcutName {
 public:
  explicit ShortcutName(std::string rawValue) : rawValue_(std::move(rawValue)) {}
  const std::string& rawValue() const { return rawValue_; }
  friend auto operator<=>(const ShortcutName&, const ShortcutName&) = default;
  friend bool operator==(const ShortcutName&, const ShortcutName&) = default;

 private:
  std::string rawValue_;
};

struct ShortcutError {
  enum class Code {
    combinationInUse,     // another application holds the combination
    keyNotOnKeyboard,     // the key has no key code in the current keyboard mapping
    facilityUnavailable,  // no display, or the display server did not answer
    storageFailed,        // the user-defaults file could not be written
  };
  Code code = Code::facilityUnavailable;
  std::string detail;  // technical; the combination or the system's description

  // "combination in use: Ctrl+Alt+Space"
  std::string debugDescription() const;

  friend bool operator==(const ShortcutError&, const ShortcutError&) = default;
};

// Main thread only; handlers run on the main thread.
class GlobalShortcuts {
 public:
  static constexpr std::string_view kDefaultsKeyPrefix = "globalShortcut.";

  virtual ~GlobalShortcuts() = default;
  GlobalShortcuts() = default;
  GlobalShortcuts(const GlobalShortcuts&) = delete;
  GlobalShortcuts& operator=(const GlobalShortcuts&) = delete;

  // Runs `handler` each time the combination stored under `name` goes down
  // (exactly once per physical press, however long it is held), system-wide.
  // May be added before any combination is stored; it acts once one is.
  // Handlers are never removed.
  virtual void addKeyDownHandler(const ShortcutName& name, std::function<void()> handler) = 0;
  // As above, once per release of a press that was reported down.
  virtual void addKeyUpHandler(const ShortcutName& name, std::function<void()> handler) = 0;

  // The combination stored under `name`, or none.
  virtual std::optional<KeyCombination> shortcut(const ShortcutName& name) const = 0;
  // Stores the combination (none erases whatever is stored under the name,
  // also a value that is no valid combination). When the name has handlers the
  // combination is grabbed first; if that fails (combinationInUse,
  // keyNotOnKeyboard, facilityUnavailable) nothing changes.
  virtual Expected<void, ShortcutError> setShortcut(const std::optional<KeyCombination>& combination,
                                                    const ShortcutName& name) = 0;
  // Erases the stored combinations of these names.
  virtual void reset(const std::vector<ShortcutName>& names) = 0;
};

// The display server's side of the facility: passive grabs of combinations,
// and their presses and releases.
//
// Main thread only; the key handler is called on the main thread.
class KeyGrabbing {
 public:
  virtual ~KeyGrabbing() = default;
  KeyGrabbing() = default;
  KeyGrabbing(const KeyGrabbing&) = delete;
  KeyGrabbing& operator=(const KeyGrabbing&) = delete;

  // `pressed` true for the one key-down of a physical press (repeats
  // dropped), false for its one key-up.
  virtual void setKeyHandler(std::function<void(const KeyCombination&, bool pressed)> handler) = 0;
  // Grabs the combination system-wide, whatever the state of Caps Lock and
  // Num Lock; all or nothing. Blocks for at most a short, bounded wait on the
  // display server. Grabbing a combination already grabbed succeeds.
  virtual Expected<void, ShortcutError> grab(const KeyCombination& combination) = 0;
  virtual void ungrab(const KeyCombination& combination) = 0;
};

}  // namespace quendrix
