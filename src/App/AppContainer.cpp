#include "App/AppContainer.h"

#include <filesystem>
#include <set>
#include <string>

#include "App/Bridge/HotkeyShortcutsBridge.h"
#include "App/Bridge/RephrasePipeline.h"
#include "App/Bridge/WhisperTranscriptionEngine.h"
#include "App/Permissions/PermissionsCenter.h"
#include "App/Services/Diagnostics.h"
#include "App/Services/LoginItemController.h"
#include "App/Services/SoftwareUpdater.h"
#include "App/Services/SystemServices.h"
#include "App/State/AppViewModel.h"
#include "App/State/DictationCoordinator.h"
#include "Platform/Curl/CurlLLMLoaders.h"
#include "Platform/GnomeShortcuts/GnomeCustomShortcut.h"
#include "Platform/Permissions/LinuxPermissionProbes.h"
#include "Platform/PulseAudio/PulseAudioCaptureEngine.h"
#include "Platform/SecretService/SecretServiceKeychainStore.h"
#include "App/SessionAdapters.h"
#include "QuendrixCore/AudioCapture/EnergyVAD.h"
#include "QuendrixCore/AudioCapture/QueuedAudioCapture.h"
#include "QuendrixCore/Dictionary/DictionaryStore.h"
#include "QuendrixCore/Hotkeys/StoredGlobalShortcuts.h"
#include "QuendrixCore/Profiles/ProfileHotkeyRegistry.h"
#include "QuendrixCore/Profiles/ProfileStore.h"
#include "QuendrixCore/Rephrase/APIKeyStoreQueue.h"
#include "QuendrixCore/Rephrase/KeychainAPIKeyStore.h"
#include "QuendrixCore/Support/AppIdentity.h"
#include "QuendrixCore/Support/AtomicFile.h"
#include "QuendrixCore/Support/DiagnosticLogFile.h"
#include "QuendrixCore/Support/SignalStack.h"
#include "QuendrixCore/Support/SystemLog.h"
#include "QuendrixCore/Typing/TextInjector.h"
#include "QuendrixCore/UserDefaults/UserDefaults.h"
#include "WhisperEngine/ThreadSetup.h"

namespace quendrix {

namespace {

constexpr std::chrono::milliseconds kStreamPumpInterval{200};


}  // namespace

// Declared in construction order; destroyed in reverse, so every service
// outlives the services that use it. The user defaults come before the state,
// which reads the diagnostics switch from them.
struct AppContainer::Services {
  explicit Services(Executor& main);

  Executor& main;
  // Destroyed after the services that post through it.
  Liveness liveness;
  std::shared_ptr<PermissionProbes> probes = std::make_shared<LinuxPermissionProbes>(LinuxPermissionProbes::Options{
      .waylandSession = SessionEnvironment::current().kind() == SessionKind::wayland});
  LoginItemController loginItem;
  Diagnostics crashReporting;

