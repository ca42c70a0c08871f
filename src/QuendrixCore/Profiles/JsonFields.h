#pragma once
// Reading typed fields out of a JSON object with the faults told apart
// (missing key, null, wrong type), for the records of the profiles file and
// the settings file.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "QuendrixCore/Dictionary/DictionaryEntry.h"
#include "QuendrixCore/Profiles/RecordDecodeError.h"
#include "QuendrixCore/Support/Expected.h"
#include "QuendrixCore/Support/Uuid.h"

namespace quendrix::json_fields {

RecordDecodeError keyNotFound(const std::string& key);
RecordDecodeError valueNotFound(const std::string& key);
RecordDecodeError typeMismatch(const std::string& key, const char* expected);
RecordDecodeError dataCorrupted(const std::string& key, const std::string& why);

// A refused value for an error text: in quotes, cut after 40 bytes (whole
// characters) with "...", so the text stays short however long the value.
std::string quotedExcerpt(std::string_view value);

// The object itself must be an object.
Expected<void, RecordDecodeError> requireObject(const nlohmann::json& json, const std::string& what);

// A required key: missing, null and wrong type each fail.
Expected<std::string, RecordDecodeError> requiredString(const nlohmann::json& object, const std::string& key);
// An optional key: missing or null reads as none; a wrong type fails.
Expected<std::optional<std::string>, RecordDecodeError> optionalString(const nlohmann::json& object,
                                                                       const std::string& key);
// A required UUID string, read in either case.
Expected<Uuid, RecordDecodeError> requiredUuid(const nlohmann::json& object, const std::string& key);

// A dictionary entry, every key required, with a missing key and a null told
// apart from the entry record's other faults.
Expected<DictionaryEntry, RecordDecodeError> dictionaryEntryRecord(const nlohmann::json& json);

}  // namespace quendrix::json_fields
