#include <gtest/gtest.h>

#include "QuendrixCore/Profiles/ProfileHotkeyRegistry.h"

namespace quendrix {
namespace {

using Bindings = ProfileHotkeyRegistry::Bindings;

Profile profile(std::string dictation, std::optional<std::string> rephrase) {
  Profile p;
  p.id = Uuid::generate();
  p.name = "p";
  p.hotkey = std::move(dictation);
  p.rephraseHotkey = std::move(rephrase);
  return p;
}

// Records every callback in order: "+name", "-name", "=dictation|rephrase".
class ProfileHotkeyRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_.onRegisterIdentifier = [this](const std::string& name) {
      // A listener reacting to a new name still sees the old bindings.
      events_.push_back("+" + name + (registry_.activeBindings().dictation ? "@" + *registry_.activeBindings().dictation : ""));
    };
    registry_.onUnregisterIdentifier = [this](const std::string& name) { events_.push_back("-" + name); };
    registry_.onActiveBindingsChange = [this](const Bindings& b) {
      events_.push_back("=" + b.dictation.value_or("") + "|" + b.rephrase.value_or(""));
    };
  }
  std::vector<std::string> take() { return std::exchange(events_, {}); }

  ProfileHotkeyRegistry registry_;
  std::vector<std::string> events_;
};

TEST_F(ProfileHotkeyRegistryTest, ReportsNamesInOrderAndKeepsBindingsInStep) {
  Profile a = profile("a.dict", "a.reph");
  Profile b = profile("b.dict", std::nullopt);
  Profile sharing = profile("a.dict", "a.reph");  // the same names as a
  Profile aNewRephrase = a;
  aNewRephrase.rephraseHotkey = "a.reph2";

  struct Step {
    const char* what;
    std::function<void(ProfileHotkeyRegistry&)> operation;
    std::vector<std::string> events;
  } steps[] = {
      {"fill", [&](auto& r) { r.replaceAll({a, b}, b.id); }, {"+a.dict", "+a.reph", "+b.dict", "=b.dict|"}},
      {"register unchanged", [&](auto& r) { r.registerProfile(a); }, {}},
      {"names already held by another profile", [&](auto& r) { r.registerProfile(sharing); }, {}},
      {"unregister one of the two holders", [&](auto& r) { r.unregister(sharing.id); }, {}},
      {"activate a", [&](auto& r) { r.setActive(a.id); }, {"=a.dict|a.reph"}},
      {"activate a again", [&](auto& r) { r.setActive(a.id); }, {}},
      {"change only the rephrase name of the active profile", [&](auto& r) { r.registerProfile(aNewRephrase); },
       {"+a.reph2@a.dict", "-a.reph", "=a.dict|a.reph2"}},
      {"unregister an unknown identifier", [&](auto& r) { r.unregister(Uuid::generate()); }, {}},
      {"unregister the active profile", [&](auto& r) { r.unregister(a.id); }, {"-a.dict", "-a.reph2", "=|"}},
      {"activate an unregistered identifier", [&](auto& r) { r.setActive(a.id); }, {}},
      {"activate b", [&](auto& r) { r.setActive(b.id); }, {"=b.dict|"}},
      {"activate none", [&](auto& r) { r.setActive(std::nullopt); }, {"=|"}},
      {"replace with an active identifier not listed", [&](auto& r) { r.replaceAll({a, b}, Uuid::generate()); },
       {"+a.dict", "+a.reph", "=a.dict|a.reph"}},
      {"replace with nothing", [&](auto& r) { r.replaceAll({}, std::nullopt); },
       {"-a.dict", "-a.reph", "-b.dict", "=|"}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.operation(registry_);
    EXPECT_EQ(take(), step.events);
  }
  EXPECT_FALSE(registry_.activeProfileID());
  EXPECT_TRUE(registry_.registrations().empty());
}

TEST_F(ProfileHotkeyRegistryTest, UnregisteredActiveIdentifierIsKeptWithEmptyBindings) {
  registry_.replaceAll({profile("x", std::nullopt)}, std::nullopt);
  Uuid unknown = Uuid::generate();
  registry_.setActive(unknown);
  EXPECT_EQ(registry_.activeProfileID(), unknown);
  EXPECT_EQ(registry_.activeBindings(), Bindings::empty());
  // Unregistering an identifier without a registration leaves the active one alone.
  registry_.unregister(unknown);
  EXPECT_EQ(registry_.activeProfileID(), unknown);
}

}  // namespace
}  // namespace quendrix
