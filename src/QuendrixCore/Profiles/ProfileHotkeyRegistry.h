#pragma once
// Which shortcut names belong to which profile, and which of them act now.
//
// The registry knows nothing of keys: a shortcut name is only a string. It
// tells its listener which names became held by some profile and which are no
// longer held by any, always added names first and always before the active
// bindings change, so a listener attaching handlers to a new name still sees
// the old bindings.
//
// Main thread only. Callbacks run synchronously inside the operation.

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "QuendrixCore/Profiles/Profile.h"
#include "QuendrixCore/Support/Uuid.h"

namespace quendrix {

class ProfileHotkeyRegistry {
 public:
  struct Registration {
    std::string dictation;
    std::optional<std::string> rephrase;
    friend bool operator==(const Registration&, const Registration&) = default;
  };

  // The names that act right now.
  struct Bindings {
    std::optional<std::string> dictation;  // key-down starts, key-up ends dictation
    std::optional<std::string> rephrase;   // key-down runs the rephrase action
    static Bindings empty() { return {}; }
    friend bool operator==(const Bindings&, const Bindings&) = default;
  };

  ProfileHotkeyRegistry() = default;
  ProfileHotkeyRegistry(const ProfileHotkeyRegistry&) = delete;
  ProfileHotkeyRegistry& operator=(const ProfileHotkeyRegistry&) = delete;

  const std::map<Uuid, Registration>& registrations() const { return registrations_; }
  const std::optional<Uuid>& activeProfileID() const { return activeProfileID_; }
  const Bindings& activeBindings() const { return activeBindings_; }

  std::function<void(const std::string&)> onRegisterIdentifier;
  std::function<void(const std::string&)> onUnregisterIdentifier;
  std::function<void(const Bindings&)> onActiveBindingsChange;

  // Adds or replaces the profile's registration; nothing fires when it is unchanged.
  void registerProfile(const Profile& profile);
  // Removes one profile's registration; unregistering the active profile
  // leaves no active profile (the caller chooses the next one).
  void unregister(const Uuid& profileID);
  // Also accepts an identifier with no registration (bindings are then empty).
  void setActive(std::optional<Uuid> profileID);
  // Rebuilds every registration; the active profile is `activeID` when it is
  // listed, else the first profile, else none.
  void replaceAll(const std::vector<Profile>& profiles, std::optional<Uuid> activeID);

 private:
  static std::set<std::string> allIdentifiers(const std::map<Uuid, Registration>& registrations);
  static Bindings bindingsOf(const Registration& registration);
  void applyChange(const std::function<void(std::map<Uuid, Registration>&)>& mutation);
  void updateActiveBindings(Bindings bindings);

  std::map<Uuid, Registration> registrations_;
  std::optional<Uuid> activeProfileID_;
  Bindings activeBindings_;
};

}  // namespace quendrix
