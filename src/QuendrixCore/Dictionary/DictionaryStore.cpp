#include "QuendrixCore/Dictionary/DictionaryStore.h"

#include <algorithm>
#include <system_error>

#include <nlohmann/json.hpp>

#include "QuendrixCore/Support/AppPaths.h"
#include "QuendrixCore/Support/AtomicFile.h"
#include "QuendrixCore/Support/JsonDocument.h"
#include "QuendrixCore/Support/Unicode.h"

namespace fs = std::filesystem;

namespace quendrix {
namespace {

DictionaryStore::StoreError failure(DictionaryStore::StoreError::Code code, std::string detail) {
  return {code, std::move(detail)};
}

}  // namespace

std::optional<fs::path> DictionaryStore::defaultURL() {
  if (auto folder = dataDirectory()) return *folder / "dictionary.json";
  return std::nullopt;
}

DictionaryStore::DictionaryStore(std::optional<fs::path> url) : url_(url ? std::move(url) : defaultURL()) {}

Expected<void, DictionaryStore::StoreError> DictionaryStore::load() {
  using Code = StoreError::Code;
  std::error_code ec;
  if (!url_ || !fs::exists(*url_, ec)) {
    entries_.clear();
    return {};
  }
  auto bytes = readWholeFile(*url_);
  if (!bytes) return unexpected(failure(Code::readFailed, bytes.error()));
  const auto parsed = parseJsonDocument(*bytes);
  if (!parsed) return unexpected(failure(Code::readFailed, "the file is not valid JSON: " + parsed.error()));
  const nlohmann::json& document = *parsed;
  if (!document.is_array()) return unexpected(failure(Code::readFailed, "the file does not hold a list of entries"));
  std::vector<DictionaryEntry> decoded;
  decoded.reserve(document.size());
  for (const auto& item : document) {
    auto entry = dictionaryEntryFromJson(item);
    if (!entry) return unexpected(failure(Code::readFailed, entry.error()));
    decoded.push_back(std::move(*entry));
  }
  entries_ = std::move(decoded);
  return {};
}

Expected<void, DictionaryStore::StoreError> DictionaryStore::save() const {
  using Code = StoreError::Code;
  if (!url_) return unexpected(failure(Code::writeFailed, "no data folder"));
  nlohmann::json list = nlohmann::json::array();
  for (const auto& entry : entries_) list.push_back(toJson(entry));
  auto written = writeJsonAtomically(*url_, list);
  if (!written) return unexpected(failure(Code::writeFailed, written.error()));
  return {};
}

Expected<void, DictionaryStore::StoreError> DictionaryStore::add(DictionaryEntry entry) {
  const std::string wanted = text::lowercased(entry.pattern);
  const bool taken = std::any_of(entries_.begin(), entries_.end(),
                                 [&](const DictionaryEntry& e) { return text::lowercased(e.pattern) == wanted; });
  if (taken) return unexpected(failure(StoreError::Code::duplicatePattern, entry.pattern));
  entries_.push_back(std::move(entry));
  return {};
}

void DictionaryStore::replaceAll(std::vector<DictionaryEntry> entries) { entries_ = std::move(entries); }

void DictionaryStore::remove(const Uuid& id) {
  std::erase_if(entries_, [&](const DictionaryEntry& e) { return e.id == id; });
}

void DictionaryStore::update(const DictionaryEntry& entry) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const DictionaryEntry& e) { return e.id == entry.id; });
  if (it != entries_.end()) *it = entry;
}

DictionaryReplacer DictionaryStore::makeReplacer() const { return DictionaryReplacer(entries_); }

}  // namespace quendrix
