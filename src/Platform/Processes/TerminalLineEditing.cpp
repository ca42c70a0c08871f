#include "TerminalLineEditing.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include <unicode/uchar.h>

#include "QuendrixCore/Support/Unicode.h"

namespace quendrix::processes {
namespace {

namespace fs = std::filesystem;

// The parent process id from /proc/<pid>/stat; the command name before it
// may hold spaces and parentheses, so the fields are read after its last ")".
std::optional<pid_t> parentOf(const fs::path& processDir) {
  std::ifstream in(processDir / "stat");
  std::string stat;
  std::getline(in, stat);
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  char state = 0;
  long parent = 0;
  if (!(fields >> state >> parent)) return std::nullopt;
  return static_cast<pid_t>(parent);
}

// What a terminal's line editor takes for one character: glibc's wcwidth
// gives zero to these, and they join the character before them.
bool zeroWidth(char32_t c) {
  if (c == 0x00AD) return false;  // soft hyphen: shown
  const auto category = u_charType(static_cast<UChar32>(c));
  return category == U_NON_SPACING_MARK || category == U_ENCLOSING_MARK || category == U_FORMAT_CHAR ||
         (c >= 0x1160 && c <= 0x11FF) || c == 0x200B;
}

}  // namespace

std::vector<LineErase> lineErasesOf(pid_t terminal) {
  std::set<std::string> terminals;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (parentOf(entry.path()) != terminal) continue;
    std::error_code linkError;
    const fs::path input = fs::read_symlink(entry.path() / "fd" / "0", linkError);
    if (!linkError && input.string().starts_with("/dev/pts/")) terminals.insert(input.string());
  }
  std::set<LineErase> rules;
  for (const auto& path : terminals) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    termios settings{};
    if (::tcgetattr(fd, &settings) == 0) {
      if (!(settings.c_lflag & ICANON)) rules.insert(LineErase::character);
      else rules.insert((settings.c_iflag & IUTF8) ? LineErase::codePoint : LineErase::byte);
    }
    ::close(fd);
  }
  return {rules.begin(), rules.end()};
}

bool isTerminalEmulator(pid_t process) {
  if (process <= 0) return false;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(fs::path("/proc") / std::to_string(process) / "fd", error)) {
    std::error_code linkError;
    const std::string target = fs::read_symlink(entry.path(), linkError).string();
    if (!linkError && (target == "/dev/ptmx" || target == "/dev/pts/ptmx")) return true;
  }
  return false;
}

std::size_t erasePresses(LineErase rule, std::string_view text) {
  switch (rule) {
    case LineErase::byte: return text.size();
    case LineErase::codePoint: return text::toCodePoints(text).size();
    case LineErase::character: {
      std::size_t presses = 0;
      for (const char32_t c : text::toCodePoints(text)) {
        if (!zeroWidth(c)) ++presses;
      }
      return presses;
    }
  }
  return text::toCodePoints(text).size();
}

TerminalErase terminalErase(pid_t terminal, std::string_view text) {
  std::vector<LineErase> rules = lineErasesOf(terminal);
  if (rules.empty()) rules = {LineErase::codePoint, LineErase::character};
  TerminalErase erase;
  erase.presses = erasePresses(rules.front(), text);
  for (const auto rule : rules) {
    const std::size_t presses = erasePresses(rule, text);
    if (presses != erase.presses) erase.exact = false;
    erase.presses = std::min(erase.presses, presses);
    erase.ways += rule == LineErase::character ? " lineEditor" : rule == LineErase::codePoint ? " codePoint" : " byte";
  }
  return erase;
}

}  // namespace quendrix::processes
