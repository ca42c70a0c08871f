// The composition root over private folders and a private Xvfb: a first
// launch, the legacy shortcut moved onto the active profile, and stored
// shortcuts of unknown profiles erased only when the profiles file was read.

#include "App/AppContainer.h"

#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QCoreApplication>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "App/QtMainExecutor.h"
#include "App/State/AppViewModel.h"
#include "DesktopSession.h"
#include "QuendrixCore/Hotkeys/StoredGlobalShortcuts.h"
#include "QuendrixCore/Profiles/ProfileStore.h"
#include "QuendrixCore/Support/AtomicFile.h"
#include "QuendrixCore/Support/DiagnosticLogFile.h"
#include "QuendrixCore/Support/SignalStack.h"
#include "QuendrixCore/UserDefaults/UserDefaults.h"
#include "TempDir.h"
#include "WhisperEngine/ThreadSetup.h"

namespace quendrix {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

std::string stored(const std::string& name) { return std::string(GlobalShortcuts::kDefaultsKeyPrefix) + name; }

class AppContainerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(desktop_.ok()) << desktop_.failure();
    desktop_.exportToThisProcess();
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (dir_ / "state").c_str(), 1);
    // The debug log's place is worked out once per process; each test has its own.
    resetDiagnosticLogPathForTesting();
    // No session bus and no sound server: the keys and the microphone are
    // simply absent, and nothing is started on our behalf.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir_ / "no-bus").string()).c_str(), 1);
    ::setenv("PULSE_SERVER", ("unix:" + (dir_ / "no-pulse").string()).c_str(), 1);
  }

  fs::path profilesFile() const { return dir_ / "data" / "Quendrix" / "profiles.json"; }
  fs::path defaultsFile() const { return dir_ / "config" / "Quendrix" / "user-defaults.json"; }

  // A saved profiles file with its default profile, whose identifier it returns.
  Profile savedProfile() {
    ProfileStore store(profilesFile());
    (void)store.load();
    EXPECT_TRUE(store.save());
    return store.profiles().front();
  }

  void storeShortcut(const std::string& name, const std::string& combination) {
    UserDefaults defaults(defaultsFile());
    ASSERT_TRUE(defaults.set(stored(name), combination));
  }

  // Starts the container, runs `check` on it, and ends it.
  void run(const std::function<void(AppContainer&)>& check) {
    int argc = 1;
    char name[] = "AppContainerTest";
    char* argv[] = {name, nullptr};
    QCoreApplication application(argc, argv);
    QtMainExecutor main;
    AppContainer container(main);
    check(container);
  }

  TempDir dir_;
  testing::DesktopSession desktop_{testing::DesktopOptions{.sessionBus = false}};
};

TEST_F(AppContainerTest, AFirstLaunchSavesItsDefaultProfileAndActsOnItsShortcuts) {
  run([&](AppContainer& container) {
    ASSERT_EQ(container.viewModel().profiles().size(), 1u);
    const Profile profile = container.viewModel().profiles().front();
    EXPECT_EQ(profile.name, "Default");
    EXPECT_TRUE(fs::exists(profilesFile()));
    // The profile's dictation name has its handlers: a combination stored
    // under it is grabbed at once.
    const KeyCombination combination{KeyCombination::ctrl | KeyCombination::alt, "D"};
    ASSERT_TRUE(container.shortcuts().setShortcut(combination, ShortcutName(profile.hotkey)));
    auto& shortcuts = dynamic_cast<StoredGlobalShortcuts&>(container.shortcuts());
    EXPECT_EQ(shortcuts.grabbedCombinations(), std::set<KeyCombination>{combination});
  });
}

TEST_F(AppContainerTest, TheLegacyShortcutMovesToTheProfileAndOrphansAreErased) {
  const Profile profile = savedProfile();
  const std::string orphan = Profile::hotkeyIdentifier(Uuid::generate());
  storeShortcut("quendrix.pushToTalk", "Ctrl+Alt+L");
  storeShortcut(orphan, "Ctrl+Alt+O");
  run([&](AppContainer& container) {
    const UserDefaults& defaults = container.userDefaults();
    EXPECT_EQ(defaults.stringValue(stored(profile.hotkey)), "Ctrl+Alt+L");
    EXPECT_EQ(defaults.stringValue(stored("quendrix.pushToTalk")), std::nullopt);
    EXPECT_EQ(defaults.stringValue(stored(orphan)), std::nullopt);
  });
}

TEST_F(AppContainerTest, AnUnreadableProfilesFileLeavesEveryStoredShortcutAlone) {
  const std::string other = Profile::hotkeyIdentifier(Uuid::generate());
  storeShortcut(other, "Ctrl+Alt+O");
  fs::create_directories(profilesFile().parent_path());
  std::ofstream(profilesFile()) << "{ not the profiles file";
  run([&](AppContainer& container) {
    EXPECT_EQ(container.userDefaults().stringValue(stored(other)), "Ctrl+Alt+O");
  });
}

// The profiles file could not be read, a change moved it aside, and the
// program started again: the shortcuts of the profiles in the kept file are
// still stored, so putting the file back brings the profiles back whole.
TEST_F(AppContainerTest, ShortcutsOfProfilesInAKeptUnreadableFileSurviveTheNextStarts) {
  const Profile lost = savedProfile();
  storeShortcut(lost.hotkey, "Ctrl+Alt+P");
  storeShortcut(*lost.rephraseHotkey, "Ctrl+Alt+R");
  auto text = readWholeFile(profilesFile());
  ASSERT_TRUE(text);
  // Damaged at the end: the identifiers are still in the file.
  std::ofstream(profilesFile()) << text->substr(0, text->size() - 3);
  run([&](AppContainer& container) { ASSERT_TRUE(container.viewModel().addProfile("Work")); });
  run([&](AppContainer&) {});
  run([&](AppContainer& container) {
    EXPECT_EQ(container.userDefaults().stringValue(stored(lost.hotkey)), "Ctrl+Alt+P");
    EXPECT_EQ(container.userDefaults().stringValue(stored(*lost.rephraseHotkey)), "Ctrl+Alt+R");
  });
}

