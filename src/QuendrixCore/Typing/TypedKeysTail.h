#pragma once
// What was typed as keys into one target lately (a window, or an element
// where windows cannot be told apart), for fields that cannot be read back:
// the BackSpaces that erase a character depend on the character (a
// terminal's line editing, a toolkit that erases a combining mark on its
// own), and keys may erase only what was typed there.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quendrix {

class TypedKeysTail {
 public:
  // Adds `typed` to what went into `target`. Keys for another target, or
  // for one that cannot be told (empty), start afresh. Keeps the last few
  // thousand bytes.
  void remember(const std::string& target, std::string_view typed);
  // Nothing is known any more (a key run that failed, an edit made by
  // another route).
  void forget();

  // The last `count` characters typed into `target`. None, with a line in
  // the typing log, when they were not all typed there as keys (the field
  // holds the user's text before ours, or keys went elsewhere since), or,
  // `withinLine`, when they reach over a line end (a terminal's program has
  // taken that line).
  std::optional<std::string> last(const std::string& target, std::size_t count, bool withinLine) const;
  // Takes the last `count` characters off, once they were erased.
  void drop(std::size_t count);

 private:
  static constexpr std::size_t kMax = 4096;
  std::string target_;
  std::string typed_;
};

}  // namespace quendrix
