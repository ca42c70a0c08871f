#pragma once
// A key's auto-repeat, which the X server keeps for all its clients: read,
// switched, and a running repeat ended.

#include <functional>
#include <optional>

struct _XDisplay;

namespace quendrix::x11 {

bool keyAutoRepeats(_XDisplay* display, unsigned char keycode);
void setKeyAutoRepeat(_XDisplay* display, unsigned char keycode, bool on);

// Ends the repeat the server runs for a held key. Switching that key's repeat
// off does not: the server decides at the press whether a key repeats, and
// ends the repeat only at the key's release or when another key that repeats
// goes down. So an empty keycode (no keysym, not down), set to repeat for the
// moment, is tapped through XTest; its tap types nothing. Call it while the
// held key's modifiers are down, so that the tap is no plain key either.
// `beforeTap` learns the keycode before it is tapped (someone watching the
// keys as they come can tell the tap is ours). The keycode tapped; none when
// the keyboard has no empty keycode.
std::optional<unsigned char> endRunningRepeat(_XDisplay* display,
                                              const std::function<void(unsigned char)>& beforeTap = {});

}  // namespace quendrix::x11
