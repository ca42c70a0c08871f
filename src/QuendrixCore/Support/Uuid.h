#pragma once
// 128-bit identifiers in the standard hyphenated form: written in upper-case
// hexadecimal, read in either case.

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quendrix {

class Uuid {
 public:
  Uuid() = default;  // the nil identifier
  static Uuid generate();
  static std::optional<Uuid> parse(std::string_view text);

  std::string string() const;           // "E621E1F8-C36C-495A-93FC-0C247A3E6E5F"
  std::string lowercaseString() const;  // for shortcut names
  bool isNil() const;

  friend auto operator<=>(const Uuid&, const Uuid&) = default;
  friend bool operator==(const Uuid&, const Uuid&) = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace quendrix
