#include "App/Instance/RunTrigger.h"

#include <algorithm>

#include "App/State/AppViewModel.h"
#include "App/State/DictationCoordinator.h"
#include "QuendrixCore/Support/SystemLog.h"

namespace quendrix {

InstanceReply runTrigger(const TriggerCommand& trigger, AppViewModel& viewModel, DictationCoordinator& coordinator) {
  const Profile active = viewModel.currentProfile();
  Profile target = active;
  if (trigger.profile) {
    const std::string key = Profile::nameKey(*trigger.profile);
    const auto& profiles = viewModel.profiles();
    const auto named = std::find_if(profiles.begin(), profiles.end(),
                                     [&](const Profile& profile) { return Profile::nameKey(profile.name) == key; });
    if (named == profiles.end()) return {kExitUsage, "no profile is named \"" + *trigger.profile + "\""};
    target = *named;
  }
  const bool recording = coordinator.isRecording();
  if (target.id != active.id) {
    if (recording || trigger.action == TriggerAction::release) {
      writeSystemLog("[Quendrix] trigger --" + std::string(rawValue(trigger.action)) + " for \"" + target.name +
                     "\" ignored: it is not the active profile");
      return {};
    }
    viewModel.setActiveProfile(target.id);
  }
  switch (trigger.action) {
    case TriggerAction::press:
      coordinator.hotkeyPressed(HotkeyName::pushToTalk);
      break;
    case TriggerAction::release:
      coordinator.hotkeyReleased(HotkeyName::pushToTalk);
      break;
    case TriggerAction::toggle:
      if (recording) coordinator.finishRecording();
      else coordinator.hotkeyPressed(HotkeyName::pushToTalk);
      break;
  }
  return {};
}

}  // namespace quendrix
