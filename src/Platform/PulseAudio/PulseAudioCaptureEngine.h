#pragma once
// Microphone capture over the PulseAudio client library (PipeWire serves the
// same protocol through its Pulse server). One recording stream named
// "Quendrix" on the default source; the server converts and resamples to
// 16 kHz mono float, so no resampling happens here.
//
// Main thread only. The library's own thread delivers audio; each block is
// handed to the capture queue, which alone writes the ring buffer. start()
// and stop() block for at most the connection time-out, never longer: a
// server that does not answer is reported, not waited for.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "QuendrixCore/AudioCapture/AudioCapturing.h"
#include "QuendrixCore/AudioCapture/RingBuffer.h"
#include "QuendrixCore/Support/SerialQueue.h"

namespace quendrix {

class PulseAudioCaptureEngine final : public AudioCapturing {
 public:
  static constexpr unsigned targetSampleRate = 16000;
  // A minute at the target rate: the capacity the application uses.
  static constexpr std::size_t defaultBufferCapacity = 960000;

  struct Options {
    // Server address ("unix:/run/user/1000/pulse/native"); empty uses the
    // library's choice (PULSE_SERVER, client.conf, the user's socket).
    std::string server;
    // Longest wait for the server to accept the connection and the stream.
    std::chrono::milliseconds timeout{3000};
    // Tests only: each queued ring-buffer write waits this long first, which
    // widens the window between delivery and the buffer.
    std::chrono::milliseconds queuedWriteDelay{0};
  };

  // `bufferCapacity` samples are kept (at least 1; 960000 is a minute).
  // Touches no audio server.
  PulseAudioCaptureEngine(std::size_t bufferCapacity, Options options);
  explicit PulseAudioCaptureEngine(std::size_t bufferCapacity) : PulseAudioCaptureEngine(bufferCapacity, Options()) {}
  ~PulseAudioCaptureEngine() override;

  bool isRecording() const override { return running_; }

  // Connects to the server and starts the stream, after emptying the buffer.
  // Fails with startFailed carrying the library's description ("Connection
  // refused", "Timeout", "Connection terminated"...), or formatUnavailable
  // when there is no source to record from or the server refuses the format.
  Expected<void, AudioCaptureError> start() override;

  // Ends the stream and returns every sample delivered before the call:
  // whatever the library already holds is read, the capture queue finishes
  // what it was handed, then the buffer is drained. Works after the server
  // went away, and without a start.
  std::vector<float> stop() override;

  std::vector<float> snapshot() override { return buffer_->snapshot(); }

  const RingBuffer& buffer() const { return *buffer_; }

  struct Session;  // the library's objects of one recording

 private:
  const Options options_;
  // Shared with the blocks on the capture queue, which need nothing else.
  const std::shared_ptr<RingBuffer> buffer_;
  SerialQueue queue_;
  std::unique_ptr<Session> session_;
  bool running_ = false;
};

}  // namespace quendrix
