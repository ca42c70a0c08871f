#pragma once
// Parsing of JSON that comes from outside the program (files the user or
// another program may have written, servers' answers): exactly one document,
// nesting limited while parsing, and failures described in a few words.

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "QuendrixCore/Support/Expected.h"

namespace quendrix {

// Far deeper than any format we read (our files nest five levels, the
// providers' answers under ten), and shallow enough that a hostile document
// is refused after a few bytes instead of costing seconds and memory.
inline constexpr std::size_t kMaxJsonNesting = 32;

// The bytes must hold one JSON value and nothing else but white space: a NUL
// byte anywhere, trailing text, or arrays and objects nested deeper than
// `maxNesting` fail. The error is short (under 200 bytes) whatever the
// input: the parser's description without the text it read.
Expected<nlohmann::json, std::string> parseJsonDocument(std::string_view bytes,
                                                        std::size_t maxNesting = kMaxJsonNesting);

}  // namespace quendrix
