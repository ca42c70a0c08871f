#pragma once
// A private PulseAudio daemon for one test: its own HOME, XDG_RUNTIME_DIR and
// socket in a temporary folder, started by the harness and stopped by PID.
// Never the machine's own audio server.

#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>

#include "ChildProcess.h"
#include "TempDir.h"

namespace quendrix::testing {

class PulseAudioServer {
 public:
  enum class Microphone {
    // A virtual source fed by whatever is played into the sink "micfeed",
    // running in real time like a real microphone (silence when idle).
    virtualMicrophone,
    // A source that delivers exactly the 16 kHz mono float samples written
    // into a FIFO, bit for bit, and nothing when nothing is written.
    pipe,
    // No source at all.
    none,
    // Only an output, whose monitor is then the server's default source.
    outputOnly,
  };

  static bool available();  // pulseaudio and pactl are installed

  explicit PulseAudioServer(Microphone microphone);
  ~PulseAudioServer();
  PulseAudioServer(const PulseAudioServer&) = delete;
  PulseAudioServer& operator=(const PulseAudioServer&) = delete;

  // True once the daemon answers on its socket.
  bool ready() const { return ready_; }
  // "unix:<socket>", for PULSE_SERVER or the capture engine's options.
  std::string address() const { return "unix:" + socket_.string(); }
  std::map<std::string, std::string> environment() const;

  // Plays a sound file into the virtual microphone; returns paplay's status
  // once the whole file was played.
  int playIntoMicrophone(const std::filesystem::path& soundFile);
  // Writes samples into the pipe microphone.
  bool writeToPipe(std::span<const float> samples);

  // Stops the daemon by PID (SIGTERM), as if the server went away.
  void stop();
  std::string log() const;

 private:
  TempDir dir_;
  std::filesystem::path socket_;
  std::filesystem::path fifo_;
  std::unique_ptr<ChildProcess> daemon_;
  int fifoFd_ = -1;
  bool ready_ = false;
};

}  // namespace quendrix::testing
