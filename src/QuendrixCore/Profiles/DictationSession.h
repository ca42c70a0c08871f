#pragma once
// The dictionary of one dictation, copied from the active profile when
// recording starts, so edits made in the popover during a dictation take
// effect from the next one.
//
// Main thread only (the dictation coordinator's).

#include <string>
#include <string_view>
#include <vector>

#include "QuendrixCore/Dictionary/DictionaryEntry.h"

namespace quendrix {

class DictationSession {
 public:
  DictationSession() = default;
  DictationSession(const DictationSession&) = delete;
  DictationSession& operator=(const DictationSession&) = delete;

  bool isActive() const { return isActive_; }
  const std::vector<DictionaryEntry>& dictionarySnapshot() const { return dictionarySnapshot_; }

  // Recording started: keep this dictionary until finish() or cancel().
  void begin(std::vector<DictionaryEntry> dictionary);
  // Resets the session and applies the dictionary it held to `transcript`.
  // Whatever snapshot is held is applied, so a session that was never begun,
  // or was finished already, returns the transcript unchanged.
  std::string finish(std::string_view transcript);
  // The dictation ended without a transcript.
  void cancel();

 private:
  bool isActive_ = false;
  std::vector<DictionaryEntry> dictionarySnapshot_;
};

}  // namespace quendrix
