#pragma once
// The older single, global dictionary file ("dictionary.json" in the data
// folder, a JSON array of entries). The application only reads it, once at
// start, to carry its entries over into the "Default" profile.
//
// Main thread only. Reads and writes its small file synchronously.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "QuendrixCore/Dictionary/DictionaryEntry.h"
#include "QuendrixCore/Dictionary/DictionaryReplacer.h"
#include "QuendrixCore/Support/Expected.h"

namespace quendrix {

class DictionaryStore {
 public:
  struct StoreError {
    enum class Code {
      duplicatePattern,  // `detail` is the rejected pattern as written
      readFailed,        // `detail` is the system's or the decoder's description
      writeFailed,       // likewise
    };
    Code code = Code::readFailed;
    std::string detail;

    friend bool operator==(const StoreError&, const StoreError&) = default;
  };

  // <data folder>/dictionary.json; none when there is no data folder at all.
  static std::optional<std::filesystem::path> defaultURL();

  // No URL selects defaultURL(). Reads nothing.
  explicit DictionaryStore(std::optional<std::filesystem::path> url = std::nullopt);

  const std::optional<std::filesystem::path>& url() const { return url_; }
  const std::vector<DictionaryEntry>& entries() const { return entries_; }

  // A missing file (or no file location at all) gives an empty list. A file
  // that cannot be read or decoded, or any entry in it that lacks a key or
  // has a wrong type, fails as a whole with readFailed and keeps the list.
  Expected<void, StoreError> load();
  // Writes the list atomically, pretty-printed with sorted keys, creating the
  // folder when needed. Fails with writeFailed.
  Expected<void, StoreError> save() const;

  // Appends, unless a stored pattern equals the new one after lower-casing
  // both (duplicatePattern). Saves nothing, like the operations below.
  Expected<void, StoreError> add(DictionaryEntry entry);
  void replaceAll(std::vector<DictionaryEntry> entries);
  // Removes every entry with that identifier.
  void remove(const Uuid& id);
  // Replaces the first entry with the same identifier; nothing when none.
  void update(const DictionaryEntry& entry);
  DictionaryReplacer makeReplacer() const;

 private:
  std::optional<std::filesystem::path> url_;
  std::vector<DictionaryEntry> entries_;
};

}  // namespace quendrix
