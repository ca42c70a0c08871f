#pragma once
// The test display's keyboard as a user changes it: setxkbmap for the
// layouts, a locked XKB group for the one that is active, and which keys are
// held.

#include <map>
#include <string>

namespace quendrix::testing {

// Sets the layouts ("us,de") and locks group `group` (0 is the first).
bool useKeyboardLayouts(const std::string& layouts, int group, const std::map<std::string, std::string>& environment);
// The locked group now, or -1 when the display cannot be read.
int activeKeyboardGroup();
// Sets how long a held key waits before it repeats and how often it repeats
// then, in milliseconds.
bool setKeyRepeatRate(unsigned delay, unsigned interval);
// Whether the key that types `keysymName` ("Control_L") is down now.
bool keyIsDown(const std::string& keysymName);

}  // namespace quendrix::testing
