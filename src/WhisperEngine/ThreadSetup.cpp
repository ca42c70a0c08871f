#include "WhisperEngine/ThreadSetup.h"

namespace quendrix::whisper {
namespace {
ThreadSetup& current() {
  static ThreadSetup setup;
  return setup;
}
}  // namespace

void setThreadSetup(ThreadSetup setup) { current() = std::move(setup); }

std::shared_ptr<void> prepareThread() { return current() ? current()() : nullptr; }

}  // namespace quendrix::whisper
