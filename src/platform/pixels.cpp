#include "platform/pixels.h"

#include <cstring>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define FARLOOK_PIXELS_SSE2 1
#endif

namespace farlook::platform {

void bgrxToRGBA(const uint8_t* src, uint8_t* dst, size_t count) {
  size_t i = 0;
#ifdef FARLOOK_PIXELS_SSE2
  // Four pixels at a time: green kept, red and blue exchanged, alpha set.
  const __m128i green = _mm_set1_epi32(0x0000FF00);
  const __m128i low = _mm_set1_epi32(0x000000FF);
  const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xFF000000u));
  for (; i + 4 <= count; i += 4) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i * 4));
    const __m128i red = _mm_and_si128(_mm_srli_epi32(v, 16), low);
    const __m128i blue = _mm_slli_epi32(_mm_and_si128(v, low), 16);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i * 4),
                     _mm_or_si128(_mm_or_si128(_mm_and_si128(v, green), alpha), _mm_or_si128(red, blue)));
  }
#endif
  for (; i < count; ++i) {
    uint32_t v;
    std::memcpy(&v, src + i * 4, 4);
    // Little-endian word: byte 0 is the low byte. Swap bytes 0 and 2, set 3.
    v = (v & 0x0000FF00u) | ((v & 0xFFu) << 16) | ((v >> 16) & 0xFFu) | 0xFF000000u;
    std::memcpy(dst + i * 4, &v, 4);
  }
}

}  // namespace farlook::platform
