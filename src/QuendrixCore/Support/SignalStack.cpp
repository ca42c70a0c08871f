#include "QuendrixCore/Support/SignalStack.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

namespace quendrix {

bool ThreadSignalStack::threadHasOne() {
  stack_t current{};
  return ::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0;
}

ThreadSignalStack::ThreadSignalStack() {
  if (threadHasOne()) return;
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t bytes = kBytes + page;
  void* mapping = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (mapping == MAP_FAILED) return;
  // The lowest page stays unmapped for access, so a handler that runs past
  // the stack faults instead of writing over whatever lies below.
  ::mprotect(mapping, page, PROT_NONE);
  stack_t stack{};
  stack.ss_sp = static_cast<char*>(mapping) + page;
  stack.ss_size = kBytes;
  if (::sigaltstack(&stack, nullptr) != 0) {
    ::munmap(mapping, bytes);
    return;
  }
  mapping_ = mapping;
  mappingBytes_ = bytes;
}

ThreadSignalStack::~ThreadSignalStack() {
  if (mapping_ == nullptr) return;
  stack_t off{};
  off.ss_flags = SS_DISABLE;
  ::sigaltstack(&off, nullptr);
  ::munmap(mapping_, mappingBytes_);
}

}  // namespace quendrix
