#include "QuendrixCore/Dictionary/DictionaryEntry.h"

#include <nlohmann/json.hpp>

namespace quendrix {

nlohmann::json toJson(const DictionaryEntry& entry) {
  return nlohmann::json{{"id", entry.id.string()},
                        {"pattern", entry.pattern},
                        {"replacement", entry.replacement},
                        {"matchCaseSensitive", entry.matchCaseSensitive},
                        {"preserveLeadingCase", entry.preserveLeadingCase}};
}

Expected<DictionaryEntry, std::string> dictionaryEntryFromJson(const nlohmann::json& json) {
  if (!json.is_object()) return unexpected(std::string("dictionary entry is not an object"));
  auto field = [&](const char* key, bool (nlohmann::json::*isType)() const noexcept) -> const nlohmann::json* {
    auto it = json.find(key);
    if (it == json.end() || !((*it).*isType)()) return nullptr;
    return &*it;
  };
  const auto* id = field("id", &nlohmann::json::is_string);
  if (!id) return unexpected(std::string("dictionary entry: \"id\" is missing or not a string"));
  auto uuid = Uuid::parse(id->get_ref<const std::string&>());
  if (!uuid) return unexpected(std::string("dictionary entry: \"id\" is not a UUID"));
  const auto* pattern = field("pattern", &nlohmann::json::is_string);
  if (!pattern) return unexpected(std::string("dictionary entry: \"pattern\" is missing or not a string"));
  const auto* replacement = field("replacement", &nlohmann::json::is_string);
  if (!replacement) return unexpected(std::string("dictionary entry: \"replacement\" is missing or not a string"));
  const auto* caseSensitive = field("matchCaseSensitive", &nlohmann::json::is_boolean);
  if (!caseSensitive) return unexpected(std::string("dictionary entry: \"matchCaseSensitive\" is missing or not a boolean"));
  const auto* leading = field("preserveLeadingCase", &nlohmann::json::is_boolean);
  if (!leading) return unexpected(std::string("dictionary entry: \"preserveLeadingCase\" is missing or not a boolean"));
  return DictionaryEntry{*uuid, pattern->get<std::string>(), replacement->get<std::string>(), caseSensitive->get<bool>(),
                         leading->get<bool>()};
}

}  // namespace quendrix
