#include "WhisperEngine/Switches.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>

namespace quendrix::whisper {

bool environmentSwitch(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return false;
  std::string v(value);
  std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return !(v.empty() || v == "0" || v == "false" || v == "no" || v == "off");
}

}  // namespace quendrix::whisper
