#pragma once
// An alternate signal stack for the calling thread, for as long as the object
// lives. The crash handler runs on the alternate stack; a thread without one
// that overflows its own stack dies with no record, because the kernel has
// nowhere to run the handler. Every thread the program starts makes one of
// these first thing.
//
// The stack is mapped with a guard page below it. A thread that already has
// an alternate stack keeps it, and it is left in place at the end.

#include <cstddef>

namespace quendrix {

class ThreadSignalStack {
 public:
  static constexpr std::size_t kBytes = 64 * 1024;

  ThreadSignalStack();
  ~ThreadSignalStack();
  ThreadSignalStack(const ThreadSignalStack&) = delete;
  ThreadSignalStack& operator=(const ThreadSignalStack&) = delete;

  // True when the calling thread has an alternate signal stack.
  static bool threadHasOne();

 private:
  void* mapping_ = nullptr;
  std::size_t mappingBytes_ = 0;
};

}  // namespace quendrix
