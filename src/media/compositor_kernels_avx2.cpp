// AVX2 versions of the bilinear passes and the blend, compiled for that instruction set only
// inside these functions; callers check the processor first.
#include "media/compositor_kernels.hpp"

#include <immintrin.h>

// Lets single functions use AVX2 while the rest of the program keeps its baseline instruction set.
// The lambdas below carry it too, since each is a function of its own.
#define VL_AVX2 __attribute__((target("avx2")))

namespace vl::media::kernels::avx2 {

VL_AVX2 uint64_t horizontal(const uint8_t* row, const uint32_t* offsets, const uint32_t* weights, uint64_t columns,
                            uint16_t* out)
{
    // Two pixels (8 bytes) per column -> r0 r1 g0 g1 b0 b1 a0 a1 as 16-bit values, so that one
    // multiply-add per channel pair gives w0 * p0 + w1 * p1 exactly (at most 65280).
    const __m256i first = _mm256_setr_epi8(0, -1, 4, -1, 1, -1, 5, -1, 2, -1, 6, -1, 3, -1, 7, -1, //
                                           0, -1, 4, -1, 1, -1, 5, -1, 2, -1, 6, -1, 3, -1, 7, -1);
    // Each 128-bit lane holds two columns of 8 bytes: `first` spreads the lower one and `second`
    // the upper one. An index of -1 writes a zero byte, which widens the values to 16 bits.
    const __m256i second = _mm256_setr_epi8(8, -1, 12, -1, 9, -1, 13, -1, 10, -1, 14, -1, 11, -1, 15, -1, //
                                            8, -1, 12, -1, 9, -1, 13, -1, 10, -1, 14, -1, 11, -1, 15, -1);
    const __m256i pick_ac = _mm256_setr_epi32(0, 0, 0, 0, 2, 2, 2, 2);
    const __m256i pick_bd = _mm256_setr_epi32(1, 1, 1, 1, 3, 3, 3, 3);
    const uint64_t end = columns & ~uint64_t{3};
    for (uint64_t i = 0; i < end; i += 4) {
        // Loads exactly 8 bytes, the block that the offset table keeps inside the row; a full
        // 16-byte load could run past its end.
        const __m128i a = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + offsets[i]));
        const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + offsets[i + 1]));
        const __m128i c = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + offsets[i + 2]));
        const __m128i d = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + offsets[i + 3]));
        const __m256i pixels = _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_unpacklo_epi64(a, b)),
                                                       _mm_unpacklo_epi64(c, d), 1);
        // The upper half is undefined after the cast, which does no harm because the permutes pick
        // only elements 0 to 3.
        const __m256i w = _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(weights + i)));
        // Column a sits in the low lane and c in the high lane, so weight pairs 0 and 2 are
        // repeated four times each, once per channel.
        const __m256i ac = _mm256_madd_epi16(_mm256_shuffle_epi8(pixels, first), _mm256_permutevar8x32_epi32(w, pick_ac));
        const __m256i bd = _mm256_madd_epi16(_mm256_shuffle_epi8(pixels, second), _mm256_permutevar8x32_epi32(w, pick_bd));
        // In-lane pack: A B | C D, the columns' order.
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i * 4), _mm256_packus_epi32(ac, bd));
    }
    return end;
}

VL_AVX2 uint64_t horizontal_pairs(const uint8_t* row, const PairTable& table, uint64_t columns, uint16_t* out)
{
    // Whole groups of four columns use two complete table pairs, so an odd last column, which has
    // no pair, is never looked up here.
    const uint64_t end = columns & ~uint64_t{3};
    for (uint64_t i = 0; i < end; i += 4) {
        const uint64_t p = i / 2;
        auto pair = [&](uint64_t q) VL_AVX2 {
            const __m256i bytes = _mm256_broadcastsi128_si256(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + table.bases[q])));
            const __m256i shuffle = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(table.shuffles.data() + q * 32));
            const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(table.weights.data() + q * 8));
            return _mm256_madd_epi16(_mm256_shuffle_epi8(bytes, shuffle), w); // A | B
        };
        // The unsigned pack matters: sums reach 65280, and a signed pack would clamp them at
        // 32767. The 0xD8 permute then swaps the middle quarters to give A B C D.
        const __m256i packed = _mm256_packus_epi32(pair(p), pair(p + 1)); // A C | B D
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i * 4), _mm256_permute4x64_epi64(packed, 0xD8));
    }
    return end;
}

