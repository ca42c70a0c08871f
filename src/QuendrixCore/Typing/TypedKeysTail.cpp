#include "TypedKeysTail.h"

#include <algorithm>

#include "QuendrixCore/Support/Unicode.h"
#include "QuendrixCore/Typing/DictationAXLog.h"

namespace quendrix {

void TypedKeysTail::remember(const std::string& target, std::string_view typed) {
  if (target.empty() || target != target_) typed_.clear();
  target_ = target;
  typed_ += typed;
  if (typed_.size() > kMax) {
    const auto bounds = text::graphemeBoundaries(typed_);
    const auto cut = std::lower_bound(bounds.begin(), bounds.end(), typed_.size() - kMax / 2);
    typed_.erase(0, cut == bounds.end() ? typed_.size() : *cut);
  }
}

void TypedKeysTail::forget() {
  typed_.clear();
  target_.clear();
}

std::optional<std::string> TypedKeysTail::last(const std::string& target, std::size_t count, bool withinLine) const {
  if (target.empty() || target != target_) {
    DictationAXLog::write([] { return std::string("postBackspaces refused: nothing was typed here as keys"); });
    return std::nullopt;
  }
  const auto bounds = text::graphemeBoundaries(typed_);
  if (count > bounds.size() - 1) {
    DictationAXLog::write([&] {
      return "postBackspaces refused: " + std::to_string(count) + " characters to erase, " +
             std::to_string(bounds.size() - 1) + " typed here as keys";
    });
    return std::nullopt;
  }
  std::string erased = typed_.substr(bounds[bounds.size() - 1 - count]);
  if (withinLine && erased.find_first_of("\r\n") != std::string::npos) {
    DictationAXLog::write(
        [] { return std::string("postBackspaces refused: the terminal's program has taken the line"); });
    return std::nullopt;
  }
  return erased;
}

void TypedKeysTail::drop(std::size_t count) {
  const auto bounds = text::graphemeBoundaries(typed_);
  typed_.erase(bounds[bounds.size() - 1 - std::min(bounds.size() - 1, count)]);
}

}  // namespace quendrix
