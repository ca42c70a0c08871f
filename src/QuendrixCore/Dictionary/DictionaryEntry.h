#pragma once
// One replacement rule of a dictionary, stored inside profiles and the
// settings file.

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "QuendrixCore/Support/Expected.h"
#include "QuendrixCore/Support/Uuid.h"

namespace quendrix {

struct DictionaryEntry {
  Uuid id;
  std::string pattern;
  std::string replacement;
  bool matchCaseSensitive = false;
  bool preserveLeadingCase = false;

  friend bool operator==(const DictionaryEntry&, const DictionaryEntry&) = default;
};

// {"id", "pattern", "replacement", "matchCaseSensitive", "preserveLeadingCase"};
// the identifier in upper case.
nlohmann::json toJson(const DictionaryEntry& entry);
// Every key is required; a missing key, a null or a wrong type fails with a
// description naming the key. Other keys are ignored.
Expected<DictionaryEntry, std::string> dictionaryEntryFromJson(const nlohmann::json& json);

}  // namespace quendrix
