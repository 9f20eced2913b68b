// RGBA to NV12.
//   1. pixel formulas (the reference every kernel matches)
//   2. row-pair kernels: scalar and AVX2
//   3. the worker pool "zqk-nv12-1..3"
//   4. rgba_to_nv12: black frame, nearest-neighbour scaling, banded same-size conversion
#include "media/nv12.hpp"

#include "base/thread.hpp"

#include <algorithm>
#include <barrier>
#include <cstring>
#include <exception>
#include <fmt/format.h>
#include <immintrin.h>
#include <mutex>
#include <stdexcept>

namespace vl::media {

namespace {

// Frames from 1440p's pixel count up are converted on the pool. Waking three workers costs
// about 0.1 ms of wall time and 0.4 ms of processor time a frame here: at 1440p the pool halves
// the wall time for a third more processor time, at 1080p it saves a quarter for twice the
// processor time, and below a megapixel it is slower than one thread (bench_nv12).
constexpr uint64_t nv12_pool_min_pixels = uint64_t {2560} * 1440;

// ---- 1. pixel formulas -------------------------------------------------------------------

inline uint8_t luma(int r, int g, int b) { return static_cast<uint8_t>(((47 * r + 157 * g + 16 * b + 128) >> 8) + 16); }

// One 2 x 2 block: four RGBA pixels to four luma bytes and one U, V pair.
inline void convert_block(const uint8_t* p00, const uint8_t* p01, const uint8_t* p10, const uint8_t* p11,
                          uint8_t* y_top, uint8_t* y_bottom, uint8_t* uv)
{
    y_top[0] = luma(p00[0], p00[1], p00[2]);
    y_top[1] = luma(p01[0], p01[1], p01[2]);
    y_bottom[0] = luma(p10[0], p10[1], p10[2]);
    y_bottom[1] = luma(p11[0], p11[1], p11[2]);
    const int rm = (p00[0] + p01[0] + p10[0] + p11[0] + 2) >> 2;
    const int gm = (p00[1] + p01[1] + p10[1] + p11[1] + 2) >> 2;
    const int bm = (p00[2] + p01[2] + p10[2] + p11[2] + 2) >> 2;
    // Saturated yellows reach 15 on U; V stays within 16..240.
    const int u = std::max(((-26 * rm - 87 * gm + 112 * bm + 128) >> 8) + 128, 16);
    const int v = ((112 * rm - 102 * gm - 10 * bm + 128) >> 8) + 128;
    uv[0] = static_cast<uint8_t>(u);
    uv[1] = static_cast<uint8_t>(v);
}

// ---- 2. row-pair kernels -----------------------------------------------------------------

struct RowPair {
    const uint8_t* top;
    const uint8_t* bottom;
    uint8_t* y_top;
    uint8_t* y_bottom;
    uint8_t* uv;
};

RowPair row_pair(const Nv12Job& job, uint64_t r)
{
    const uint64_t w = job.width;
    const Nv12Planes& out = job.out;
    return {job.src + 2 * r * w * 4, job.src + (2 * r + 1) * w * 4, out.y + 2 * r * out.y_stride,
            out.y + (2 * r + 1) * out.y_stride, out.uv + r * out.uv_stride};
}

// Columns [from, width) of one row pair; `from` and `width` are even.
void convert_columns_scalar(const RowPair& p, uint64_t from, uint64_t width)
{
    for (uint64_t x = from; x < width; x += 2) {
        const uint8_t* t = p.top + x * 4;
        const uint8_t* b = p.bottom + x * 4;
        convert_block(t, t + 4, b, b + 4, p.y_top + x, p.y_bottom + x, p.uv + x);
    }
}

#define VL_AVX2 __attribute__((target("avx2")))

VL_AVX2 inline __m256i load8(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }

// 47R + 157G + 16B of 8 pixels, as [47R + 157G, 16B] 16-bit pairs: 157G is 128G (G's byte
// moved down one bit) plus 29G, so every product fits pmaddubsw.
VL_AVX2 inline __m256i luma_parts8(__m256i v)
{
    const __m256i coefficients = _mm256_set1_epi32(0x00101D2F); // 47, 29, 16, 0
    const __m256i green_byte = _mm256_set1_epi32(0x0000FF00);
    const __m256i g128 = _mm256_srli_epi16(_mm256_and_si256(v, green_byte), 1);
    return _mm256_add_epi16(_mm256_maddubs_epi16(v, coefficients), g128);
}

// Luma of 32 pixels. ((s + 128) >> 8) + 16 is (s + 128 + 16 * 256) >> 8, and s + 4224 stays
// below 65536, so 16-bit wrapping adds are exact.
VL_AVX2 inline void luma32(const uint8_t* src, uint8_t* dst)
{
    const __m256i in_order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    const __m256i offset = _mm256_set1_epi16(128 + 16 * 256);
    const __m256i low = _mm256_hadd_epi16(luma_parts8(load8(src)), luma_parts8(load8(src + 32)));
    const __m256i high = _mm256_hadd_epi16(luma_parts8(load8(src + 64)), luma_parts8(load8(src + 96)));
    const __m256i packed = _mm256_packus_epi16(_mm256_srli_epi16(_mm256_add_epi16(low, offset), 8),
                                               _mm256_srli_epi16(_mm256_add_epi16(high, offset), 8));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), _mm256_permutevar8x32_epi32(packed, in_order));
}

