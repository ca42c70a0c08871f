#include "QuendrixCore/Profiles/DictationSession.h"

#include <utility>

#include "QuendrixCore/Dictionary/DictionaryReplacer.h"

namespace quendrix {

void DictationSession::begin(std::vector<DictionaryEntry> dictionary) {
  isActive_ = true;
  dictionarySnapshot_ = std::move(dictionary);
}

std::string DictationSession::finish(std::string_view transcript) {
  std::vector<DictionaryEntry> taken = std::exchange(dictionarySnapshot_, {});
  isActive_ = false;
  return DictionaryReplacer(std::move(taken)).apply(transcript);
}

void DictationSession::cancel() {
  isActive_ = false;
  dictionarySnapshot_.clear();
}

}  // namespace quendrix
