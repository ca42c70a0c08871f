#pragma once
// Comparing two focus identities (TextInjectorBackend::focusedElementIdentity).
// An identity names the focused window and, where the accessibility bus shows
// it, the focused element in it, as "WINDOW|ELEMENT"; the window's alone when
// no element of it can be told (an application that is not on the bus, a
// widget that takes no text, or a moment in which a keyboard grab holds the
// focus); empty when not even the window can be told. Backends that know only
// elements give the element alone, which compares by equality.

#include <string_view>

namespace quendrix {

enum class FocusComparison {
  same,           // the same element, or the same window where only the window was known before
  elementHidden,  // the window still has the focus, but its element no longer shows
  unknown,        // either identity is empty
  moved,          // another window or element
};

inline std::string_view focusWindowOf(std::string_view identity) { return identity.substr(0, identity.find('|')); }

inline bool namesElement(std::string_view identity) { return identity.find('|') != std::string_view::npos; }

inline FocusComparison compareFocus(std::string_view before, std::string_view now) {
  if (before.empty() || now.empty()) return FocusComparison::unknown;
  if (before == now) return FocusComparison::same;
  if (!namesElement(before) && focusWindowOf(now) == before) return FocusComparison::same;
  if (namesElement(before) && now == focusWindowOf(before)) return FocusComparison::elementHidden;
  return FocusComparison::moved;
}

}  // namespace quendrix