VL_AVX2 uint64_t vertical(const uint16_t* h0, const uint16_t* h1, uint32_t frac, uint64_t channels, uint8_t* out,
                          bool opaque)
{
    // The horizontal sums need all 16 bits; offset them by 32768 to use the signed multiply-add
    // and add the offset back: w0 (h0 - 32768) + w1 (h1 - 32768) = sum - 256 * 32768.
    const __m256i w = _mm256_set1_epi32(static_cast<int>((256 - frac) | (frac << 16)));
    // Flipping the top bit subtracts 32768 when the value is read as signed: 65280 becomes 32512.
    const __m256i flip = _mm256_set1_epi16(static_cast<short>(0x8000));
    // The first term restores the offset, since the weights add up to 256, and the second rounds.
    // For two sums of 65280 the total is 8323072 + 8421376 = 16744448, which shifts down to 255.
    const __m256i bias = _mm256_set1_epi32(256 * 32768 + 32768);
    // The top byte of each little-endian 32-bit pixel is alpha; or-ing it with 255 overrides
    // whatever was sampled, and or-ing with 0 leaves it.
    const __m256i alpha = _mm256_set1_epi32(opaque ? static_cast<int>(0xFF000000u) : 0);
    auto half = [&](const uint16_t* p0, const uint16_t* p1) VL_AVX2 {
        const __m256i a = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p0)), flip);
        const __m256i b = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p1)), flip);
        // Interleaving puts h0 and h1 of one channel side by side, matching the weight pair. The
        // unpack and the pack below both work within lanes, so their reordering cancels out.
        const __m256i lo = _mm256_srli_epi32(_mm256_add_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi16(a, b), w), bias), 16);
        const __m256i hi = _mm256_srli_epi32(_mm256_add_epi32(_mm256_madd_epi16(_mm256_unpackhi_epi16(a, b), w), bias), 16);
        return _mm256_packs_epi32(lo, hi); // back in channel order, 16 values
    };
    const uint64_t end = channels & ~uint64_t{31};
    for (uint64_t k = 0; k < end; k += 32) {
        const __m256i x = half(h0 + k, h1 + k);
        const __m256i y = half(h0 + k + 16, h1 + k + 16);
        // Packing x and y leaves their halves interleaved by lane, x0 y0 x1 y1; 0xD8 puts them
        // back as x0 x1 y0 y1.
        const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(x, y), 0xD8);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k), _mm256_or_si256(bytes, alpha));
    }
    return end;
}

VL_AVX2 uint64_t blend_pixels(const uint8_t* source, uint8_t* target, uint64_t count)
{
    // Copies the 16-bit alpha of each pixel over its four channels; a lane holds two pixels, with
    // alphas at bytes 6 and 14.
    const __m256i spread_alpha = _mm256_setr_epi8(6, 7, 6, 7, 6, 7, 6, 7, 14, 15, 14, 15, 14, 15, 14, 15, //
                                                  6, 7, 6, 7, 6, 7, 6, 7, 14, 15, 14, 15, 14, 15, 14, 15);
    const __m256i full = _mm256_set1_epi16(255);
    const __m256i one = _mm256_set1_epi16(1);
    // Selects the blended value for the three colour channels and the old target value for the
    // fourth, so the target's alpha survives.
    const __m256i colour = _mm256_setr_epi16(-1, -1, -1, 0, -1, -1, -1, 0, -1, -1, -1, 0, -1, -1, -1, 0);
    auto four = [&](__m128i s8, __m128i t8) VL_AVX2 {
        const __m256i s = _mm256_cvtepu8_epi16(s8);
        const __m256i t = _mm256_cvtepu8_epi16(t8);
        const __m256i a = _mm256_shuffle_epi8(s, spread_alpha);
        // s a + t (255 - a) <= 65025 fits 16 bits; x / 255 == (x + 1 + (x >> 8)) >> 8 there.
        const __m256i x = _mm256_add_epi16(_mm256_mullo_epi16(s, a), _mm256_mullo_epi16(t, _mm256_sub_epi16(full, a)));
        // This equals the truncating division of the portable loop: 38300 + 1 + 149 = 38450 gives
        // 150, and at the upper limit 65025 + 1 + 254 = 65280 gives 255 without overflowing.
        const __m256i q = _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(x, one), _mm256_srli_epi16(x, 8)), 8);
        return _mm256_or_si256(_mm256_and_si256(colour, q), _mm256_andnot_si256(colour, t));
    };
    // Eight pixels fill one 32-byte register; the caller blends the remaining 0 to 7.
    const uint64_t end = count & ~uint64_t{7};
    for (uint64_t i = 0; i < end; i += 8) {
        const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(source + i * 4));
        const __m256i t = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(target + i * 4));
        const __m256i lo = four(_mm256_castsi256_si128(s), _mm256_castsi256_si128(t));
        const __m256i hi = four(_mm256_extracti128_si256(s, 1), _mm256_extracti128_si256(t, 1));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(target + i * 4),
                            _mm256_permute4x64_epi64(_mm256_packus_epi16(lo, hi), 0xD8));
    }
    return end;
}

} // namespace vl::media::kernels::avx2
