#pragma once
// The user's texts for the failures the popover shows.

#include <QString>

#include "App/State/AppViewModel.h"
#include "QuendrixCore/Keychain/KeychainStoring.h"
#include "QuendrixCore/Profiles/ProfileStore.h"

namespace quendrix::ui {

// “Work” is already a profile name. and the other store failures.
QString storeErrorText(const ProfileStore::StoreError& error);
// Why the secret store could not keep or drop a key.
QString keychainErrorText(const KeychainError& error);
// A settings file that could not be read, or a switch that could not be
// changed: what happened, and where the file is kept.
QString settingsProblemText(const SettingsProblem& problem);

}  // namespace quendrix::ui
