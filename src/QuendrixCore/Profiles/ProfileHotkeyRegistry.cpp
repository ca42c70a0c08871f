#include "QuendrixCore/Profiles/ProfileHotkeyRegistry.h"

#include <algorithm>

namespace quendrix {
namespace {

ProfileHotkeyRegistry::Registration registrationOf(const Profile& profile) {
  return {profile.hotkey, profile.rephraseHotkey};
}

}  // namespace

std::set<std::string> ProfileHotkeyRegistry::allIdentifiers(const std::map<Uuid, Registration>& registrations) {
  std::set<std::string> names;
  for (const auto& [id, registration] : registrations) {
    names.insert(registration.dictation);
    if (registration.rephrase) names.insert(*registration.rephrase);
  }
  return names;
}

ProfileHotkeyRegistry::Bindings ProfileHotkeyRegistry::bindingsOf(const Registration& registration) {
  return {registration.dictation, registration.rephrase};
}

void ProfileHotkeyRegistry::applyChange(const std::function<void(std::map<Uuid, Registration>&)>& mutation) {
  std::set<std::string> before = allIdentifiers(registrations_);
  mutation(registrations_);
  std::set<std::string> after = allIdentifiers(registrations_);
  std::vector<std::string> added, removed;
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(added));
  std::set_difference(before.begin(), before.end(), after.begin(), after.end(), std::back_inserter(removed));
  // Callbacks are copied first: a listener may replace them while being called.
  if (auto callback = onRegisterIdentifier) {
    for (const auto& name : added) callback(name);
  }
  if (auto callback = onUnregisterIdentifier) {
    for (const auto& name : removed) callback(name);
  }
}

void ProfileHotkeyRegistry::updateActiveBindings(Bindings bindings) {
  if (bindings == activeBindings_) return;
  activeBindings_ = std::move(bindings);
  if (auto callback = onActiveBindingsChange) callback(activeBindings_);
}

void ProfileHotkeyRegistry::registerProfile(const Profile& profile) {
  Registration registration = registrationOf(profile);
  if (auto it = registrations_.find(profile.id); it != registrations_.end() && it->second == registration) return;
  applyChange([&](auto& map) { map[profile.id] = registration; });
  if (activeProfileID_ == profile.id) updateActiveBindings(bindingsOf(registration));
}

void ProfileHotkeyRegistry::unregister(const Uuid& profileID) {
  if (!registrations_.count(profileID)) return;
  applyChange([&](auto& map) { map.erase(profileID); });
  if (activeProfileID_ == profileID) {
    activeProfileID_.reset();
    updateActiveBindings(Bindings::empty());
  }
}

void ProfileHotkeyRegistry::setActive(std::optional<Uuid> profileID) {
  activeProfileID_ = profileID;
  auto it = profileID ? registrations_.find(*profileID) : registrations_.end();
  updateActiveBindings(it != registrations_.end() ? bindingsOf(it->second) : Bindings::empty());
}

void ProfileHotkeyRegistry::replaceAll(const std::vector<Profile>& profiles, std::optional<Uuid> activeID) {
  applyChange([&](auto& map) {
    map.clear();
    for (const auto& profile : profiles) map[profile.id] = registrationOf(profile);
  });
  std::optional<Uuid> chosen;
  if (activeID && registrations_.count(*activeID)) {
    chosen = activeID;
  } else if (!profiles.empty()) {
    chosen = profiles.front().id;
  }
  activeProfileID_ = chosen;
  updateActiveBindings(chosen ? bindingsOf(registrations_.at(*chosen)) : Bindings::empty());
}

}  // namespace quendrix
