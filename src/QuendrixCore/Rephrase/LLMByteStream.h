#pragma once
// The body of one streamed HTTP response, read piece by piece on the
// background thread of the task that consumes it.

#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "QuendrixCore/Support/Expected.h"

namespace quendrix {

// A value over one body reader. Copies share the reader, so a second copy
// continues where the first one stopped; only one may read at a time.
// Destroying the last copy releases the reader (for a network body: closes the
// connection).
class LLMByteStream {
 public:
  // Bytes (never empty), the end of the body (none), or the transport's
  // description of a failure.
  using ReadResult = Expected<std::optional<std::string>, std::string>;
  // Blocks until one of the three results is ready or `stop` is requested (a
  // failure then). Called on the consumer's background thread.
  using Read = std::function<ReadResult(std::stop_token stop)>;

  explicit LLMByteStream(Read read) : read_(std::move(read)) {}

  ReadResult next(std::stop_token stop) const { return read_(std::move(stop)); }

  // An in-memory body: `data` in one piece, then the end. For substitute loaders.
  static LLMByteStream bytes(std::string data);

 private:
  Read read_;
};

}  // namespace quendrix
