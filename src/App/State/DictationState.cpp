#include "App/State/DictationState.h"

namespace quendrix {

std::string DictationState::label() const {
  switch (kind) {
    case Kind::idle: return "Idle";
    case Kind::recording: return "Recording…";
    case Kind::transcribing: return "Transcribing…";
    case Kind::error: return "Error: " + message;
  }
  return {};
}

std::string RephraseState::label() const {
  switch (kind) {
    case Kind::idle: return "Idle";
    case Kind::running: return "Rephrasing…";
    case Kind::error: return "Rephrase error: " + message;
  }
  return {};
}

}  // namespace quendrix
