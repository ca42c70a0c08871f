#pragma once
// Which way a piece of text went into the focused application.

namespace quendrix {

enum class InjectionPath {
  accessibility,
  syntheticKeystrokes,
};

inline const char* injectionPathName(InjectionPath path) {
  return path == InjectionPath::accessibility ? "accessibility" : "syntheticKeystrokes";
}

}  // namespace quendrix
