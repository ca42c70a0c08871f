#include "UI/ErrorTexts.h"

namespace quendrix::ui {

QString storeErrorText(const ProfileStore::StoreError& error) {
  using Code = ProfileStore::StoreError::Code;
  const QString text = QString::fromStdString(error.text);
  switch (error.code) {
    case Code::duplicateName: return "\u201C" + text + "\u201D is already a profile name.";
    case Code::duplicateHotkey: return "That hotkey is already used by another profile.";
    case Code::profileNotFound: return "Profile not found.";
    case Code::duplicateDictionaryPattern: return "\u201C" + text + "\u201D is already in this profile's dictionary.";
    case Code::readFailed: return text;
    case Code::writeFailed: return text;
    case Code::cannotDeleteDefault: return "The Default profile can't be deleted.";
  }
  return text;
}

QString keychainErrorText(const KeychainError& error) {
  switch (error.kind) {
    case KeychainError::Kind::unavailable:
      return "No secret store (keyring) is available in this session.";
    case KeychainError::Kind::locked:
      return "The keyring is locked. Unlock it and try again.";
    case KeychainError::Kind::notAnswering:
      return "The keyring does not answer. Check that it runs, then try again.";
    case KeychainError::Kind::unexpectedStatus:
      return error.message.empty() ? QString("The keyring refused the request.")
                                   : QString::fromStdString(error.message);
  }
  return {};
}

QString settingsProblemText(const SettingsProblem& problem) {
  const QString subject = QString::fromStdString(problem.subject);
  const QString reason = QString::fromStdString(problem.reason);
  const QString kept = QString::fromStdString(problem.keptAt);
  const QString where = kept == subject ? "It is left as it is at " + kept + "; the next change keeps it beside."
                                        : "It is kept as " + kept + ".";
  switch (problem.kind) {
    case SettingsProblem::Kind::profilesUnreadable:
      return "Your profiles could not be read from " + subject + " (" + reason +
             "), so Quendrix started with a new Default profile and your profiles' shortcuts do nothing. " + where;
    case SettingsProblem::Kind::preferencesUnreadable:
      return "Your preferences (stored shortcuts, the log switch) could not be read from " + subject + " (" + reason +
             "); Quendrix runs without them. " + where;
    case SettingsProblem::Kind::switchNotStored:
      return "\u201c" + subject + "\u201d could not be saved in " + kept + ": " + reason +
             ". The switch shows what is stored.";
    case SettingsProblem::Kind::loginItemRefused:
      return "\u201c" + subject + "\u201d could not be changed: " + reason + ".";
  }
  return {};
}

}  // namespace quendrix::ui
