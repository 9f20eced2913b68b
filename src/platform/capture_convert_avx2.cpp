// The capture conversion with AVX2, compiled for that instruction set only inside these
// functions; the caller checks the processor first.
#include "platform/capture.hpp"

#include <immintrin.h>

#define VL_AVX2 __attribute__((target("avx2")))

namespace vl::platform::avx2 {

namespace {

// B, G, R, A -> R, G, B, 255 on eight pixels.
VL_AVX2 inline __m256i to_rgba(__m256i bgra)
{
    const __m256i order = _mm256_setr_epi8(2, 1, 0, -1, 6, 5, 4, -1, 10, 9, 8, -1, 14, 13, 12, -1, //
                                           2, 1, 0, -1, 6, 5, 4, -1, 10, 9, 8, -1, 14, 13, 12, -1);
    const __m256i opaque = _mm256_set1_epi32(int(0xff000000u));
    return _mm256_or_si256(_mm256_shuffle_epi8(bgra, order), opaque);
}

VL_AVX2 inline __m256i load(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
VL_AVX2 inline void store(uint8_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }

} // namespace

VL_AVX2 uint32_t convert_capture_row(const uint8_t* source, uint8_t* out, uint32_t out_width, bool halve)
{
    // Output pixels x .. x + 7. Halved: pixels 0, 2, ..., 14 of sixteen, the even 32-bit lanes of
    // both loads, then the 64-bit quarters back in order; the last block reads source pixel
    // 2 * out_width - 1 at most.
    auto eight = [&](uint32_t x) VL_AVX2 {
        if (!halve)
            return to_rgba(load(source + size_t(x) * 4));
        const uint8_t* p = source + size_t(x) * 8;
        __m256 a = _mm256_castsi256_ps(load(p));
        __m256 b = _mm256_castsi256_ps(load(p + 32));
        __m256i even = _mm256_castps_si256(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
        return to_rgba(_mm256_permute4x64_epi64(even, _MM_SHUFFLE(3, 1, 2, 0)));
    };
    if (out_width < 8)
        return 0;
    if (reinterpret_cast<uintptr_t>(out) % 4 != 0) {
        uint32_t end = out_width & ~7u;
        for (uint32_t x = 0; x < end; x += 8)
            store(out + size_t(x) * 4, eight(x));
        return end;
    }
    // The frame is read by another thread later, not by this one: streaming stores skip reading
    // the old buffer into the cache first. They need 32-byte alignment, so the first block is
    // written plainly and the aligned blocks start where alignment begins.
    store(out, eight(0));
    uint32_t x = uint32_t((32 - reinterpret_cast<uintptr_t>(out) % 32) % 32 / 4);
    for (; x + 8 <= out_width; x += 8)
        _mm256_stream_si256(reinterpret_cast<__m256i*>(out + size_t(x) * 4), eight(x));
    _mm_sfence();
    return x;
}

} // namespace vl::platform::avx2
