#include "QuendrixCore/Support/AppPaths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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

// A folder we may keep private files in: ours, private, and not a link.
std::optional<std::string> refusalOf(const fs::path& folder) {
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) return folder.string() + ": " + std::strerror(errno);
  if (!S_ISDIR(info.st_mode)) return folder.string() + " is not a folder";
  if (info.st_uid != ::geteuid()) return folder.string() + " belongs to another user";
  if ((info.st_mode & 077) != 0) return folder.string() + " is open to other users";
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

Expected<fs::path, std::string> privateRuntimeFolder() {
  std::string refused;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime == '/') {
    const auto refusal = refusalOf(runtime);
    if (!refusal) return fs::path(runtime);
    refused = *refusal + "; ";
  }
  // The folder Qt programs use in its place.
  const char* tmp = std::getenv("TMPDIR");
  const fs::path base = tmp != nullptr && *tmp == '/' ? fs::path(tmp) : fs::path("/tmp");
  const passwd* user = ::getpwuid(::geteuid());
  const fs::path fallback =
      base / ("runtime-" + (user != nullptr ? std::string(user->pw_name) : std::to_string(::geteuid())));
  if (::mkdir(fallback.c_str(), 0700) != 0 && errno != EEXIST) {
    return unexpected(refused + fallback.string() + ": " + std::strerror(errno));
  }
  if (const auto refusal = refusalOf(fallback)) return unexpected(refused + *refusal);
  return fallback;
}

}  // namespace quendrix
