#pragma once
// The keys the key grabber keeps from auto-repeating while a shortcut could
// be pressed, and the record of them that lets them be put back after a run
// that ended without doing so (a crash, a kill): by the run's keeper process
// at once (KeyRepeatKeeper.h), else at the next start.
//
// The record is $PRIVATE_RUNTIME/Quendrix/key-repeat-<display>, where
// PRIVATE_RUNTIME is the user's private runtime folder (AppPaths.h): nobody
// else can plant anything there. It is written as a new file created for
// the purpose (never through a link or into a file that was there) and
// renamed into place; it is read only when it is a regular file of the user's
// own, of a record's size, starting with the record's first line, without
// ever waiting on it; and of the keys it names only those that do not repeat
// now are switched back on.
//
// Used on the key grabber's display thread only (and by its destructor once
// that thread has ended), or by the keeper.

#include <cstdint>
#include <filesystem>
#include <set>

struct _XDisplay;  // Xlib's Display

namespace quendrix {

class KeyRepeatControl {
 public:
  using Keycode = std::uint8_t;

  // The record for `display`; empty when there is no private runtime folder.
  static std::filesystem::path stateFileFor(_XDisplay* display);

  // `stateFile` empty: nothing is recorded.
  KeyRepeatControl(_XDisplay* display, std::filesystem::path stateFile);

  const std::filesystem::path& stateFile() const { return stateFile_; }

  // Puts back what an earlier run recorded and did not put back, and removes
  // the record. Returns whether a record was found.
  bool restoreAfterCrash();
  // Exactly `keys` are kept from repeating, among those that repeat now (a
  // key the user set not to repeat is left alone); the others we switched
  // off repeat again.
  void keepFromRepeating(const std::set<Keycode>& keys);
  // Everything we changed is put back.
  void restoreAll();

 private:
  void save();

  _XDisplay* display_;
  std::filesystem::path stateFile_;
  std::set<Keycode> switchedOff_;
};

}  // namespace quendrix
