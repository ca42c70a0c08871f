#pragma once
// What every thread of the engine runs first. The engine knows nothing of the
// program around it; the program sets this once, before the first session,
// to prepare its threads as it prepares its own (an alternate signal stack
// for the crash handler). The returned object lives as long as the thread.

#include <functional>
#include <memory>

namespace quendrix::whisper {

using ThreadSetup = std::function<std::shared_ptr<void>()>;

// Not thread-safe: set it before any session exists.
void setThreadSetup(ThreadSetup setup);
// Runs the setup on the calling thread; an empty pointer when none is set.
std::shared_ptr<void> prepareThread();

}  // namespace quendrix::whisper