  PermissionsCenter permissions;
  DictionaryStore dictionaryStore;
  ProfileStore profileStore;
  SecretServiceKeychainStore keychain;
  KeychainAPIKeyStore apiKeyStore{keychain};
  APIKeyStoreQueue apiKeyQueue{main, apiKeyStore};
  UserDefaults userDefaults;
  AppViewModel viewModel;
  PulseAudioCaptureEngine audio{PulseAudioCaptureEngine::defaultBufferCapacity};
  QueuedAudioCapture queuedAudio{main, audio};  // the sound server is never waited for on the main thread
  WhisperTranscriptionEngine transcriber;
  // The typing route and the hotkey source of this session (X11 or Wayland).
  SessionAdapters session;
  TextInjector injector{TypingConfiguration::defaults(), *session.typing};
  DictationCoordinator coordinator;
  RephrasePipeline rephrasePipeline;
  ProfileHotkeyRegistry registry;
  StoredGlobalShortcuts shortcuts;
  HotkeyShortcutsBridge hotkeyBridge;
  std::function<void(const UpdateNotice&)> showUpdate;
  SoftwareUpdater softwareUpdater;
};

AppContainer::Services::Services(Executor& executor)
    : main(executor),
      permissions(executor, probes),
      keychain(std::string(kApplicationId) + ".llm",
               [](std::string_view account) { return "Quendrix API key (" + std::string(account) + ")"; }),
      viewModel(dictionaryStore, profileStore, permissions, apiKeyQueue, userDefaults, loginItem, crashReporting),
      transcriber(executor, makeWhisperEnginePipelineFactory()),
      session(makeSessionAdapters(executor, SessionEnvironment::current())),
      coordinator(executor, viewModel, queuedAudio, transcriber, injector, permissions,
                  EnergyVAD(16000, 20, 0.0015f, 250), kStreamPumpInterval),
      rephrasePipeline(viewModel, injector,
                       RephrasePipeline::defaultProviderFactory(executor, CurlLLMLoaders::standard())),
      shortcuts(userDefaults, *session.keyGrabber),
      hotkeyBridge(coordinator,
                   [this] {
                     main.post(liveness.guard([this] { rephrasePipeline.rephraseLast(); }));
                   },
                   registry, shortcuts),
      softwareUpdater(executor, [this](const UpdateNotice& notice) {
        if (showUpdate) showUpdate(notice);
      }) {
  // The members are made in the order of the application's start-up:
  // permissions, the stores and keys, the state, capture, the engine, typing,
  // the coordinator, the rephrase pipeline, the registry and the shortcuts;
  // the software updater, last, starts its daily checks.
  // A save killed half-way leaves its temporary file; this is the only
  // instance now, so none of them is still being written.
  removeStaleTemporaryFiles(profileStore.url());
  removeStaleTemporaryFiles(userDefaults.file());
  if (const auto log = diagnosticLogPath()) removeStaleTemporaryFiles(*log);
  if (const auto entry = LoginItemController::defaultEntryPath()) removeStaleTemporaryFiles(*entry);
  permissions.start();
  hotkeyBridge.install();
  viewModel.setHotkeyRegistry(&registry);
  registry.replaceAll(viewModel.profiles(), viewModel.activeProfileID());
  hotkeyBridge.migrateLegacyShortcutIfNeeded(viewModel.currentProfile());
  // Profiles that could not be read are not the user's: their shortcuts
  // would all look like orphans.
  // Nor are those of a kept unreadable file, which the user may put back:
  // while one is kept whose profiles cannot be told, nothing is erased.
  auto known = profileStore.lastLoadFailed() ? std::nullopt : ProfileStore::identifiersInKeptFiles(profileStore.url());
  if (known) {
    for (const auto& profile : viewModel.profiles()) known->insert(profile.id);
    HotkeyShortcutsBridge::cleanupOrphanShortcuts(*known, userDefaults, shortcuts);
  }
}

namespace {
// Before any service starts a thread: the engine's threads get what ours get.
Executor& prepareEngineThreads(Executor& main) {
  whisper::setThreadSetup([] { return std::make_shared<ThreadSignalStack>(); });
  return main;
}
}  // namespace

AppContainer::AppContainer(Executor& mainExecutor)
    : services_(std::make_unique<Services>(prepareEngineThreads(mainExecutor))) {}

AppContainer::~AppContainer() {
  // The permissions centre goes late (everything holds it), but its probes
  // must not run while the capture engine, the typing backend and the key
  // grabber close their own connections.
  services_->permissions.stopProbing();
}

AppViewModel& AppContainer::viewModel() const { return services_->viewModel; }
PermissionsCenter& AppContainer::permissions() const { return services_->permissions; }
DictationCoordinator& AppContainer::coordinator() const { return services_->coordinator; }
HotkeyShortcutsBridge& AppContainer::hotkeyBridge() const { return services_->hotkeyBridge; }
RephrasePipeline& AppContainer::rephrasePipeline() const { return services_->rephrasePipeline; }
GlobalShortcuts& AppContainer::shortcuts() const { return services_->shortcuts; }
UserDefaults& AppContainer::userDefaults() const { return services_->userDefaults; }
SoftwareUpdater& AppContainer::softwareUpdater() const { return services_->softwareUpdater; }
const std::string& AppContainer::sessionDescription() const { return services_->session.description; }
void AppContainer::identifyTargetAsOf(std::optional<std::chrono::nanoseconds> moment) const {
  if (services_->session.identifyAsOf) services_->session.identifyAsOf(moment);
}
const std::string& AppContainer::commandHint() const { return services_->session.commandHint; }
bool AppContainer::offersDesktopShortcut() const { return services_->session.offersGnomeShortcut; }

std::string AppContainer::addDesktopShortcut() {
  if (!services_->session.offersGnomeShortcut) return "This desktop's shortcuts cannot be set from here.";
  const auto stored = services_->shortcuts.shortcut(ShortcutName(services_->viewModel.currentProfile().hotkey));
  const KeyCombination combination = stored ? *stored : *KeyCombination::parse("Ctrl+Alt+Space");
  std::error_code error;
  auto program = std::filesystem::read_symlink("/proc/self/exe", error);
  const std::string command = (error ? std::string("quendrix") : program.string()) + " --toggle";
  auto bound = GnomeCustomShortcut::bind(combination, command, "Quendrix dictation");
  if (!bound) return "The shortcut could not be added: " + bound.error() + ".";
  return combination.text() + " now runs \"quendrix --toggle\". Change the key in Settings, Keyboard, Custom Shortcuts.";
}

void AppContainer::setUpdateNotification(std::function<void(const UpdateNotice&)> show) {
  services_->showUpdate = std::move(show);
}

}  // namespace quendrix
