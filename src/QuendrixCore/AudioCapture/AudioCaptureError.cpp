#include "QuendrixCore/AudioCapture/AudioCaptureError.h"

namespace quendrix {

std::string AudioCaptureError::debugDescription() const {
  switch (code) {
    case Code::startFailed: return "startFailed(" + description + ")";
    case Code::engineUnavailable: return "engineUnavailable";
    case Code::formatUnavailable: return "formatUnavailable";
  }
  return "unknown";
}

}  // namespace quendrix
