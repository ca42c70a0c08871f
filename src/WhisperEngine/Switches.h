#pragma once
// The environment switches that force narrower kernel paths (QUENDRIX_WHISPER_F32, QUENDRIX_WHISPER_NO_AVX2,
// QUENDRIX_WHISPER_NO_AVX512, QUENDRIX_WHISPER_NO_VNNI, QUENDRIX_WHISPER_NO_BF16), so that tests cover every path on
// one machine.

namespace quendrix::whisper {

// Whether the switch is on: set to anything but "", "0", "false", "no" or "off" (in any case).
bool environmentSwitch(const char* name);

}  // namespace quendrix::whisper
