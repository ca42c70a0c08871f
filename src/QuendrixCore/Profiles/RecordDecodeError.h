#pragma once
// Why a stored record could not be read. The settings importer tells a
// missing key apart from every other fault, so the kinds are kept apart here.

#include <string>

namespace quendrix {

struct RecordDecodeError {
  enum class Kind {
    keyNotFound,    // `key` names the missing key
    valueNotFound,  // a required key holds null
    typeMismatch,   // a value has the wrong JSON type
    dataCorrupted,  // right type, unusable value: bad UUID, unknown raw value, bad date
  };
  Kind kind = Kind::dataCorrupted;
  std::string key;          // the key the fault is about (the last component of the path)
  std::string description;  // readable, with the path: "profiles[1].streamingMode: ..."

  // Puts `prefix` ("profiles[1]") in front of the description's path.
  RecordDecodeError within(const std::string& prefix) const;

  friend bool operator==(const RecordDecodeError&, const RecordDecodeError&) = default;
};

}  // namespace quendrix
