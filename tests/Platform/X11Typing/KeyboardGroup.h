#pragma once
// Switches the keyboard layout of the test's display the way a user's layout
// switcher does: setxkbmap for the layouts, a locked XKB group for the one
// that is active.

#include <map>
#include <string>

namespace quendrix::testing {

// Sets the layouts ("us,de") and locks group `group` (0 is the first).
bool useKeyboardLayouts(const std::string& layouts, int group, const std::map<std::string, std::string>& environment);
// The locked group now, or -1 when the display cannot be read.
int activeKeyboardGroup();

}  // namespace quendrix::testing
