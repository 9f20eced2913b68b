/*
 * Scales RGBA blocks by bilinear sampling and blends pixels by alpha, in integer arithmetic
 * throughout. Source positions and weights are worked out once per axis as taps; each target row
 * is then mixed from two horizontally sampled source rows, which are kept so that neighbouring
 * target rows can reuse them. The vector routines handle a leading run of whole groups and return
 * how far they got, and the portable loops finish from there, so both must round alike. Large jobs
 * are cut into row bands that share the source and write separate target rows.
 */
#include "media/compositor_kernels.hpp"

#include "media/compositor_helpers.hpp"

#include <algorithm>
#include <array>

namespace vl::media::kernels {

// Maps pixel centres to pixel centres. Shrinking 4 pixels to 2 gives s = 128 and 640, so target 0
// mixes pixels 0 and 1 half and half, and target 1 mixes pixels 2 and 3. An empty window yields
// all-zero taps.
std::vector<Tap> axis_taps(uint64_t first, uint64_t length, uint64_t destination)
{
    std::vector<Tap> taps(destination);
    if (length == 0)
        return taps;
    const auto len = static_cast<int64_t>(length);
    const auto dst = static_cast<int64_t>(destination);
    for (int64_t i = 0; i < dst; ++i) {
        // Enlarging 2 pixels to 4 gives -64, 64, 192 and 320 for s; the first is raised to 0 so
        // that the left edge repeats pixel 0.
        const int64_t s = std::max<int64_t>((2 * i + 1) * len * 128 / dst - 128, 0);
        const int64_t p0 = std::min<int64_t>(s / 256, len - 1);
        // Past the last pixel both taps name that pixel. The fraction may then be non-zero, as for
        // s = 320 above, but the two weights still add up to 256.
        const int64_t p1 = std::min<int64_t>(p0 + 1, len - 1);
        taps[static_cast<size_t>(i)] = {static_cast<uint32_t>(static_cast<int64_t>(first) + p0),
                                        static_cast<uint32_t>(static_cast<int64_t>(first) + p1),
                                        static_cast<uint32_t>(s % 256)};
    }
    return taps;
}

bool isa_available(Isa isa)
{
    switch (isa) {
    case Isa::Portable:
        return true;
    case Isa::Avx2:
        return __builtin_cpu_supports("avx2");
    }
    return false;
}

Isa best_isa()
{
    // The processor is asked once; later calls reuse the answer.
    static const Isa isa = isa_available(Isa::Avx2) ? Isa::Avx2 : Isa::Portable;
    return isa;
}

namespace {

// The division rounds down: s = 200, t = 100, a = 128 gives 38300 / 255 = 150. Every blend variant
// has to reproduce this truncation.
inline uint8_t blend_channel(uint32_t s, uint32_t t, uint32_t a)
{
    return static_cast<uint8_t>((s * a + t * (255 - a)) / 255);
}

} // namespace

void bilinear_reference(const BilinearJob& job)
{
    for (size_t j = 0; j < job.rows.size(); ++j) {
        const Tap ty = job.rows[j];
        const uint8_t* row0 = job.source + ty.index0 * job.source_stride;
        const uint8_t* row1 = job.source + ty.index1 * job.source_stride;
        uint8_t* out = job.target + j * job.target_stride;
        for (size_t i = 0; i < job.columns.size(); ++i, out += 4) {
            const Tap tx = job.columns[i];
            // The four weights add up to 65536, so the largest sum is 255 * 65536 + 32768 and fits
            // 32 bits. The 32768 added below makes the shift by 16 round to nearest.
            const uint32_t w00 = (256 - tx.frac) * (256 - ty.frac);
            const uint32_t w10 = tx.frac * (256 - ty.frac);
            const uint32_t w01 = (256 - tx.frac) * ty.frac;
            const uint32_t w11 = tx.frac * ty.frac;
            const uint8_t* p00 = row0 + tx.index0 * 4;
            const uint8_t* p10 = row0 + tx.index1 * 4;
            const uint8_t* p01 = row1 + tx.index0 * 4;
            const uint8_t* p11 = row1 + tx.index1 * 4;
            uint32_t sum[4];
            for (int c = 0; c < 4; ++c)
                sum[c] = w00 * p00[c] + w10 * p10[c] + w01 * p01[c] + w11 * p11[c] + 32768;
            if (!job.blend) {
                out[0] = static_cast<uint8_t>(sum[0] >> 16);
                out[1] = static_cast<uint8_t>(sum[1] >> 16);
                out[2] = static_cast<uint8_t>(sum[2] >> 16);
                out[3] = 255;
                continue;
            }
            const uint32_t a = sum[3] >> 16;
            if (a == 0)
                continue;
            // 16711679 is 255 * 65536 - 1, so this holds exactly when the rounded alpha is 255 and
            // the colour can be copied unblended.
            if (sum[3] > 16711679) {
                out[0] = static_cast<uint8_t>(sum[0] >> 16);
                out[1] = static_cast<uint8_t>(sum[1] >> 16);
                out[2] = static_cast<uint8_t>(sum[2] >> 16);
                continue;
            }
            for (int c = 0; c < 3; ++c)
                out[c] = blend_channel(sum[c] >> 16, out[c], a);
        }
    }
}

void blend_pixels_reference(const uint8_t* source, uint8_t* target, uint64_t count)
{
    for (uint64_t i = 0; i < count; ++i, source += 4, target += 4) {
        const uint32_t a = source[3];
        if (a == 0)
            continue;
        if (a == 255) {
            target[0] = source[0];
            target[1] = source[1];
            target[2] = source[2];
            continue;
        }
        for (int c = 0; c < 3; ++c)
            target[c] = blend_channel(source[c], target[c], a);
    }
}

void blend_pixels(const uint8_t* source, uint8_t* target, uint64_t count, Isa isa)
{
    // The vector version returns the number of pixels it finished, a multiple of 8; the loop below
    // starts there and takes the rest.
    uint64_t done = isa == Isa::Avx2 ? avx2::blend_pixels(source, target, count) : 0;
    // Alpha 0 and 255 fall out of the general formula, so one loop serves every pixel.
    for (uint64_t i = done; i < count; ++i) {
        const uint32_t a = source[i * 4 + 3];
        for (int c = 0; c < 3; ++c)
            target[i * 4 + c] = blend_channel(source[i * 4 + c], target[i * 4 + c], a);
    }
}

namespace {

// Per-column load offset and weight pair for the vector horizontal pass: both source pixels
// are read as one 8-byte block that never leaves the source row.
struct HorizontalTable {
    std::vector<uint32_t> offsets;
    std::vector<uint32_t> weights;
};

// Needs a source at least two pixels wide, because each 8-byte block covers two neighbouring
// pixels. Columns with distinct taps keep their own weights, with the first in the low 16 bits and
// the second in the high 16.
HorizontalTable horizontal_table(std::span<const Tap> columns, uint64_t source_width)
{
    HorizontalTable table;
    table.offsets.resize(columns.size());
    table.weights.resize(columns.size());
    for (size_t i = 0; i < columns.size(); ++i) {
        const Tap t = columns[i];
        uint32_t first = t.index0, w0 = 256 - t.frac, w1 = t.frac;
        if (t.index1 == t.index0) {
            // Both taps on one pixel: 256 times it, read from whichever block stays in the row.
            if (t.index0 + 1 < source_width) {
                w0 = 256;
                w1 = 0;
            } else {
                // On the last pixel of the row the block starts one pixel earlier and all the
                // weight goes to its second half; starting at the pixel itself would read 4 bytes
                // past the row.
                first = t.index0 - 1;
                w0 = 0;
                w1 = 256;
            }
        }
        table.offsets[i] = first * 4;
        table.weights[i] = w0 | (w1 << 16);
    }
    return table;
}

// The weights add up to 256, so a sum is at most 256 * 255 = 65280 and is stored without rounding.
// Rounding here as well as in the vertical pass would change the result.
void horizontal_portable(const uint8_t* row, std::span<const Tap> columns, uint64_t from, uint16_t* out)
{
    for (uint64_t i = from; i < columns.size(); ++i) {
        const Tap t = columns[i];
        const uint8_t* a = row + t.index0 * 4;
        const uint8_t* b = row + t.index1 * 4;
        for (int c = 0; c < 4; ++c)
            out[i * 4 + c] = static_cast<uint16_t>((256 - t.frac) * a[c] + t.frac * b[c]);
    }
}

void vertical_portable(const uint16_t* h0, const uint16_t* h1, uint32_t frac, uint64_t from, uint64_t channels,
                       uint8_t* out, bool opaque)
{
    for (uint64_t k = from; k < channels; ++k)
        out[k] = static_cast<uint8_t>(((256 - frac) * h0[k] + frac * h1[k] + 32768) >> 16);
    // The start is the first alpha byte at or after `from`, for example 35 for 32. This runs after
    // the colour loop because that loop also writes the sampled alpha.
    if (opaque)
        for (uint64_t k = from - from % 4 + 3; k < channels; k += 4)
            out[k] = 255;
}

} // namespace

bool avx2::build_pair_table(const uint32_t* offsets, const uint32_t* weights, uint64_t columns, uint64_t row_bytes,
                            PairTable& table)
{
    if (row_bytes < 16)
        return false;
    const uint64_t pairs = columns / 2;
    table.bases.resize(pairs);
    table.shuffles.resize(pairs * 32);
    table.weights.resize(pairs * 8);
    for (uint64_t p = 0; p < pairs; ++p) {
        const uint32_t a = offsets[2 * p], b = offsets[2 * p + 1];
        // Keep the 16-byte load inside the row.
        const uint32_t base = std::min<uint32_t>(a, static_cast<uint32_t>(row_bytes - 16));
        // At half size a pair has offsets such as 0 and 8 and ends at byte 16, which fits.
        // Shrinking 6 pixels to 2 gives offsets 4 and 16, a span of 20 bytes, so the whole table
        // is refused and the caller uses one load per column.
        if (a < base || b < base || b + 8 - base > 16)
            return false;
        table.bases[p] = base;
        uint8_t* shuffle = table.shuffles.data() + p * 32;
        for (int lane = 0; lane < 2; ++lane) {
            // Near the row end the base is pulled back: in a 32-byte row, a column at offset 24
            // loads from 16 and finds its pixels at 8.
            const auto at = static_cast<uint8_t>((lane == 0 ? a : b) - base);
            // r0 r1 g0 g1 b0 b1 a0 a1, each byte widened to 16 bits (0x80 gives a zero byte).
            for (int c = 0; c < 4; ++c) {
                shuffle[lane * 16 + c * 4 + 0] = static_cast<uint8_t>(at + c);
                shuffle[lane * 16 + c * 4 + 1] = 0x80;
                shuffle[lane * 16 + c * 4 + 2] = static_cast<uint8_t>(at + 4 + c);
                shuffle[lane * 16 + c * 4 + 3] = 0x80;
            }
            for (int k = 0; k < 4; ++k)
                table.weights[p * 8 + lane * 4 + k] = weights[2 * p + lane];
        }
    }
    return true;
}

namespace {

void bilinear_rows(const BilinearJob& job, Isa isa)
{
    const uint64_t columns = job.columns.size();
    if (columns == 0 || job.rows.empty())
        return;
    // A one-pixel-wide source has no 8-byte block to load, so its horizontal pass stays portable;
    // the vertical pass can still use AVX2.
    const bool vector_rows = isa == Isa::Avx2 && job.source_width >= 2;
    HorizontalTable table;
    avx2::PairTable pairs;
    bool use_pairs = false;
    if (vector_rows) {
        table = horizontal_table(job.columns, job.source_width);
        use_pairs = avx2::build_pair_table(table.offsets.data(), table.weights.data(), columns,
                                           job.source_width * 4, pairs);
    }

    const uint64_t channels = columns * 4;
    // The bytes of a source row that the columns read; the next rows are fetched ahead, since
    // whole frames do not stay in the cache between calls.
    const uint64_t row_first = uint64_t{job.columns.front().index0} * 4;
    const uint64_t row_last = uint64_t{job.columns.back().index1} * 4 + 4;
    // The taps rise along each axis, so the front and back entries bound the bytes and rows that
    // are read.
    const uint64_t last_row = job.rows.back().index1;
    auto prefetch_row = [&](uint64_t index) {
        if (index > last_row)
            return;
        const uint8_t* row = job.source + index * job.source_stride;
        for (uint64_t at = row_first; at < row_last; at += 64)
            __builtin_prefetch(row + at);
    };
    std::array<std::vector<uint16_t>, 2> cache{std::vector<uint16_t>(channels), std::vector<uint16_t>(channels)};
    std::array<int64_t, 2> cached{-1, -1};
    // Horizontal pass of source row `index`, computed at most once while consecutive
    // destination rows need it; `keep` is the other row this destination row needs.
    auto horizontal_row = [&](uint32_t index, int64_t keep) -> const uint16_t* {
        for (int k = 0; k < 2; ++k)
            if (cached[k] == index)
                return cache[k].data();
        // The row that the same target row also needs must survive: h0 still points into its
        // buffer when h1 is computed. Going from rows 1 and 2 to rows 2 and 3, only row 3 is
        // sampled, over row 1.
        const int slot = cached[0] == keep ? 1 : 0;
        const uint8_t* row = job.source + index * job.source_stride;
        uint64_t done = use_pairs ? avx2::horizontal_pairs(row, pairs, columns, cache[slot].data())
            : vector_rows
            ? avx2::horizontal(row, table.offsets.data(), table.weights.data(), columns, cache[slot].data())
            : 0;
        horizontal_portable(row, job.columns, done, cache[slot].data());
        cached[slot] = index;
        prefetch_row(index + 2);
        return cache[slot].data();
    };

    // Blending needs the old target pixels, so the sampled row goes to a scratch buffer first;
    // opaque jobs write straight to the target.
    std::vector<uint8_t> sampled(job.blend ? channels : 0);
    for (size_t j = 0; j < job.rows.size(); ++j) {
        const Tap t = job.rows[j];
        const uint16_t* h0 = horizontal_row(t.index0, t.index1);
        const uint16_t* h1 = horizontal_row(t.index1, t.index0);
        uint8_t* target = job.target + j * job.target_stride;
        uint8_t* out = job.blend ? sampled.data() : target;
        const bool opaque = !job.blend;
        uint64_t done = isa == Isa::Avx2 ? avx2::vertical(h0, h1, t.frac, channels, out, opaque) : 0;
        vertical_portable(h0, h1, t.frac, done, channels, out, opaque);
        if (job.blend)
            blend_pixels(sampled.data(), target, columns, isa);
    }
}

} // namespace

void bilinear(const BilinearJob& job, Isa isa)
{
    // Large blocks (a whole canvas, say) are shared out in bands of rows; each band samples
    // its own rows, so the result is the same bytes.
    constexpr uint64_t kBandPixels = uint64_t{1} << 19;
    const uint64_t rows = job.rows.size();
    // A 960 x 540 block has 518400 pixels and stays on the caller, while 1280 x 720 is split. The
    // row minimum gives each band at least two rows.
    if (job.columns.size() * rows < kBandPixels || rows < 2 * (1 + kComposeHelpers)) {
        bilinear_rows(job, isa);
        return;
    }
    constexpr int bands = 1 + kComposeHelpers;
    run_in_bands(bands, [&](int band) {
        // Each band ends where the next begins, so no row is skipped or done twice even when the
        // division is uneven: 1000 rows split at 333 and 666.
        const uint64_t first = rows * static_cast<uint64_t>(band) / bands;
        const uint64_t end = rows * static_cast<uint64_t>(band + 1) / bands;
        BilinearJob part = job;
        part.rows = job.rows.subspan(first, end - first);
        part.target = job.target + first * job.target_stride;
        bilinear_rows(part, isa);
    });
}

} // namespace vl::media::kernels
