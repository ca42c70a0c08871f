#include "QuendrixCore/Hotkeys/StoredGlobalShortcuts.h"

#include "QuendrixCore/Support/SystemLog.h"

namespace quendrix {

std::string ShortcutError::debugDescription() const {
  switch (code) {
    case Code::combinationInUse: return "combination in use: " + detail;
    case Code::keyNotOnKeyboard: return "key not on the keyboard: " + detail;
    case Code::facilityUnavailable: return "global shortcuts unavailable: " + detail;
    case Code::storageFailed: return "could not store the shortcut: " + detail;
  }
  return detail;
}

StoredGlobalShortcuts::StoredGlobalShortcuts(UserDefaults& defaults, KeyGrabbing& grabber)
    : defaults_(defaults), grabber_(grabber) {
  grabber_.setKeyHandler([this](const KeyCombination& combination, bool pressed) { keyEvent(combination, pressed); });
}

StoredGlobalShortcuts::~StoredGlobalShortcuts() {
  grabber_.setKeyHandler(nullptr);
  for (const auto& combination : grabbed_) grabber_.ungrab(combination);
}

std::string StoredGlobalShortcuts::defaultsKey(const ShortcutName& name) {
  return std::string(kDefaultsKeyPrefix) + name.rawValue();
}

void StoredGlobalShortcuts::addKeyDownHandler(const ShortcutName& name, std::function<void()> handler) {
  handlers_[name].down.push_back(std::move(handler));
  syncGrabs();
}

void StoredGlobalShortcuts::addKeyUpHandler(const ShortcutName& name, std::function<void()> handler) {
  handlers_[name].up.push_back(std::move(handler));
  syncGrabs();
}

std::optional<KeyCombination> StoredGlobalShortcuts::shortcut(const ShortcutName& name) const {
  auto text = defaults_.stringValue(defaultsKey(name));
  return text ? KeyCombination::parse(*text) : std::nullopt;
}

Expected<void, ShortcutError> StoredGlobalShortcuts::setShortcut(const std::optional<KeyCombination>& combination,
                                                                 const ShortcutName& name) {
  // Clearing erases whatever the key holds, also a value that reads as no
  // combination (written by hand or by another version).
  const bool stored = combination ? shortcut(name) == combination : !defaults_.contains(defaultsKey(name));
  if (stored && !problems_.count(name)) return {};
  // Grab before storing, so a combination that another application holds is
  // refused instead of stored dead.
  if (combination && handlers_.count(name) && !grabbed_.count(*combination)) {
    auto grabbed = grabber_.grab(*combination);
    if (!grabbed) return grabbed;
    grabbed_.insert(*combination);
  }
  auto written = combination ? defaults_.set(defaultsKey(name), combination->text()) : defaults_.remove(defaultsKey(name));
  if (!written) {
    syncGrabs();
    return unexpected(ShortcutError{ShortcutError::Code::storageFailed, written.error()});
  }
  problems_.erase(name);
  syncGrabs();
  return {};
}

void StoredGlobalShortcuts::reset(const std::vector<ShortcutName>& names) {
  for (const auto& name : names) {
    if (auto removed = defaults_.remove(defaultsKey(name)); !removed) {
      writeSystemLog("Quendrix: could not erase the shortcut " + name.rawValue() + ": " + removed.error());
    }
    problems_.erase(name);
  }
  syncGrabs();
}

std::optional<ShortcutError> StoredGlobalShortcuts::problem(const ShortcutName& name) const {
  auto it = problems_.find(name);
  return it == problems_.end() ? std::nullopt : std::optional(it->second);
}

std::set<KeyCombination> StoredGlobalShortcuts::wantedCombinations() const {
  std::set<KeyCombination> wanted;
  for (const auto& [name, handlers] : handlers_) {
    if (auto combination = shortcut(name)) wanted.insert(*combination);
  }
  return wanted;
}

void StoredGlobalShortcuts::syncGrabs() {
  std::set<KeyCombination> wanted = wantedCombinations();
  for (auto it = grabbed_.begin(); it != grabbed_.end();) {
    if (wanted.count(*it)) {
      ++it;
      continue;
    }
    grabber_.ungrab(*it);
    it = grabbed_.erase(it);
  }
  for (const auto& combination : wanted) {
    if (grabbed_.count(combination)) continue;
    auto grabbed = grabber_.grab(combination);
    for (const auto& [name, handlers] : handlers_) {
      if (shortcut(name) != combination) continue;
      if (grabbed) {
        problems_.erase(name);
      } else if (!problems_.count(name)) {
        problems_[name] = grabbed.error();
        writeSystemLog("Quendrix: shortcut " + name.rawValue() + " does not act: " + grabbed.error().debugDescription());
      }
    }
    if (grabbed) grabbed_.insert(combination);
  }
}

void StoredGlobalShortcuts::keyEvent(const KeyCombination& combination, bool pressed) {
  std::vector<std::function<void()>> toCall;
  if (pressed) {
    if (pressed_.count(combination)) return;
    std::vector<ShortcutName> names;
    for (const auto& [name, handlers] : handlers_) {
      if (shortcut(name) != combination) continue;
      names.push_back(name);
      toCall.insert(toCall.end(), handlers.down.begin(), handlers.down.end());
    }
    pressed_[combination] = std::move(names);
  } else {
    auto it = pressed_.find(combination);
    if (it == pressed_.end()) return;
    for (const auto& name : it->second) {
      auto handlers = handlers_.find(name);
      if (handlers != handlers_.end()) toCall.insert(toCall.end(), handlers->second.up.begin(), handlers->second.up.end());
    }
    pressed_.erase(it);
  }
  // Copies: a handler may add handlers or change shortcuts.
  for (const auto& handler : toCall) handler();
}

}  // namespace quendrix
