#pragma once
// Cuts a server-sent event stream into the payloads of its "data:" lines.
// Knows nothing of JSON or of any provider. One parser per response body,
// owned by the task that reads it; not thread-safe.
//
// A frame ends at the first LF LF or CR LF CR LF. Each "data:" line of a frame
// (lower case, after trimming spaces and tabs) is one payload, trimmed the same
// way; all other lines are ignored. Bytes after the last complete frame are
// dropped with the parser: an event not followed by a blank line never counts.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quendrix {

class SSEParser {
 public:
  // An endpoint that never ends a frame must not grow memory without bound.
  static constexpr std::size_t kMaximumFrameBytes = std::size_t{1} << 20;

  explicit SSEParser(std::size_t maximumFrameBytes = kMaximumFrameBytes) : maximumFrameBytes_(maximumFrameBytes) {}

  // Appends one byte and returns the payloads of the frame it completed, if
  // any. Constant work per byte that completes no frame. After an overflow,
  // every further byte is ignored.
  std::vector<std::string> feed(std::uint8_t byte);

  // True once a frame grew beyond the maximum without ending; the stream
  // cannot be trusted after that.
  bool overflowed() const { return overflowed_; }

 private:
  static std::vector<std::string> payloadsOf(const std::string& frame);

  std::string buffer_;  // the bytes of the one incomplete frame
  std::size_t maximumFrameBytes_;
  bool overflowed_ = false;
};

}  // namespace quendrix