// 8 pixels of a row to the channel sums of their 4 horizontal pairs: [R, G, B, A] words.
VL_AVX2 inline __m256i pair_sums8(__m256i v)
{
    const __m256i by_pair = _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15, //
                                             0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
    return _mm256_maddubs_epi16(_mm256_shuffle_epi8(v, by_pair), _mm256_set1_epi8(1));
}

// U and V of the 4 blocks under 8 columns of a row pair: [U0, U1, V0, V1 | U2, U3, V2, V3].
VL_AVX2 inline __m256i chroma4(const uint8_t* top, const uint8_t* bottom)
{
    const __m256i sums = _mm256_add_epi16(pair_sums8(load8(top)), pair_sums8(load8(bottom)));
    const __m256i means = _mm256_srli_epi16(_mm256_add_epi16(sums, _mm256_set1_epi16(2)), 2);
    const __m256i u = _mm256_madd_epi16(means, _mm256_setr_epi16(-26, -87, 112, 0, -26, -87, 112, 0, -26, -87, 112, 0,
                                                                 -26, -87, 112, 0));
    const __m256i v = _mm256_madd_epi16(means, _mm256_setr_epi16(112, -102, -10, 0, 112, -102, -10, 0, 112, -102, -10,
                                                                 0, 112, -102, -10, 0));
    // ((t + 128) >> 8) + 128 is (t + 128 + 128 * 256) >> 8.
    const __m256i uv = _mm256_hadd_epi32(u, v);
    const __m256i shifted = _mm256_srai_epi32(_mm256_add_epi32(uv, _mm256_set1_epi32(128 + 128 * 256)), 8);
    // V never falls below 16, so raising both is raising U alone.
    return _mm256_max_epi32(shifted, _mm256_set1_epi32(16));
}

// U, V pairs of the 16 blocks under 32 columns.
VL_AVX2 inline void chroma16(const uint8_t* top, const uint8_t* bottom, uint8_t* dst)
{
    const __m256i words_low = _mm256_packs_epi32(chroma4(top, bottom), chroma4(top + 32, bottom + 32));
    const __m256i words_high = _mm256_packs_epi32(chroma4(top + 64, bottom + 64), chroma4(top + 96, bottom + 96));
    // Bytes per lane: U U V V of two blocks, four times; interleave, then restore block order.
    const __m256i interleave = _mm256_setr_epi8(0, 2, 1, 3, 4, 6, 5, 7, 8, 10, 9, 11, 12, 14, 13, 15, //
                                                0, 2, 1, 3, 4, 6, 5, 7, 8, 10, 9, 11, 12, 14, 13, 15);
    const __m256i in_order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    const __m256i bytes = _mm256_shuffle_epi8(_mm256_packus_epi16(words_low, words_high), interleave);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), _mm256_permutevar8x32_epi32(bytes, in_order));
}

VL_AVX2 void convert_row_pairs_avx2(const Nv12Job& job, uint64_t first, uint64_t end)
{
    const uint64_t w = job.width;
    const uint64_t vector_end = w - w % 32;
    for (uint64_t r = first; r < end; ++r) {
        const RowPair p = row_pair(job, r);
        for (uint64_t x = 0; x < vector_end; x += 32) {
            luma32(p.top + x * 4, p.y_top + x);
            luma32(p.bottom + x * 4, p.y_bottom + x);
            chroma16(p.top + x * 4, p.bottom + x * 4, p.uv + x);
        }
        convert_columns_scalar(p, vector_end, w);
    }
}

bool have_avx2()
{
    static const bool supported = __builtin_cpu_supports("avx2");
    return supported;
}

// ---- 3. the worker pool ------------------------------------------------------------------

// Created on first use and never destroyed: the detached workers wait on it until the
// process ends.
struct Nv12WorkerPool {
    Nv12Job job_slot;
    std::barrier<> start_barrier {4};
    std::barrier<> done_barrier {4};
    std::mutex pool_lock;
    bool running = false;
};

[[noreturn]] void nv12_worker_loop(std::barrier<>& start_barrier, const Nv12Job& job_slot,
                                   std::barrier<>& done_barrier, unsigned band)
{
    for (;;) {
        start_barrier.arrive_and_wait();
        const Nv12Job job = job_slot;
        convert_nv12_band(job, band);
        done_barrier.arrive_and_wait();
    }
}

Nv12WorkerPool& nv12_worker_pool()
{
    static Nv12WorkerPool* const pool = [] {
        auto* created = new Nv12WorkerPool();
        try {
            for (unsigned n = 1; n <= 3; ++n) {
                spawn_detached(fmt::format("zqk-nv12-{}", n), [created, n] {
                    nv12_worker_loop(created->start_barrier, created->job_slot, created->done_barrier, n);
                });
            }
            created->running = true;
        } catch (const std::exception&) {
            // A worker that did start stays parked at the start barrier, which never fills.
            created->running = false;
        }
        return created;
    }();
    return *pool;
}

} // namespace

