#pragma once
// How a terminal erases with BackSpace. The terminal emulator only passes
// the key on: the line editing of the program reading the terminal decides,
// and the terminal's settings say which kind it is. In canonical mode the
// kernel edits the line, one code point per BackSpace when the input is
// marked UTF-8 (one byte otherwise); out of it the program edits its own
// line, and line editors (readline, as shells use it, and text editors)
// erase a character together with the zero-width code points after it
// (combining marks, joiners, variation selectors).
//
// Stateless; reads /proc and the terminals' settings, which takes a few
// milliseconds.

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quendrix::processes {

enum class LineErase {
  codePoint,  // canonical mode, UTF-8 input
  byte,       // canonical mode without UTF-8 input
  character,  // the program's own line editor
};

// The ways the programs that the terminal emulator with process id
// `terminal` runs erase, one per distinct setting of their terminals (a
// window with several tabs may run several); empty when none can be read.
std::vector<LineErase> lineErasesOf(pid_t terminal);

// Whether the process is a terminal emulator: it holds the master side of a
// pseudo-terminal, whose other side the programs it runs read. A program
// started from a terminal holds only that other side.
bool isTerminalEmulator(pid_t process);

// BackSpace presses that erase `text` from the end of a line under `rule`.
std::size_t erasePresses(LineErase rule, std::string_view text);

struct TerminalErase {
  std::size_t presses = 0;
  bool exact = true;  // false: the programs may erase differently, the fewest presses are given
  std::string ways;   // the rules weighed, for the typing log (" lineEditor codePoint")
};

// The presses that erase `text` from the end of a line in the terminal
// emulator `terminal`, as the programs it runs edit their lines; where those
// may erase differently (several tabs, settings that cannot be read: a code
// point or a character with its marks) the fewest any of them needs.
TerminalErase terminalErase(pid_t terminal, std::string_view text);

}  // namespace quendrix::processes
