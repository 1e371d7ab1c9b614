// What the processor offers beyond the build's baseline, for hot loops that have a faster form.
// Such a form is compiled for its instruction set alone (a target attribute on its function) and
// taken only where has_avx2() says the processor runs it.
#pragma once

#if defined(__x86_64__) && (defined(__clang__) || defined(__GNUC__))
#include <immintrin.h>
#define TOLVA_HAVE_AVX2_TARGET 1
#endif

namespace tolva::rt {

inline bool has_avx2() noexcept {
#ifdef TOLVA_HAVE_AVX2_TARGET
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
#else
    return false;
#endif
}

}  // namespace tolva::rt
