#include "SpareKeycodes.h"

#include <algorithm>
#include <array>
#include <set>

#include "OwnKeys.h"

namespace quendrix::x11typing {
namespace {

// A full keyboard map: how many of the highest keycodes a run borrows.
constexpr int kBorrowedKeycodes = 4;

}  // namespace

SpareKeycodes::SpareKeycodes(Display* display, int minKeycode, int maxKeycode)
    : display_(display), minKeycode_(minKeycode), maxKeycode_(maxKeycode) {}

bool SpareKeycodes::isSpare(KeyCode code) const {
  return std::any_of(spares_.begin(), spares_.end(), [&](const Spare& s) { return s.code == code; });
}

std::optional<std::pair<Spare*, int>> SpareKeycodes::holding(KeySym sym) {
  if (sym == NoSymbol) return std::nullopt;
  for (auto& s : spares_) {
    for (int l = 0; l < 2; ++l) {
      if (s.sym[l] == sym) return std::make_pair(&s, l);
    }
  }
  return std::nullopt;
}

bool SpareKeycodes::anyDirty() const {
  return std::any_of(spares_.begin(), spares_.end(), [](const Spare& s) { return s.dirty[0] || s.dirty[1]; });
}

void SpareKeycodes::markAllClean() {
  for (auto& s : spares_) s.dirty[0] = s.dirty[1] = false;
}

void SpareKeycodes::markUsed(Spare& spare, int level) {
  spare.dirty[level] = true;
  lastUse_ = std::chrono::steady_clock::now();
}

void SpareKeycodes::refresh() {
  int perKeycode = 0;
  const int count = maxKeycode_ - minKeycode_ + 1;
  KeySym* syms = XGetKeyboardMapping(display_, static_cast<KeyCode>(minKeycode_), count, &perKeycode);
  if (!syms) return;
  std::vector<Spare> next;
  for (int k = 0; k < count; ++k) {
    const KeyCode code = static_cast<KeyCode>(minKeycode_ + k);
    const KeySym* entries = syms + k * perKeycode;
    auto old = std::find_if(spares_.begin(), spares_.end(), [&](const Spare& s) { return s.code == code; });
    const bool empty = std::all_of(entries, entries + perKeycode, [](KeySym e) { return e == NoSymbol; });
    // The server shows a keycode of one group in every group's columns.
    const bool ours = old != spares_.end() && !old->borrowed() && old->mapped() && perKeycode >= 2 &&
                      entries[0] == old->level(0) && entries[1] == old->level(1) &&
                      std::all_of(entries, entries + perKeycode, [&](KeySym e) {
                        return e == NoSymbol || e == old->level(0) || e == old->level(1);
                      });
    if (ours) {
      next.push_back(*old);
    } else if (empty) {
      Spare spare;
      spare.code = code;
      if (old != spares_.end()) {
        spare.dirty[0] = old->dirty[0];
        spare.dirty[1] = old->dirty[1];
      }
      next.push_back(spare);
    }
  }
  if (next.empty()) {
    for (int k = count - 1; k >= 0 && count - k <= kBorrowedKeycodes; --k) {
      Spare spare;
      spare.code = static_cast<KeyCode>(minKeycode_ + k);
      spare.original.assign(syms + k * perKeycode, syms + (k + 1) * perKeycode);
      next.insert(next.begin(), spare);
    }
  }
  XFree(syms);
  spares_ = std::move(next);
}

std::size_t SpareKeycodes::reserveAhead(std::u32string_view upcoming,
                                        const std::function<bool(char32_t)>& needsSpare,
                                        LevelAssignments& assignments) {
  // Slots (keycode and level) reserved for characters ahead.
  std::vector<std::array<bool, 2>> reserved(spares_.size(), {false, false});
  std::set<std::size_t> changed;
  std::size_t count = 0;
  const std::size_t none = spares_.size();
  for (const char32_t c : upcoming) {
    if (!needsSpare(c)) {
      ++count;
      continue;
    }
    const KeySym sym = keysymFor(c);
    std::size_t chosen = none;
    int level = 0;
    for (std::size_t i = 0; i < spares_.size() && chosen == none; ++i) {
      for (int l = 0; l < 2 && chosen == none; ++l) {
        if (spares_[i].sym[l] == sym) chosen = i, level = l;
      }
    }
    if (chosen == none) {
      // A clean slot that nothing ahead needs, free ones first.
      for (int pass = 0; pass < 2 && chosen == none; ++pass) {
        for (std::size_t i = 0; i < spares_.size() && chosen == none; ++i) {
          for (int l = 0; l < 2 && chosen == none; ++l) {
            const auto& s = spares_[i];
            if (!reserved[i][l] && !s.dirty[l] && (pass == 1 || s.sym[l] == NoSymbol)) chosen = i, level = l;
          }
        }
      }
      if (chosen == none) break;
      spares_[chosen].sym[level] = sym;
      changed.insert(chosen);
    }
    reserved[chosen][level] = true;
    ++count;
  }
  for (const std::size_t i : changed) assignments[spares_[i].code] = {spares_[i].level(0), spares_[i].level(1)};
  return count;
}

void SpareKeycodes::setLevels(const LevelAssignments& assignments) {
  auto it = assignments.begin();
  while (it != assignments.end()) {
    const KeyCode first = it->first;
    std::vector<KeySym> run;
    KeyCode next = first;
    while (it != assignments.end() && it->first == next) {
      run.push_back(it->second.first);
      run.push_back(it->second.second);
      ++it;
      ++next;
    }
    XChangeKeyboardMapping(display_, first, 2, run.data(), static_cast<int>(run.size() / 2));
  }
}

bool SpareKeycodes::anyBorrowedMapped() const {
  return std::any_of(spares_.begin(), spares_.end(), [](const Spare& s) { return s.borrowed() && s.mapped(); });
}

void SpareKeycodes::giveBorrowedBack() {
  for (auto& s : spares_) {
    if (!s.borrowed() || !s.mapped()) continue;
    std::vector<KeySym> syms = s.original;
    XChangeKeyboardMapping(display_, s.code, static_cast<int>(syms.size()), syms.data(), 1);
    s.sym[0] = s.sym[1] = NoSymbol;
  }
}

LevelAssignments SpareKeycodes::clearing() const {
  LevelAssignments cleared;
  for (const auto& s : spares_) {
    if (!s.borrowed() && s.mapped()) cleared[s.code] = {NoSymbol, NoSymbol};
  }
  return cleared;
}

}  // namespace quendrix::x11typing
