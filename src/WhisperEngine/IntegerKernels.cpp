#include "WhisperEngine/PackedKernels.h"
#include "WhisperEngine/Switches.h"

#include <cstdlib>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace quendrix::whisper {

#if defined(__x86_64__)

#pragma GCC push_options
#pragma GCC target("avx2,fma,f16c,avx512f,avx512bw,avx512vl,avx512vnni")
namespace vnni512 {
#define QK_LANES 16
#define QK_VNNI 1
#define QK_AVXVNNI 0
#include "WhisperEngine/IntegerKernels.inc"
#undef QK_LANES
#undef QK_VNNI
#undef QK_AVXVNNI
}  // namespace vnni512
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx2,fma,f16c,avxvnni")
namespace avxvnni {
#define QK_LANES 8
#define QK_VNNI 1
#define QK_AVXVNNI 1
#include "WhisperEngine/IntegerKernels.inc"
#undef QK_LANES
#undef QK_VNNI
#undef QK_AVXVNNI
}  // namespace avxvnni
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx2,fma,f16c")
namespace avx2 {
#define QK_LANES 8
#define QK_VNNI 0
#define QK_AVXVNNI 0
#include "WhisperEngine/IntegerKernels.inc"
#undef QK_LANES
#undef QK_VNNI
#undef QK_AVXVNNI
}  // namespace avx2
#pragma GCC pop_options

namespace {


#define QK_SET(ns, label) \
  IntegerKernelSet { label, ns::kPanelRows, ns::quantizeRows, ns::blockRowsTimesFewInputs, ns::packPanel, ns::panelTimesBlock }

const IntegerKernelSet kVnni512 = QK_SET(vnni512, "avx512-vnni");
const IntegerKernelSet kAvxVnni = QK_SET(avxvnni, "avx-vnni");
const IntegerKernelSet kAvx2 = QK_SET(avx2, "avx2");

bool forced(const char* name) { return environmentSwitch(name); }

const IntegerKernelSet* choose() {
  if (forced("QUENDRIX_WHISPER_F32") || forced("QUENDRIX_WHISPER_NO_AVX2")) return nullptr;
  if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma") || !__builtin_cpu_supports("f16c")) {
    return nullptr;
  }
  const bool vnni = !forced("QUENDRIX_WHISPER_NO_VNNI");
  if (vnni && !forced("QUENDRIX_WHISPER_NO_AVX512") && __builtin_cpu_supports("avx512f") &&
      __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") &&
      __builtin_cpu_supports("avx512vnni")) {
    return &kVnni512;
  }
  if (vnni && __builtin_cpu_supports("avxvnni")) return &kAvxVnni;
  return &kAvx2;
}

}  // namespace

const IntegerKernelSet* integerKernels() {
  static const IntegerKernelSet* const chosen = choose();
  return chosen;
}

#else

const IntegerKernelSet* integerKernels() { return nullptr; }

#endif

}  // namespace quendrix::whisper
