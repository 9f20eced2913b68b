#pragma once
// The compositor's pixel loops: 8-bit fixed-point bilinear sampling and alpha blending.
// `*_reference` follow the arithmetic literally, pixel by pixel; the others split the sampling
// into a horizontal pass (exact sums kept as 16-bit values) and a vertical pass, which gives
// the same bytes, with AVX2 where the processor has it.

#include <cstdint>
#include <span>
#include <vector>

namespace vl::media::kernels {

// One destination column or row: the two source positions and the weight of the second,
// in 1/256 pixel.
struct Tap {
    uint32_t index0;
    uint32_t index1;
    uint32_t frac;
};

// Taps of `destination` pixels sampling the source window [first, first + length).
// Signed 64-bit: the centre formula goes below zero and beyond 32 bits at 4K.
std::vector<Tap> axis_taps(uint64_t first, uint64_t length, uint64_t destination);

struct BilinearJob {
    const uint8_t* source; // RGBA rows
    uint64_t source_width; // pixels per source row
    uint64_t source_stride; // bytes per source row
    std::span<const Tap> columns;
    std::span<const Tap> rows;
    uint8_t* target; // top-left pixel of the destination block
    uint64_t target_stride;
    // Opaque: R, G, B as sampled, alpha 255. Blend: over the target by the sampled alpha, the
    // target's alpha kept.
    bool blend;
};

enum class Isa { Portable, Avx2 };
bool isa_available(Isa isa);
Isa best_isa();

void bilinear_reference(const BilinearJob& job);
// Blocks of 2^19 pixels or more are split into row bands shared with the compose helpers.
void bilinear(const BilinearJob& job, Isa isa = best_isa());

// Blends `count` straight-alpha RGBA pixels over `target`: alpha 0 leaves it, 255 copies R, G
// and B, otherwise (s * a + t * (255 - a)) / 255; the target's alpha is never changed.
void blend_pixels_reference(const uint8_t* source, uint8_t* target, uint64_t count);
void blend_pixels(const uint8_t* source, uint8_t* target, uint64_t count, Isa isa = best_isa());

// The AVX2 halves, defined in their own file.
namespace avx2 {
// Columns taken two at a time from one 16-byte load: per pair the load offset, a byte shuffle
// that picks both columns' pixel pairs, and their weights. Usable when every pair's four
// pixels lie within 16 bytes, as they do when scaling up or down to half size.
struct PairTable {
    std::vector<uint32_t> bases;
    std::vector<uint8_t> shuffles; // 32 bytes a pair
    std::vector<uint32_t> weights; // 8 a pair
};
// False when some pair does not fit; `offsets` and `weights` as for `horizontal`.
bool build_pair_table(const uint32_t* offsets, const uint32_t* weights, uint64_t columns, uint64_t row_bytes,
                      PairTable& table);
uint64_t horizontal_pairs(const uint8_t* row, const PairTable& table, uint64_t columns, uint16_t* out);

// out[4 i + c] = w0 * row[offset_i + c] + w1 * row[offset_i + 4 + c] with the weight pair
// (w0 | w1 << 16) of column i, for the first `columns & ~3` columns; returns how many it did.
uint64_t horizontal(const uint8_t* row, const uint32_t* offsets, const uint32_t* weights, uint64_t columns,
                    uint16_t* out);
// (w0 * h0 + w1 * h1 + 32768) >> 16 per channel, alpha forced to 255 when `opaque`; for the
// first `channels & ~31` channels; returns how many it did.
uint64_t vertical(const uint16_t* h0, const uint16_t* h1, uint32_t frac, uint64_t channels, uint8_t* out,
                  bool opaque);
uint64_t blend_pixels(const uint8_t* source, uint8_t* target, uint64_t count);
} // namespace avx2

} // namespace vl::media::kernels
