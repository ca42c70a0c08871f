#include "App/Services/LoginItemController.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "QuendrixCore/Support/AppIdentity.h"
#include "QuendrixCore/Support/AppPaths.h"
#include "QuendrixCore/Support/AtomicFile.h"
#include "QuendrixCore/Support/SystemLog.h"
#include "QuendrixCore/Support/Unicode.h"

namespace quendrix {
namespace {

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// Whether the [Desktop Entry] group of `text` switches the entry off.
bool switchedOff(const std::string& text) {
  bool inMainGroup = false;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto end = std::min(text.find('\n', start), text.size());
    const auto line = trimmed(std::string_view(text).substr(start, end - start));
    start = end + 1;
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      inMainGroup = line == "[Desktop Entry]";
      continue;
    }
    if (!inMainGroup) continue;
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const auto key = trimmed(line.substr(0, equals));
    const auto value = trimmed(line.substr(equals + 1));
    if ((key == "Hidden" && value == "true") || (key == "X-GNOME-Autostart-enabled" && value == "false")) return true;
  }
  return false;
}

}  // namespace

LoginItemController::LoginItemController()
    : LoginItemController(defaultEntryPath(), runningProgram(), [](std::string_view line) { writeSystemLog(line); }) {}

LoginItemController::LoginItemController(std::optional<std::filesystem::path> entry, std::filesystem::path program,
                                         LogLine log)
    : entry_(std::move(entry)), program_(std::move(program)), log_(std::move(log)) {}

std::optional<std::filesystem::path> LoginItemController::defaultEntryPath() {
  std::filesystem::path config;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
    config = xdg;
  } else if (auto home = homeDirectory()) {
    config = *home / ".config";
  } else {
    return std::nullopt;
  }
  return config / "autostart" / (std::string(kApplicationId) + ".desktop");
}

std::filesystem::path LoginItemController::runningProgram() {
  std::error_code error;
  std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  // A program replaced on disk while running reads as "... (deleted)"; the
  // new file at the same path is the one to start next time.
  static constexpr std::string_view deleted = " (deleted)";
  const std::string text = program.string();
  if (text.size() > deleted.size() && text.compare(text.size() - deleted.size(), deleted.size(), deleted) == 0) {
    program = text.substr(0, text.size() - deleted.size());
  }
  return program;
}

std::string LoginItemController::execArgument(std::string_view program) {
  // Quoting of the Exec key: inside double quotes, " ` $ and \ take a
  // backslash. A literal % is %% anywhere (field codes).
  static constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
  const bool quote = program.find_first_of(reserved) != std::string_view::npos;
  std::string argument;
  if (quote) argument += '"';
  for (char c : program) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) argument += '\\';
    if (c == '%') argument += '%';
    argument += c;
  }
  if (quote) argument += '"';
  // Then the string escapes of every value, which are read first.
  std::string value;
  for (char c : argument) {
    switch (c) {
      case '\\': value += "\\\\"; break;
      case '\n': value += "\\n"; break;
      case '\t': value += "\\t"; break;
      case '\r': value += "\\r"; break;
      default: value += c;
    }
  }
  return value;
}

std::string LoginItemController::entryText(const std::filesystem::path& program) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=" + std::string(kProductName) + "\n"
         "Exec=" + execArgument(program.string()) + "\n"
         "Icon=" + std::string(kApplicationId) + "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

bool LoginItemController::isEnabled() const {
  if (!entry_) return false;
  std::error_code error;
  if (!std::filesystem::is_regular_file(*entry_, error)) return false;
  auto text = readWholeFile(*entry_, 1u << 20);
  return text && !switchedOff(*text);
}

Expected<void, std::string> LoginItemController::set(bool enabled) {
  if (!entry_) {
    return fail("no configuration folder");
  }
  if (enabled) {
    if (program_.empty() || !program_.is_absolute()) {
      return fail("the running program cannot be found");
    }
    // GLib, through which most desktops start autostart entries, looks the
    // program up before it turns "%%" back into "%", so it never finds one
    // whose path holds a "%"; and an entry is UTF-8 text. No spelling of
    // such a path works: say so rather than write an entry that never runs.
    const std::string path = program_.string();
    if (path.find('%') != std::string::npos) {
      return fail("autostart entries cannot start a program whose path holds \"%\" (" + path + ")");
    }
    if (!text::isValidUtf8(path)) {
      return fail("autostart entries cannot start a program whose path is not UTF-8 text");
    }
    const auto folder = entry_->parent_path();
    errno = 0;
    if (!createPrivateDirectories(folder)) {
      return fail(std::string("create folder: ") + std::strerror(errno != 0 ? errno : ENOTDIR));
    }
    auto written = writeFileAtomically(*entry_, entryText(program_), 0644);
    if (!written) {
      return fail(written.error());
    }
    return {};
  }
  if (::unlink(entry_->c_str()) != 0) {
    return fail(std::string("remove: ") + std::strerror(errno));
  }
  return {};
}

Expected<void, std::string> LoginItemController::fail(const std::string& reason) const {
  if (log_) log_("Quendrix: login item toggle failed: " + reason);
  return unexpected(reason);
}

}  // namespace quendrix
