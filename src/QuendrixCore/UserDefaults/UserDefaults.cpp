#include "QuendrixCore/UserDefaults/UserDefaults.h"

#include <system_error>

#include "QuendrixCore/Support/AppPaths.h"
#include "QuendrixCore/Support/AtomicFile.h"
#include "QuendrixCore/Support/JsonDocument.h"

namespace fs = std::filesystem;

namespace quendrix {
namespace {

constexpr std::size_t kMaxFileBytes = 1u << 20;

}  // namespace

UserDefaults::UserDefaults(std::optional<fs::path> file) : file_(file ? std::move(*file) : defaultFile()) {
  if (file_.empty()) return;
  std::error_code ec;
  auto status = fs::status(file_, ec);
  if (status.type() == fs::file_type::not_found) return;
  auto bytes = readWholeFile(file_, kMaxFileBytes);
  auto json = bytes ? parseJsonDocument(*bytes) : unexpected(bytes.error());
  if (!json) {
    loadError_ = json.error();
  } else if (!json->is_object()) {
    loadError_ = "the file does not hold a JSON object";
  } else {
    for (auto it = json->begin(); it != json->end(); ++it) {
      if (it->is_boolean()) {
        values_[it.key()] = it->get<bool>();
      } else if (it->is_string()) {
        values_[it.key()] = it->get<std::string>();
      } else {
        others_[it.key()] = std::move(*it);
      }
    }
  }
  moveAsideBeforeWrite_ = loadError_.has_value();
}

fs::path UserDefaults::defaultFile() {
  auto folder = configDirectory();
  return folder ? *folder / "user-defaults.json" : fs::path();
}

bool UserDefaults::boolValue(const std::string& key) const {
  auto it = values_.find(key);
  return it != values_.end() && std::holds_alternative<bool>(it->second) && std::get<bool>(it->second);
}

std::optional<std::string> UserDefaults::stringValue(const std::string& key) const {
  auto it = values_.find(key);
  if (it == values_.end() || !std::holds_alternative<std::string>(it->second)) return std::nullopt;
  return std::get<std::string>(it->second);
}

std::vector<std::string> UserDefaults::keys() const {
  std::vector<std::string> all;
  for (const auto& entry : values_) all.push_back(entry.first);
  for (const auto& entry : others_) all.push_back(entry.first);
  return all;
}

Expected<void, std::string> UserDefaults::set(const std::string& key, Value value) {
  auto next = values_;
  auto nextOthers = others_;
  next[key] = std::move(value);
  nextOthers.erase(key);
  return persist(std::move(next), std::move(nextOthers));
}

Expected<void, std::string> UserDefaults::remove(const std::string& key) {
  if (!contains(key)) return {};
  auto next = values_;
  auto nextOthers = others_;
  next.erase(key);
  nextOthers.erase(key);
  return persist(std::move(next), std::move(nextOthers));
}

Expected<void, std::string> UserDefaults::persist(std::map<std::string, Value> next,
                                                  std::map<std::string, nlohmann::json> nextOthers) {
  if (!file_.empty()) {
    if (moveAsideBeforeWrite_) {
      auto moved = moveUnreadableFileAside(file_);
      if (!moved) return unexpected(moved.error());
      if (*moved) movedAsideFile_ = **moved;
      moveAsideBeforeWrite_ = false;
    }
    nlohmann::json json(nextOthers);
    for (const auto& [key, value] : next) {
      std::visit([&](const auto& v) { json[key] = v; }, value);
    }
    if (auto written = writeJsonAtomically(file_, json, 0600); !written) return unexpected(written.error());
  }
  values_ = std::move(next);
  others_ = std::move(nextOthers);
  return {};
}

}  // namespace quendrix
