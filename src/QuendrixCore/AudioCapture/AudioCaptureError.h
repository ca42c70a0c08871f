#pragma once
// Why capture could not start. Carries no user text: whoever shows it shows
// debugDescription() or a text of its own.

#include <string>

namespace quendrix {

struct AudioCaptureError {
  enum class Code {
    startFailed,        // the audio server refused or could not be reached; `description` says why
    engineUnavailable,  // no audio engine at all
    formatUnavailable,  // no usable input: no source to record from, or the format cannot be had
  };
  Code code = Code::startFailed;
  std::string description;  // only for startFailed

  static AudioCaptureError startFailed(std::string d) { return {Code::startFailed, std::move(d)}; }
  static AudioCaptureError engineUnavailable() { return {Code::engineUnavailable, {}}; }
  static AudioCaptureError formatUnavailable() { return {Code::formatUnavailable, {}}; }

  // "startFailed(Connection refused)", "formatUnavailable", ...
  std::string debugDescription() const;

  friend bool operator==(const AudioCaptureError&, const AudioCaptureError&) = default;
};

}  // namespace quendrix
