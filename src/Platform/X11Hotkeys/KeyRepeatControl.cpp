#include "Platform/X11Hotkeys/KeyRepeatControl.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Platform/X11Common/KeyRepeat.h"
#include "Platform/X11Common/X11ErrorTrap.h"
#include "QuendrixCore/Support/AppPaths.h"
#include "QuendrixCore/Support/SystemLog.h"

// Xlib last: it defines Status, Bool, None.
#include <X11/Xlib.h>

namespace quendrix {
namespace {

constexpr char kFirstLine[] = "quendrix-key-repeat 1";
// One line per key at most: far below this.
constexpr std::size_t kMaxRecordBytes = 4096;

using ErrorTrap = x11::ScopedErrorTrap;

// The record's folder, made when missing: ours and not a link. Its parent is
// the private runtime folder, so only the user's own programs reach it.
bool ourFolder(const std::filesystem::path& folder, bool create) {
  if (create && ::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat info {};
  return ::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid();
}

// The record's text when it is one: a regular file of ours, not a link, no
// larger than a record. Never waits (a named pipe is refused, not opened for
// good).
std::optional<std::string> readRecord(const std::filesystem::path& file) {
  if (!ourFolder(file.parent_path(), false)) return std::nullopt;
  const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  std::string text;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() &&
      static_cast<std::size_t>(info.st_size) <= kMaxRecordBytes) {
    char buffer[kMaxRecordBytes + 1];
    ssize_t got;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0 && text.size() <= kMaxRecordBytes) {
      text.append(buffer, static_cast<std::size_t>(got));
    }
  }
  ::close(fd);
  if (text.empty() || text.size() > kMaxRecordBytes) return std::nullopt;
  return text;
}

// The keys a record names; none when its first line is not a record's.
std::vector<KeyCode> keysOf(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  std::vector<KeyCode> keys;
  if (!std::getline(in, line) || line != kFirstLine) return keys;
  while (std::getline(in, line)) {
    unsigned value = 0;
    char rest = 0;
    if (std::sscanf(line.c_str(), "key %u%c", &value, &rest) == 1 && value > 0 && value < 256) {
      keys.push_back(static_cast<KeyCode>(value));
    }
  }
  return keys;
}

}  // namespace

std::filesystem::path KeyRepeatControl::stateFileFor(Display* display) {
  const auto runtime = privateRuntimeFolder();
  if (!runtime) return {};
  std::string name = DisplayString(display);
  std::replace(name.begin(), name.end(), '/', '_');
  return *runtime / "Quendrix" / ("key-repeat-" + name);
}

KeyRepeatControl::KeyRepeatControl(Display* display, std::filesystem::path stateFile)
    : display_(display), stateFile_(std::move(stateFile)) {}

void KeyRepeatControl::keepFromRepeating(const std::set<Keycode>& keys) {
  if (keys == switchedOff_) return;
  ErrorTrap trap(display_);
  std::set<KeyCode> switchOff;
  for (KeyCode keycode : keys) {
    if (!switchedOff_.count(keycode) && x11::keyAutoRepeats(display_, keycode)) switchOff.insert(keycode);
  }
  std::vector<KeyCode> switchOn;
  for (KeyCode keycode : switchedOff_) {
    if (!keys.count(keycode)) switchOn.push_back(keycode);
  }
  if (switchOff.empty() && switchOn.empty()) return;
  // Written before the change, so a crash right after it is covered.
  switchedOff_.insert(switchOff.begin(), switchOff.end());
  save();
  for (KeyCode keycode : switchOff) x11::setKeyAutoRepeat(display_, keycode, false);
  for (KeyCode keycode : switchOn) {
    x11::setKeyAutoRepeat(display_, keycode, true);
    switchedOff_.erase(keycode);
  }
  save();
}

// Line one is kFirstLine, then "key <keycode>" for each key.
void KeyRepeatControl::save() {
  if (stateFile_.empty()) return;
  if (switchedOff_.empty()) {
    ::unlink(stateFile_.c_str());
    return;
  }
  if (!ourFolder(stateFile_.parent_path(), true)) return;
  std::string text = std::string(kFirstLine) + "\n";
  for (KeyCode keycode : switchedOff_) text += "key " + std::to_string(keycode) + "\n";
  // A new file of our own: whatever is at the temporary name (left by a
  // killed run, or planted) is removed, never opened.
  const std::string temporary = stateFile_.string() + ".new";
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(temporary.c_str(), flags, 0600);
  if (fd < 0 && errno == EEXIST && ::unlink(temporary.c_str()) == 0) fd = ::open(temporary.c_str(), flags, 0600);
  if (fd < 0) return;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  // The rename replaces whatever is at the record's name, a link included.
  if (!written || ::rename(temporary.c_str(), stateFile_.c_str()) != 0) ::unlink(temporary.c_str());
}

bool KeyRepeatControl::restoreAfterCrash() {
  if (stateFile_.empty()) return false;
  const auto text = readRecord(stateFile_);
  // Anything else at the name is not ours to read, but it is in the way.
  ::unlink(stateFile_.c_str());
  if (!text) return false;
  bool restored = false;
  {
    ErrorTrap trap(display_);
    for (KeyCode keycode : keysOf(*text)) {
      if (x11::keyAutoRepeats(display_, keycode)) continue;
      x11::setKeyAutoRepeat(display_, keycode, true);
      restored = true;
    }
  }
  if (restored) writeSystemLog("Quendrix: key repeat put back as it was before the last run ended");
  return true;
}

void KeyRepeatControl::restoreAll() {
  if (!switchedOff_.empty()) {
    ErrorTrap trap(display_);
    for (KeyCode keycode : switchedOff_) x11::setKeyAutoRepeat(display_, keycode, true);
    switchedOff_.clear();
  }
  save();
}

}  // namespace quendrix
