#include "QuendrixCore/Support/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "QuendrixCore/Support/AppPaths.h"

namespace quendrix {
namespace {

std::string systemError(const char* step, int error) { return std::string(step) + ": " + std::strerror(error); }

}  // namespace

Expected<void, std::string> writeFileAtomically(const std::filesystem::path& path, std::string_view bytes,
                                                mode_t mode) {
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
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return unexpected(systemError("open", errno));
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

}  // namespace quendrix
