#pragma once
// The user's small preferences (the stored global shortcuts, the diagnostics
// switch): a flat map from key to a boolean or a string, kept in one JSON
// file in the configuration folder and rewritten atomically on every change.
// Keys whose values are of another type (written by another version) are
// kept as they are and written back unchanged.
//
// Main thread only. Reads and writes are synchronous; the file is tiny.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "QuendrixCore/Support/Expected.h"

namespace quendrix {

class UserDefaults {
 public:
  using Value = std::variant<bool, std::string>;

  // `file` defaults to defaultFile(). Reads the file now: a missing file is an
  // empty store; an unreadable one (not a regular file, over 1 MiB, or not
  // exactly one JSON object) also starts empty, and loadError() says why.
  // Such a file is moved aside under a dated name before the first write
  // (moveUnreadableFileAside()).
  explicit UserDefaults(std::optional<std::filesystem::path> file = std::nullopt);
  UserDefaults(const UserDefaults&) = delete;
  UserDefaults& operator=(const UserDefaults&) = delete;

  // $XDG_CONFIG_HOME/Quendrix/user-defaults.json; empty when there is no
  // configuration folder at all (the store then lives in memory only).
  static std::filesystem::path defaultFile();

  const std::filesystem::path& file() const { return file_; }
  const std::optional<std::string>& loadError() const { return loadError_; }
  // Where the unreadable file was moved, once a write did it.
  const std::optional<std::filesystem::path>& movedAsideFile() const { return movedAsideFile_; }

  // Every key that holds a boolean or a string, with its value.
  const std::map<std::string, Value>& dictionaryRepresentation() const { return values_; }
  // Every key, whatever its value.
  std::vector<std::string> keys() const;
  bool contains(const std::string& key) const { return values_.count(key) || others_.count(key); }

  // A key that is absent or holds a string reads false.
  bool boolValue(const std::string& key) const;
  // A key that is absent or holds a boolean reads none.
  std::optional<std::string> stringValue(const std::string& key) const;

  // Each change is written at once. On a write failure the change is undone
  // in memory and the system's description is returned. Both replace or
  // remove a value of any type.
  Expected<void, std::string> set(const std::string& key, Value value);
  Expected<void, std::string> remove(const std::string& key);

 private:
  Expected<void, std::string> persist(std::map<std::string, Value> next,
                                      std::map<std::string, nlohmann::json> nextOthers);

  std::filesystem::path file_;
  std::map<std::string, Value> values_;
  std::map<std::string, nlohmann::json> others_;  // values of other types, as read
  std::optional<std::string> loadError_;
  bool moveAsideBeforeWrite_ = false;
  std::optional<std::filesystem::path> movedAsideFile_;
};

}  // namespace quendrix
