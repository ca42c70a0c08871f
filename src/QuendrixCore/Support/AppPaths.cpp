#include "QuendrixCore/Support/AppPaths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include "QuendrixCore/Support/AppIdentity.h"

namespace fs = std::filesystem;

namespace quendrix {
namespace {

std::optional<fs::path> absoluteEnv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return fs::path(value);
}

std::optional<fs::path> xdgFolder(const char* variable, const char* homeRelative) {
  if (auto base = absoluteEnv(variable)) return *base / kProductName;
  if (auto home = homeDirectory()) return *home / homeRelative / kProductName;
  if (auto runtime = absoluteEnv("XDG_RUNTIME_DIR")) return *runtime / kProductName;
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> homeDirectory() {
  if (auto home = absoluteEnv("HOME")) return home;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* result = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result != nullptr &&
      result->pw_dir != nullptr && result->pw_dir[0] == '/') {
    return fs::path(result->pw_dir);
  }
  return std::nullopt;
}

std::optional<fs::path> dataDirectory() { return xdgFolder("XDG_DATA_HOME", ".local/share"); }

std::optional<fs::path> configDirectory() { return xdgFolder("XDG_CONFIG_HOME", ".config"); }

bool createPrivateDirectories(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return true;
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (!createPrivateDirectories(dir.parent_path())) return false;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  return fs::is_directory(dir, ec);
}

}  // namespace quendrix
