#include "QuendrixCore/UserDefaults/UserDefaults.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include <nlohmann/json.hpp>

#include "QuendrixCore/Support/AppPaths.h"
#include "QuendrixCore/Support/AtomicFile.h"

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
  if (!bytes) {
    loadError_ = bytes.error();
  } else {
    auto json = nlohmann::json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
    if (!json.is_object()) {
      loadError_ = "the file does not hold a JSON object";
    } else {
      // Values of other types are left out rather than failing the whole file.
      for (const auto& [key, value] : json.items()) {
        if (value.is_boolean()) values_[key] = value.get<bool>();
        if (value.is_string()) values_[key] = value.get<std::string>();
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

Expected<void, std::string> UserDefaults::set(const std::string& key, Value value) {
  auto next = values_;
  next[key] = std::move(value);
  return persist(std::move(next));
}

Expected<void, std::string> UserDefaults::remove(const std::string& key) {
  if (!values_.count(key)) return {};
  auto next = values_;
  next.erase(key);
  return persist(std::move(next));
}

Expected<void, std::string> UserDefaults::persist(std::map<std::string, Value> next) {
  if (!file_.empty()) {
    if (moveAsideBeforeWrite_) {
      fs::path aside = file_;
      aside += ".unreadable";
      if (::rename(file_.c_str(), aside.c_str()) != 0 && errno != ENOENT) {
        return unexpected(std::string("move the unreadable file aside: ") + std::strerror(errno));
      }
      moveAsideBeforeWrite_ = false;
    }
    nlohmann::json json = nlohmann::json::object();
    for (const auto& [key, value] : next) {
      std::visit([&](const auto& v) { json[key] = v; }, value);
    }
    if (auto written = writeJsonAtomically(file_, json, 0600); !written) return unexpected(written.error());
  }
  values_ = std::move(next);
  return {};
}

}  // namespace quendrix
