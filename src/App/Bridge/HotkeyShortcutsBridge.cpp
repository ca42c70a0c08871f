#include "App/Bridge/HotkeyShortcutsBridge.h"

#include <vector>

#include "QuendrixCore/Support/Unicode.h"
#include "QuendrixCore/UserDefaults/UserDefaults.h"

namespace quendrix {

HotkeyShortcutsBridge::HotkeyShortcutsBridge(HotkeyCoordinating& coordinator, std::function<void()> onRephrase,
                                             ProfileHotkeyRegistry& registry, GlobalShortcuts& shortcuts)
    : coordinator_(coordinator), onRephrase_(std::move(onRephrase)), registry_(registry), shortcuts_(shortcuts) {}

void HotkeyShortcutsBridge::install() {
  registry_.onRegisterIdentifier = liveness_.guard([this](const std::string& id) { attachHandler(id); });
  registry_.onUnregisterIdentifier = liveness_.guard([this](const std::string& id) {
    auto node = nameCache_.extract(id);
    if (node) shortcuts_.reset({node.mapped()});
  });
}

const ShortcutName& HotkeyShortcutsBridge::cachedName(const std::string& id) {
  auto it = nameCache_.find(id);
  if (it == nameCache_.end()) it = nameCache_.emplace(id, ShortcutName(id)).first;
  return it->second;
}

ShortcutName HotkeyShortcutsBridge::dictationName(const Profile& profile) { return cachedName(profile.hotkey); }

void HotkeyShortcutsBridge::attachHandler(const std::string& id) {
  ShortcutName name = cachedName(id);
  shortcuts_.addKeyDownHandler(name, liveness_.guard([this, id] { keyDown(id); }));
  shortcuts_.addKeyUpHandler(name, liveness_.guard([this, id] { keyUp(id); }));
}

void HotkeyShortcutsBridge::keyDown(const std::string& id) {
  const auto& bindings = registry_.activeBindings();
  if (bindings.dictation && *bindings.dictation == id) {
    coordinator_.hotkeyPressed(HotkeyName::pushToTalk);
  } else if (bindings.rephrase && *bindings.rephrase == id) {
    if (onRephrase_) onRephrase_();
  }
}

void HotkeyShortcutsBridge::keyUp(const std::string& id) {
  const auto& bindings = registry_.activeBindings();
  if (bindings.dictation && *bindings.dictation == id) coordinator_.hotkeyReleased(HotkeyName::pushToTalk);
}

void HotkeyShortcutsBridge::migrateLegacyShortcutIfNeeded(const Profile& profile) {
  ShortcutName target = cachedName(profile.hotkey);
  ShortcutName legacy = cachedName(std::string(pushToTalk));
  auto legacyCombination = shortcuts_.shortcut(legacy);
  if (!legacyCombination) return;
  if (!shortcuts_.shortcut(target)) {
    // Until the profile holds the combination the legacy entry is its only
    // copy: when it cannot be stored (another client holds it, no display),
    // it stays for the next start to try again.
    if (!shortcuts_.setShortcut(legacyCombination, target)) return;
  }
  (void)shortcuts_.setShortcut(std::nullopt, legacy);
}

void HotkeyShortcutsBridge::cleanupOrphanShortcuts(const std::set<Uuid>& knownProfileIDs,
                                                   const UserDefaults& defaults, GlobalShortcuts& shortcuts) {
  std::set<std::string> known;
  for (const auto& id : knownProfileIDs) known.insert(id.lowercaseString());

  const std::string keyPrefix = std::string(GlobalShortcuts::kDefaultsKeyPrefix) + "quendrix.profile.";
  std::vector<std::string> orphans;
  // Every key, whatever its value: one that holds no valid combination is an
  // orphan all the same.
  for (const auto& key : defaults.keys()) {
    if (key.rfind(keyPrefix, 0) != 0) continue;
    std::string name = key.substr(GlobalShortcuts::kDefaultsKeyPrefix.size());
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start <= name.size()) {
      std::size_t dot = name.find('.', start);
      if (dot == std::string::npos) dot = name.size();
      if (dot > start) pieces.push_back(name.substr(start, dot - start));
      start = dot + 1;
    }
    if (pieces.size() < 4 || pieces[0] != "quendrix" || pieces[1] != "profile") continue;
    if (known.count(text::lowercased(pieces[2]))) continue;
    orphans.push_back(std::move(name));
  }
  // Collected first: erasing rewrites the map being walked.
  for (const auto& name : orphans) (void)shortcuts.setShortcut(std::nullopt, ShortcutName(name));
}

}  // namespace quendrix
