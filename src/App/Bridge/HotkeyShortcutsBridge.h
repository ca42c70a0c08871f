#pragma once
// Turns global shortcut events into dictation presses and releases and into
// the rephrase action. Every shortcut name of every profile gets a key-down
// and a key-up handler once; at event time the handler asks the registry
// which names act now, so switching profiles needs no re-attachment.
//
// Main thread only.

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "QuendrixCore/Hotkeys/GlobalShortcuts.h"
#include "QuendrixCore/Hotkeys/HotkeyTypes.h"
#include "QuendrixCore/Profiles/Profile.h"
#include "QuendrixCore/Profiles/ProfileHotkeyRegistry.h"
#include "QuendrixCore/Support/Executor.h"
#include "QuendrixCore/Support/Uuid.h"

namespace quendrix {

class UserDefaults;

class HotkeyShortcutsBridge {
 public:
  // The global names of the time before profiles. No handler is ever attached
  // to them: a combination recorded under one triggers nothing.
  static constexpr std::string_view pushToTalk = "quendrix.pushToTalk";
  static constexpr std::string_view rephraseLast = "quendrix.rephraseLast";

  // All four must outlive the bridge. `onRephrase` starts the rephrase action.
  HotkeyShortcutsBridge(HotkeyCoordinating& coordinator, std::function<void()> onRephrase,
                        ProfileHotkeyRegistry& registry, GlobalShortcuts& shortcuts);
  HotkeyShortcutsBridge(const HotkeyShortcutsBridge&) = delete;
  HotkeyShortcutsBridge& operator=(const HotkeyShortcutsBridge&) = delete;

  // Connects to the registry's name callbacks: a name that becomes held gets
  // its handlers, a name no longer held has its stored combination erased.
  // Call once, before the registry is first filled.
  void install();

  // The name the push-to-talk recorder edits for this profile.
  ShortcutName dictationName(const Profile& profile);

  // Moves the combination of the legacy global dictation name onto the
  // profile's dictation name unless that already has one. The legacy
  // combination is erased once the profile's name holds a combination, and
  // kept when storing it failed (another client holds it, no display), so a
  // later start can move it.
  void migrateLegacyShortcutIfNeeded(const Profile& profile);

  // Erases stored per-profile shortcuts whose profile identifier is not in
  // `knownProfileIDs`, whatever their stored value. Other stored keys, the
  // legacy names among them, stay.
  // Must not run when the profiles could not be loaded
  // (ProfileStore::lastLoadFailed()): it would take the user's shortcuts for
  // orphans.
  static void cleanupOrphanShortcuts(const std::set<Uuid>& knownProfileIDs, const UserDefaults& defaults,
                                     GlobalShortcuts& shortcuts);

 private:
  const ShortcutName& cachedName(const std::string& id);
  void attachHandler(const std::string& id);
  void keyDown(const std::string& id);
  void keyUp(const std::string& id);

  HotkeyCoordinating& coordinator_;
  std::function<void()> onRephrase_;
  ProfileHotkeyRegistry& registry_;
  GlobalShortcuts& shortcuts_;
  std::map<std::string, ShortcutName> nameCache_;
  Liveness liveness_;
};

}  // namespace quendrix
