#include "QuendrixCore/Support/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "QuendrixCore/Support/AppPaths.h"

namespace quendrix {
namespace {

std::string systemError(const char* step, int error) { return std::string(step) + ": " + std::strerror(error); }

// The file a chain of symbolic links at `path` ends in (which need not exist
// yet); `path` itself when it is no link.
Expected<std::filesystem::path, std::string> followLinks(std::filesystem::path path) {
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec))) return path;
    auto target = std::filesystem::read_symlink(path, ec);
    if (ec) return unexpected(systemError("read the link", ec.value()));
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
  return unexpected(systemError("follow the link", ELOOP));
}

std::string timestampForFileName() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &utc);
  return text;
}

}  // namespace

Expected<void, std::string> writeFileAtomically(const std::filesystem::path& linkOrFile, std::string_view bytes,
                                                mode_t mode) {
  auto followed = followLinks(linkOrFile);
  if (!followed) return unexpected(followed.error());
  const std::filesystem::path& path = *followed;
  std::string temp = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return unexpected(systemError("create temporary file", errno));
  auto fail = [&](const char* step) {
    int error = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    return unexpected(systemError(step, error));
  };
  if (::fchmod(fd, mode) != 0) return fail("set permissions");
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t written = ::write(fd, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
  if (::fsync(fd) != 0) return fail("flush");
  if (::close(fd) != 0) {
    int error = errno;
    ::unlink(temp.c_str());
    return unexpected(systemError("close", error));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int error = errno;
    ::unlink(temp.c_str());
    return unexpected(systemError("rename", error));
  }
  // Make the rename itself durable.
  int dirFd = ::open(path.parent_path().empty() ? "." : path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  return {};
}

std::string toPrettyJson(const nlohmann::json& value) {
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

Expected<void, std::string> writeJsonAtomically(const std::filesystem::path& path, const nlohmann::json& value,
                                                mode_t mode) {
  if (path.has_parent_path() && !createPrivateDirectories(path.parent_path())) {
    return unexpected(systemError("create folder", errno ? errno : ENOTDIR));
  }
  return writeFileAtomically(path, toPrettyJson(value), mode);
}

Expected<std::string, std::string> readWholeFile(const std::filesystem::path& path, std::size_t maxBytes) {
  // O_NONBLOCK: opening a named pipe with no writer must not wait for one.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return unexpected(systemError("open", errno));
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return unexpected(std::string("open: not a regular file"));
  }
  std::string content;
  char buffer[65536];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      ::close(fd);
      return unexpected(systemError("read", error));
    }
    if (got == 0) break;
    if (content.size() + static_cast<std::size_t>(got) > maxBytes) {
      ::close(fd);
      return unexpected(systemError("read", EFBIG));
    }
    content.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return content;
}

void removeStaleTemporaryFiles(const std::filesystem::path& linkOrFile) {
  auto followed = followLinks(linkOrFile);
  if (!followed) return;
  const std::string prefix = "." + followed->filename().string() + ".";
  // mkostemp's six characters.
  auto isTemplateCharacter = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  std::error_code error;
  const auto folder = followed->parent_path().empty() ? std::filesystem::path(".") : followed->parent_path();
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) continue;
    if (!std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(), isTemplateCharacter)) {
      continue;
    }
    std::error_code ignored;
    if (it->symlink_status(ignored).type() != std::filesystem::file_type::regular) continue;
    std::filesystem::remove(it->path(), ignored);
  }
}

Expected<std::optional<std::filesystem::path>, std::string> moveUnreadableFileAside(
    const std::filesystem::path& path) {
  const std::string stem = path.string() + ".unreadable-" + timestampForFileName();
  std::string target = stem;
  for (int attempt = 2;; ++attempt) {
    // RENAME_NOREPLACE: a copy moved aside earlier is never replaced, even by
    // a race with another instance.
    int moved = ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
    if (moved != 0 && errno == EINVAL) {
      // A file system without the flag: check, then rename.
      std::error_code ec;
      if (std::filesystem::exists(std::filesystem::symlink_status(target, ec))) {
        errno = EEXIST;
      } else {
        moved = ::rename(path.c_str(), target.c_str());
      }
    }
    if (moved == 0) return std::optional<std::filesystem::path>(target);
    if (errno == ENOENT) return std::optional<std::filesystem::path>();
    if (errno != EEXIST || attempt > 1000) return unexpected(systemError("move the unreadable file aside", errno));
    target = stem + "-" + std::to_string(attempt);
  }
}

}  // namespace quendrix
