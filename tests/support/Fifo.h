#pragma once
// Named pipes in place of a file a component reads, to check that a reader
// never blocks on one.

#include <filesystem>
#include <functional>

namespace quendrix::testing {

// Makes a named pipe (mode 0600) at `path`.
void makeFifo(const std::filesystem::path& path);

// Runs `work` on another thread. When it has not returned within two seconds
// (it is blocked opening or reading the pipe at `fifo`), a writer opens and
// closes the pipe to release it, and the result is false.
bool returnsWithoutBlocking(const std::filesystem::path& fifo, const std::function<void()>& work);

}  // namespace quendrix::testing
