#include "QuendrixCore/Support/JsonDocument.h"

#include <cstring>

namespace quendrix {
namespace {

using json = nlohmann::json;

constexpr std::size_t kMaxErrorBytes = 160;

// The library's description of a parse error, without its "[json.exception...]"
// prefix and without the text it last read (a whole unterminated string can
// be megabytes), cut to a bounded length.
std::string shortParseError(const std::string& what) {
  std::string text = what;
  if (!text.empty() && text.front() == '[') {
    if (auto close = text.find("] "); close != std::string::npos) text.erase(0, close + 2);
  }
  if (auto read = text.find("; last read:"); read != std::string::npos) text.erase(read);
  if (text.size() > kMaxErrorBytes) {
    std::size_t cut = kMaxErrorBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // whole characters only
    text.resize(cut);
    text += "...";
  }
  return text;
}

// Builds the document through the library's own builder and stops the parse
// as soon as an array or object opens deeper than allowed, so a hostile
// document costs no more than its first few hundred bytes.
class DepthLimitedBuilder {
 public:
  DepthLimitedBuilder(json& root, std::size_t maxNesting) : builder_(root, /*allow_exceptions=*/false), max_(maxNesting) {}

  bool null() { return builder_.null(); }
  bool boolean(bool value) { return builder_.boolean(value); }
  bool number_integer(json::number_integer_t value) { return builder_.number_integer(value); }
  bool number_unsigned(json::number_unsigned_t value) { return builder_.number_unsigned(value); }
  bool number_float(json::number_float_t value, const json::string_t& text) {
    return builder_.number_float(value, text);
  }
  bool string(json::string_t& value) { return builder_.string(value); }
  bool binary(json::binary_t& value) { return builder_.binary(value); }
  bool key(json::string_t& value) { return builder_.key(value); }
  bool start_object(std::size_t elements) { return open() && builder_.start_object(elements); }
  bool end_object() {
    --depth_;
    return builder_.end_object();
  }
  bool start_array(std::size_t elements) { return open() && builder_.start_array(elements); }
  bool end_array() {
    --depth_;
    return builder_.end_array();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    error_ = shortParseError(error.what());
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  bool open() {
    if (++depth_ <= max_) return true;
    error_ = "nested deeper than " + std::to_string(max_) + " levels";
    return false;
  }

  nlohmann::detail::json_sax_dom_parser<json> builder_;
  std::size_t max_;
  std::size_t depth_ = 0;
  std::string error_;
};

}  // namespace

Expected<json, std::string> parseJsonDocument(std::string_view bytes, std::size_t maxNesting) {
  // The library's lexer takes a NUL byte for the end of the input, which
  // would let anything after it pass unread.
  if (std::memchr(bytes.data(), '\0', bytes.size()) != nullptr) {
    return unexpected(std::string("not valid JSON: a NUL byte in the text"));
  }
  json document;
  DepthLimitedBuilder builder(document, maxNesting);
  const bool parsed = json::sax_parse(bytes.begin(), bytes.end(), &builder, json::input_format_t::json,
                                      /*strict=*/true);
  if (!parsed || document.is_discarded()) {
    return unexpected(builder.error().empty() ? std::string("not valid JSON") : builder.error());
  }
  return document;
}

}  // namespace quendrix
