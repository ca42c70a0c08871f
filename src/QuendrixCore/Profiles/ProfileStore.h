#pragma once
// The ordered list of profiles, the active profile, and the profiles file.
// Operations change memory only; the caller saves after each change.
//
// Main thread only. File reads and writes are synchronous (the file is small).

#include <cstddef>
#include <filesystem>
#include <set>
#include <optional>
#include <string>
#include <vector>

#include "QuendrixCore/Dictionary/DictionaryEntry.h"
#include "QuendrixCore/Profiles/Profile.h"
#include "QuendrixCore/Support/Expected.h"
#include "QuendrixCore/Support/Uuid.h"

namespace quendrix {

class ProfileStore {
 public:
  // Carries no user text: the panels turn it into their own messages.
  struct StoreError {
    enum class Code {
      duplicateName,               // text: the name as handed to the check
      duplicateHotkey,             // text: the shortcut name that clashed
      profileNotFound,             // profileID: the identifier looked up
      duplicateDictionaryPattern,  // text: the refused entry's pattern
      readFailed,                  // text: the system's or the decoder's description
      writeFailed,                 // text: the system's description
      cannotDeleteDefault,
    };
    Code code = Code::readFailed;
    std::string text;
    Uuid profileID;

    static StoreError duplicateName(std::string name) { return {Code::duplicateName, std::move(name), {}}; }
    static StoreError duplicateHotkey(std::string id) { return {Code::duplicateHotkey, std::move(id), {}}; }
    static StoreError profileNotFound(Uuid id) { return {Code::profileNotFound, {}, id}; }
    static StoreError duplicateDictionaryPattern(std::string p) {
      return {Code::duplicateDictionaryPattern, std::move(p), {}};
    }
    static StoreError readFailed(std::string d) { return {Code::readFailed, std::move(d), {}}; }
    static StoreError writeFailed(std::string d) { return {Code::writeFailed, std::move(d), {}}; }
    static StoreError cannotDeleteDefault() { return {Code::cannotDeleteDefault, {}, {}}; }

    friend bool operator==(const StoreError&, const StoreError&) = default;
  };

  // Larger profiles files are unreadable: even hundreds of profiles take a
  // few hundred kilobytes. The same cap as a settings import.
  static constexpr std::size_t kMaxFileBytes = 4u << 20;

  // `url` defaults to defaultURL(). Starts with one fresh "Default" profile,
  // active; the file is not read.
  explicit ProfileStore(std::optional<std::filesystem::path> url = std::nullopt);
  ProfileStore(const ProfileStore&) = delete;
  ProfileStore& operator=(const ProfileStore&) = delete;

  // profiles.json in the data folder; empty when the system offers no folder
  // for our data at all (saving then fails with writeFailed).
  static std::filesystem::path defaultURL();
  // Fresh identifier, "Default", derived shortcut names, model "tiny", live
  // streaming, appending at the cursor.
  static Profile makeDefaultProfile();

  // Every profile identifier written in the copies of `url` that were moved
  // aside as unreadable ("<name>.unreadable-*" beside it), found in their
  // raw text: they could not be read as a whole, but the user may put one
  // back, and what belongs to its profiles must not be thrown away meanwhile.
  // None when a kept copy cannot be read or holds no identifier at all (a
  // folder, a pipe, a file too large, garbage), or the folder cannot be
  // listed: whose profiles it held cannot be told, so while it is kept
  // nothing may be taken for theirs.
  static std::optional<std::set<Uuid>> identifiersInKeptFiles(const std::filesystem::path& url);

  const std::filesystem::path& url() const { return url_; }
  const std::vector<Profile>& profiles() const { return profiles_; }
  const Uuid& activeProfileID() const { return activeProfileID_; }
  // The active profile, else the first one (the list is never empty).
  const Profile& activeProfile() const;

  // A missing file is no error and changes nothing. A file that cannot be read
  // or decoded (also one that is not a regular file, is over kMaxFileBytes or
  // is not exactly one JSON document) fails with readFailed and changes nothing in memory; the file
  // is then never overwritten: the next save() first moves it aside under a
  // dated name (movedAsideFile()), so the user's data can be recovered.
  Expected<void, StoreError> load();
  // Writes the file atomically, creating its folder when missing; when the
  // file is a symbolic link, the file it points to is written. On failure
  // (writeFailed), the file on disk is untouched and the list and active
  // profile go back to what was last loaded or saved, so memory never claims
  // a change that the file does not hold.
  Expected<void, StoreError> save();

  // True from a load() that found an unreadable file until a save() moved it aside.
  bool hasUnreadableFile() const { return unreadableFile_; }
  // The last load() failed. The profiles in memory are then not the user's, so
  // nothing may be cleaned up on their basis (the stored shortcuts of the
  // user's real profiles above all), even after the file was moved aside.
  bool lastLoadFailed() const { return lastLoadFailed_; }
  // Why the last load() failed; none when it did not.
  const std::optional<std::string>& loadError() const { return loadError_; }
  // Where the unreadable file was moved, once a save() did it.
  const std::optional<std::filesystem::path>& movedAsideFile() const { return movedAsideFile_; }

  // The operations below fail before changing anything.
  Expected<void, StoreError> add(Profile profile);
  Expected<void, StoreError> rename(const Uuid& id, std::string_view newName);
  Expected<void, StoreError> update(Profile profile);
  // Refuses the profile named exactly "Default". Removing the last profile
  // leaves one fresh "Default" profile, active.
  Expected<void, StoreError> remove(const Uuid& id);
  static bool isDefaultProfile(const Profile& profile);
  Expected<void, StoreError> setActive(const Uuid& id);
  // Takes the list as it is (no checks). An empty list becomes one fresh
  // "Default" profile; the active profile is `activeID` when listed, else the first.
  void replaceAll(std::vector<Profile> profiles, std::optional<Uuid> activeID);

  Expected<void, StoreError> addDictionaryEntry(const Uuid& profileID, DictionaryEntry entry);
  Expected<void, StoreError> removeDictionaryEntry(const Uuid& profileID, const Uuid& entryID);
  Expected<void, StoreError> setDictionary(const Uuid& profileID, std::vector<DictionaryEntry> entries);
  // Copies the legacy global dictionary into the profile named exactly
  // "Default" when that profile's dictionary is empty. Returns whether it did.
  bool migrateLegacyDictionary(const std::vector<DictionaryEntry>& legacy);

 private:
  Profile* find(const Uuid& id);
  Expected<void, StoreError> ensureNameAvailable(std::string_view name, const Uuid& excludingID) const;
  Expected<void, StoreError> ensureHotkeyAvailable(const std::string& hotkey, const Uuid& excludingID) const;
  Expected<void, StoreError> moveUnreadableFileAside();
  void rememberPersisted();

  std::filesystem::path url_;
  std::vector<Profile> profiles_;
  Uuid activeProfileID_;
  // What the file holds (or, before any load or save, the starting list).
  std::vector<Profile> persistedProfiles_;
  Uuid persistedActiveProfileID_;
  bool unreadableFile_ = false;
  bool lastLoadFailed_ = false;
  std::optional<std::string> loadError_;
  std::optional<std::filesystem::path> movedAsideFile_;
};

}  // namespace quendrix
