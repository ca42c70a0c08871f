#include "QuendrixCore/Support/Uuid.h"

#include <uuid/uuid.h>

#include <algorithm>
#include <cstring>


namespace quendrix {

Uuid Uuid::generate() {
  Uuid id;
  uuid_generate_random(id.bytes_.data());
  return id;
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  char buffer[37];
  std::memcpy(buffer, text.data(), 36);
  buffer[36] = '\0';
  Uuid id;
  if (uuid_parse(buffer, id.bytes_.data()) != 0) return std::nullopt;
  return id;
}

std::string Uuid::string() const {
  char buffer[37];
  uuid_unparse_upper(bytes_.data(), buffer);
  return buffer;
}

std::string Uuid::lowercaseString() const {
  char buffer[37];
  uuid_unparse_lower(bytes_.data(), buffer);
  return buffer;
}

bool Uuid::isNil() const {
  return std::all_of(bytes_.begin(), bytes_.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace quendrix
