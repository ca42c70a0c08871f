#pragma once
// The keeper: a small process of its own that puts back the key repeat the
// key grabber switched off when the program ends without doing so itself (a
// crash, SIGKILL), at once rather than at the next start. Nothing can run in
// a process that SIGKILL ends, and little in one that crashes, so the work is
// done by another process that sees the end: the program holds the write end
// of a pipe whose read end is the keeper's descriptor 3; however the program
// ends, the keeper then reads end-of-file, and if the record is still there
// (a clean end removes it first) it puts back what the record names.
//
// The keeper runs in a session of its own, so a terminal's Ctrl+C or hang-up
// that reaches the program does not end it first.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>

namespace quendrix {

class KeyRepeatKeeper {
 public:
  // Starts `program` (the keeper's executable) watching this process, for
  // the record `record` of the X display `display`. None when it cannot be
  // started (then only the next start puts the repeat back).
  static std::unique_ptr<KeyRepeatKeeper> start(const std::filesystem::path& program, const std::string& display,
                                                const std::filesystem::path& record);
  // Lets the keeper end (it finds no record after a clean end) and reaps it.
  ~KeyRepeatKeeper();
  KeyRepeatKeeper(const KeyRepeatKeeper&) = delete;
  KeyRepeatKeeper& operator=(const KeyRepeatKeeper&) = delete;

 private:
  KeyRepeatKeeper(pid_t pid, int pipe) : pid_(pid), pipe_(pipe) {}
  pid_t pid_;
  int pipe_;  // the write end
};

// The keeper's own main: `<program> <display> <record>`, descriptor 3 the
// read end of the watched program's pipe. Returns the exit status.
int runKeyRepeatKeeper(int argc, char** argv);

}  // namespace quendrix
