// Plain descriptions of the capture, transcription and typing errors.

#include "App/State/DictationCoordinator.h"

namespace quendrix {

std::string localizedDescription(const AudioCaptureError& error) {
  switch (error.code) {
    case AudioCaptureError::Code::startFailed:
      return error.description.empty() ? "The sound server could not start the recording." : error.description;
    case AudioCaptureError::Code::engineUnavailable: return "No audio engine is available.";
    case AudioCaptureError::Code::formatUnavailable: return "There is no microphone to record from.";
  }
  return "The recording could not start.";
}

std::string localizedDescription(const TranscriptionError& error) {
  switch (error.code) {
    case TranscriptionError::Code::modelDownloadFailed:
      return "The speech model could not be prepared: " + error.description;
    case TranscriptionError::Code::decodingFailed: return "Transcription failed: " + error.description;
    case TranscriptionError::Code::modelNotLoaded: return "No speech model is loaded.";
    case TranscriptionError::Code::cancelled: return "Transcription was cancelled.";
    case TranscriptionError::Code::streamingUnsupported: return "This speech engine cannot stream.";
    case TranscriptionError::Code::streamingNotActive: return "No streaming transcription is running.";
  }
  return "Transcription failed.";
}

std::string localizedDescription(InjectionError error) {
  switch (error) {
    case InjectionError::accessibilityNotPermitted: return "Quendrix may not type into other applications.";
    case InjectionError::noFocusedElement: return "No text field has keyboard focus.";
    case InjectionError::unsupportedElement: return "The focused element does not take text.";
    case InjectionError::keyboardEventCreationFailed: return "The keystrokes could not be sent.";
    case InjectionError::focusMoved:
      return "Keyboard focus moved while the text was being typed; the rest was not typed.";
  }
  return "The text could not be typed.";
}

}  // namespace quendrix
