#include "QuendrixCore/Profiles/JsonFields.h"

namespace quendrix::json_fields {

RecordDecodeError keyNotFound(const std::string& key) {
  return {RecordDecodeError::Kind::keyNotFound, key, key + ": required key is missing"};
}

RecordDecodeError valueNotFound(const std::string& key) {
  return {RecordDecodeError::Kind::valueNotFound, key, key + ": expected a value but found null"};
}

RecordDecodeError typeMismatch(const std::string& key, const char* expected) {
  return {RecordDecodeError::Kind::typeMismatch, key, key + ": expected " + expected};
}

RecordDecodeError dataCorrupted(const std::string& key, const std::string& why) {
  return {RecordDecodeError::Kind::dataCorrupted, key, key + ": " + why};
}

Expected<void, RecordDecodeError> requireObject(const nlohmann::json& json, const std::string& what) {
  if (json.is_null()) return unexpected(RecordDecodeError{RecordDecodeError::Kind::valueNotFound, what,
                                                          what + ": expected an object but found null"});
  if (!json.is_object()) {
    return unexpected(RecordDecodeError{RecordDecodeError::Kind::typeMismatch, what, what + ": expected an object"});
  }
  return {};
}

Expected<std::string, RecordDecodeError> requiredString(const nlohmann::json& object, const std::string& key) {
  auto it = object.find(key);
  if (it == object.end()) return unexpected(keyNotFound(key));
  if (it->is_null()) return unexpected(valueNotFound(key));
  if (!it->is_string()) return unexpected(typeMismatch(key, "a string"));
  return it->get<std::string>();
}

Expected<std::optional<std::string>, RecordDecodeError> optionalString(const nlohmann::json& object,
                                                                       const std::string& key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return unexpected(typeMismatch(key, "a string"));
  return std::optional<std::string>(it->get<std::string>());
}

std::string quotedExcerpt(std::string_view value) {
  constexpr std::size_t kMaxBytes = 40;
  if (value.size() <= kMaxBytes) return "\"" + std::string(value) + "\"";
  std::size_t cut = kMaxBytes;
  while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80) --cut;  // whole characters only
  return "\"" + std::string(value.substr(0, cut)) + "...\"";
}

Expected<Uuid, RecordDecodeError> requiredUuid(const nlohmann::json& object, const std::string& key) {
  auto text = requiredString(object, key);
  if (!text) return unexpected(text.error());
  auto id = Uuid::parse(*text);
  if (!id) return unexpected(dataCorrupted(key, "not a UUID: " + quotedExcerpt(*text)));
  return *id;
}

Expected<DictionaryEntry, RecordDecodeError> dictionaryEntryRecord(const nlohmann::json& json) {
  if (auto object = requireObject(json, "entry"); !object) return unexpected(object.error());
  for (const char* key : {"id", "pattern", "replacement", "matchCaseSensitive", "preserveLeadingCase"}) {
    auto it = json.find(key);
    if (it == json.end()) return unexpected(keyNotFound(key));
    if (it->is_null()) return unexpected(valueNotFound(key));
  }
  auto entry = dictionaryEntryFromJson(json);
  if (!entry) return unexpected(RecordDecodeError{RecordDecodeError::Kind::dataCorrupted, "", entry.error()});
  return *entry;
}

}  // namespace quendrix::json_fields