// ---- 4. rgba_to_nv12 ---------------------------------------------------------------------

uint32_t nv12_dimension(uint32_t requested)
{
    const uint32_t even = requested & ~1u;
    return even < 4 ? 2 : even;
}

void convert_nv12_row_pairs_scalar(const Nv12Job& job, uint64_t first, uint64_t end)
{
    for (uint64_t r = first; r < end; ++r)
        convert_columns_scalar(row_pair(job, r), 0, job.width);
}

void convert_nv12_row_pairs(const Nv12Job& job, uint64_t first, uint64_t end)
{
    if (have_avx2())
        convert_row_pairs_avx2(job, first, end);
    else
        convert_nv12_row_pairs_scalar(job, first, end);
}

void convert_nv12_band(const Nv12Job& job, unsigned band)
{
    const uint64_t pairs = job.row_pairs;
    const uint64_t per_band = (pairs + 3) / 4;
    const uint64_t first = band * per_band;
    if (first >= pairs || job.width == 0)
        return;
    convert_nv12_row_pairs(job, first, std::min(first + per_band, pairs));
}

bool nv12_pool_running() { return nv12_worker_pool().running; }

Nv12Job packed_nv12_job(const uint8_t* src, uint8_t* nv12, uint64_t width, uint64_t row_pairs)
{
    return {src, {nv12, width, nv12 + width * row_pairs * 2, width}, width, row_pairs};
}

bool nv12_pool_pays(uint64_t width, uint64_t height) { return width * height >= nv12_pool_min_pixels; }

void convert_nv12_on_this_thread(const Nv12Job& job)
{
    for (unsigned band = 0; band < 4; ++band)
        convert_nv12_band(job, band);
}

void convert_nv12_pooled(const Nv12Job& job)
{
    Nv12WorkerPool& pool = nv12_worker_pool();
    if (!pool.running) {
        convert_nv12_on_this_thread(job);
        return;
    }
    std::lock_guard lock(pool.pool_lock);
    pool.job_slot = job;
    pool.start_barrier.arrive_and_wait();
    convert_nv12_band(job, 0);
    pool.done_barrier.arrive_and_wait();
}

void rgba_to_nv12(std::span<const uint8_t> src, uint32_t src_width, uint32_t src_height, uint32_t out_width,
                  uint32_t out_height, std::vector<uint8_t>& out)
{
    const uint64_t w = nv12_dimension(out_width);
    const uint64_t h = nv12_dimension(out_height);
    const uint64_t luma_size = w * h; // below 2^64 for any two 32-bit dimensions
    uint64_t total = 0;
    if (__builtin_add_overflow(luma_size, luma_size / 2, &total) || total > out.max_size())
        throw std::length_error("NV12 frame size");
    out.resize(total);
    const Nv12Planes planes = packed_nv12_job(nullptr, out.data(), w, h / 2).out;
    rgba_to_nv12(src, src_width, src_height, static_cast<uint32_t>(w), static_cast<uint32_t>(h), planes);
}

void rgba_to_nv12(std::span<const uint8_t> src, uint32_t src_width, uint32_t src_height, uint32_t out_width,
                  uint32_t out_height, const Nv12Planes& out)
{
    const uint64_t w = out_width;
    const uint64_t h = out_height;
    uint64_t needed = 0;
    const bool too_short = __builtin_mul_overflow(uint64_t {src_width} * src_height, uint64_t {4}, &needed) ||
                           src.size() < needed;
    if (src_width == 0 || src_height == 0 || too_short) {
        for (uint64_t y = 0; y < h; ++y)
            std::memset(out.y + y * out.y_stride, 16, w);
        for (uint64_t y = 0; y < h / 2; ++y)
            std::memset(out.uv + y * out.uv_stride, 128, w);
        return;
    }

    if (src_width != w || src_height != h) {
        std::vector<uint64_t> column(w);
        for (uint64_t x = 0; x < w; ++x)
            column[x] = x * src_width / w;
        const uint8_t* s = src.data();
        for (uint64_t k = 0; k < h / 2; ++k) {
            const uint8_t* row0 = s + (2 * k * src_height / h) * src_width * 4;
            const uint8_t* row1 = s + ((2 * k + 1) * src_height / h) * src_width * 4;
            uint8_t* y0 = out.y + 2 * k * out.y_stride;
            uint8_t* y1 = y0 + out.y_stride;
            uint8_t* uv = out.uv + k * out.uv_stride;
            for (uint64_t x = 0; x < w; x += 2) {
                const uint64_t c0 = column[x] * 4, c1 = column[x + 1] * 4;
                convert_block(row0 + c0, row0 + c1, row1 + c0, row1 + c1, y0 + x, y1 + x, uv + x);
            }
        }
        return;
    }

    const Nv12Job job {src.data(), out, w, h / 2};
    if (nv12_pool_pays(w, h))
        convert_nv12_pooled(job);
    else
        convert_nv12_on_this_thread(job);
}

} // namespace vl::media
