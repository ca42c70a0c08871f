#pragma once
// The names under which the application appears to the system. Every place
// that needs the application identifier takes it from here.

#include <string_view>

namespace quendrix {

inline constexpr std::string_view kProductName = "Quendrix";
// Reverse-domain identifier: the D-Bus/desktop-file name and the prefix of the
// secret-service entries.
inline constexpr std::string_view kApplicationId = "org.quendrix.Quendrix";

}  // namespace quendrix
