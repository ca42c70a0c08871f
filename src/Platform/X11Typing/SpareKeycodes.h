#pragma once
// Spare keycodes: where characters the layout lacks are typed. Internal to
// the X11 typing backend: includes Xlib, so include it after every other
// header.
//
// Applications read a key event with the keymap that is current when they
// get to it, not when it was sent: a spare keycode remapped while a busy
// application still had keys typed on it queued lost or swapped them. So a
// spare is remapped only when it is clean: unused since the application was
// last seen to have processed our keys. Mappings stay between runs, so a
// character typed again reuses its keycode without a new map.
//
// Each spare keycode carries two characters, one per shift level, and is
// tapped with the level's modifier. A keycode given a single keysym is read
// as a letter's lower and upper case (a capital "É" alone on a key types
// "é" unshifted), so both levels are always set: an unused level repeats
// the other one's keysym.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <X11/Xlib.h>

namespace quendrix::x11typing {

// Per keycode: the keysyms of its two levels.
using LevelAssignments = std::map<KeyCode, std::pair<KeySym, KeySym>>;

struct Spare {
  KeyCode code = 0;
  KeySym sym[2] = {NoSymbol, NoSymbol};  // what we mapped at each level; NoSymbol when free
  bool dirty[2] = {false, false};        // typed on since the last confirmation
  std::vector<KeySym> original;          // a borrowed keycode's own keysyms
  bool borrowed() const { return !original.empty(); }
  bool mapped() const { return sym[0] != NoSymbol || sym[1] != NoSymbol; }
  // The two keysyms the keycode holds on the server.
  KeySym level(int l) const { return sym[l] != NoSymbol ? sym[l] : sym[1 - l]; }
};

class SpareKeycodes {
 public:
  SpareKeycodes(Display* display, int minKeycode, int maxKeycode);

  bool isSpare(KeyCode code) const;
  // The spare and level that type `sym`.
  std::optional<std::pair<Spare*, int>> holding(KeySym sym);
  bool anyDirty() const;
  void markAllClean();
  // Marks the slot typed on now.
  void markUsed(Spare& spare, int level);
  std::chrono::steady_clock::time_point lastUse() const { return lastUse_; }

  // Finds the keycodes we may map: empty ones, and the ones that still hold
  // exactly what we mapped there (a layout switch replaces the whole map).
  // With no empty keycode at all, borrows the highest few for the run.
  void refresh();

  // Chooses slots for the characters of `upcoming` for which `needsSpare`
  // holds, as far as clean slots go, and records them as mapped. Returns how
  // many leading code points can be typed once `assignments` (the keycodes
  // whose levels changed) are set.
  std::size_t reserveAhead(std::u32string_view upcoming, const std::function<bool(char32_t)>& needsSpare,
                           LevelAssignments& assignments);

  // Sets the two levels of each keycode, in as few requests as the keycodes
  // allow: every request makes each client reload its keymap.
  void setLevels(const LevelAssignments& assignments);

  bool anyBorrowedMapped() const;
  // Gives borrowed keycodes their own keysyms back.
  void giveBorrowedBack();
  // What empties every keycode we mapped (borrowed ones excepted).
  LevelAssignments clearing() const;

 private:
  Display* display_;
  int minKeycode_;
  int maxKeycode_;
  std::vector<Spare> spares_;
  std::chrono::steady_clock::time_point lastUse_{};
};

}  // namespace quendrix::x11typing