// The same two starts with a profiles file that could not be read at all
// (no identifier can be found in it): while such a file is kept, no stored
// shortcut is taken for an orphan, so putting the original back restores
// every shortcut of its profiles.
struct UnreadableKind {
  const char* name;
  bool byPermission;  // unreadable by its mode alone
  std::function<void(const fs::path&)> spoil;
};

// Root reads a file of mode 000 all the same: while this lives, the calling
// thread (and the threads it starts) cannot override file permissions.
class WithoutPermissionOverride {
 public:
  WithoutPermissionOverride() { setOverride(false); }
  ~WithoutPermissionOverride() { setOverride(true); }

 private:
  static void setOverride(bool on) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0) return;
    const unsigned mask = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
    data[0].effective = on ? data[0].effective | (mask & data[0].permitted) : data[0].effective & ~mask;
    ::syscall(SYS_capset, &header, data);
  }
};

void PrintTo(const UnreadableKind& kind, std::ostream* out) { *out << kind.name; }

class AppContainerUnreadableTest : public AppContainerTest, public ::testing::WithParamInterface<UnreadableKind> {};

TEST_P(AppContainerUnreadableTest, ShortcutsSurviveUntilTheOriginalIsPutBack) {
  std::optional<WithoutPermissionOverride> unprivileged;
  if (GetParam().byPermission) unprivileged.emplace();
  const Profile lost = savedProfile();
  storeShortcut(lost.hotkey, "Ctrl+Alt+P");
  storeShortcut(*lost.rephraseHotkey, "Ctrl+Alt+R");
  auto original = readWholeFile(profilesFile());
  ASSERT_TRUE(original);
  GetParam().spoil(profilesFile());
  run([&](AppContainer& container) { ASSERT_TRUE(container.viewModel().addProfile("Work")); });
  run([&](AppContainer&) {});
  std::error_code ignored;
  fs::remove(profilesFile(), ignored);
  std::ofstream(profilesFile()) << *original;
  run([&](AppContainer& container) {
    EXPECT_EQ(container.viewModel().activeProfileID(), lost.id);
    EXPECT_EQ(container.userDefaults().stringValue(stored(lost.hotkey)), "Ctrl+Alt+P");
    EXPECT_EQ(container.userDefaults().stringValue(stored(*lost.rephraseHotkey)), "Ctrl+Alt+R");
  });
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, AppContainerUnreadableTest,
    ::testing::Values(
        UnreadableKind{"NoPermission", true, [](const fs::path& file) { fs::permissions(file, fs::perms::none); }},
        UnreadableKind{"Garbage", false, [](const fs::path& file) { std::ofstream(file) << "\x89PNG\r\n garbage"; }},
        UnreadableKind{"Folder", false,
                       [](const fs::path& file) {
                         fs::remove(file);
                         fs::create_directory(file);
                       }},
        UnreadableKind{"Fifo", false,
                       [](const fs::path& file) {
                         fs::remove(file);
                         ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
                       }},
        UnreadableKind{"TooLarge", false,
                       [](const fs::path& file) {
                         std::ofstream(file) << std::string(ProfileStore::kMaxFileBytes + 1, ' ');
                       }}),
    [](const ::testing::TestParamInfo<UnreadableKind>& info) { return std::string(info.param.name); });

// The speech engine's threads are prepared as the program's own: each gets an
// alternate signal stack, so a stack overflow there still leaves a crash record.
TEST_F(AppContainerTest, EngineThreadsGetAnAlternateSignalStack) {
  run([&](AppContainer&) {
    bool hasOne = false;
    std::thread([&] {
      const auto prepared = whisper::prepareThread();
      hasOne = ThreadSignalStack::threadHasOne();
    }).join();
    EXPECT_TRUE(hasOne);
  });
}

// What a save killed between creating its temporary file and renaming it
// leaves behind is removed at the next start; nothing else is.
TEST_F(AppContainerTest, TemporaryFilesOfKilledSavesAreRemovedAtStart) {
  savedProfile();
  storeShortcut("quendrix.pushToTalk", "Ctrl+Alt+L");
  const fs::path data = profilesFile().parent_path();
  const fs::path config = defaultsFile().parent_path();
  const std::vector<fs::path> ours = {config / ".user-defaults.json.Ab12Cd", data / ".profiles.json.zZ9xY0",
                                      data / ".quendrix-debug.log.q1W2e3"};
  const std::vector<fs::path> others = {config / ".user-defaults.json.bak", config / "user-defaults.json.Ab12Cd",
                                        data / ".notes.json.Ab12Cd", data / ".profiles.json.toolong1"};
  for (const auto& file : ours) std::ofstream(file) << "{ half";
  for (const auto& file : others) std::ofstream(file) << "keep";
  run([&](AppContainer&) {
    for (const auto& file : ours) EXPECT_FALSE(fs::exists(file)) << file;
    for (const auto& file : others) EXPECT_TRUE(fs::exists(file)) << file;
  });
}

}  // namespace
}  // namespace quendrix
