#pragma once
// What a command-line trigger does in the running instance:
//  - --press and --release are the dictation hotkey's key-down and key-up
//    (so in toggle mode a press taps and a release does nothing);
//  - --toggle is one tap in toggle mode whatever the stored mode: it starts a
//    recording when none runs and finishes the one that runs.
// A trigger naming a profile other than the active one makes it active
// first, as choosing it in the popover would; while a recording of another
// profile runs it does nothing, as that profile's key would not either.
//
// Main thread only.

#include "App/Instance/InstanceRequest.h"
#include "App/Instance/TriggerCommand.h"

namespace quendrix {

class AppViewModel;
class DictationCoordinator;

// A profile name that matches no profile: kExitUsage with a message.
InstanceReply runTrigger(const TriggerCommand& trigger, AppViewModel& viewModel, DictationCoordinator& coordinator);

}  // namespace quendrix
