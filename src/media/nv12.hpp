#pragma once
// RGBA to NV12 (BT.709 limited range, integer arithmetic) for the H.264 encoders.
// Same-size frames are cut into four bands of row pairs; on large frames (nv12_pool_pays)
// three of them run on the process-wide "zqk-nv12-<n>" workers while the caller converts the
// first.

#include <cstdint>
#include <span>
#include <vector>

namespace vl::media {

// An NV12 picture written in place, such as an encoder's own frame: each plane's rows are
// `stride` bytes apart (at least the width); the bytes past the width are left alone.
struct Nv12Planes {
    uint8_t* y = nullptr;
    uint64_t y_stride = 0;
    uint8_t* uv = nullptr;
    uint64_t uv_stride = 0;
};

// One banded conversion; it borrows both buffers for the length of that conversion.
struct Nv12Job {
    const uint8_t* src = nullptr; // RGBA, width * 4 bytes a row
    Nv12Planes out;
    uint64_t width = 0;
    uint64_t row_pairs = 0;
};

// The job of a tightly packed frame: `nv12` holds width * 2 * row_pairs * 3 / 2 bytes.
Nv12Job packed_nv12_job(const uint8_t* src, uint8_t* nv12, uint64_t width, uint64_t row_pairs);

// Converts `src` (RGBA rows top-down, tightly packed) to an NV12 frame of the output size with
// its lowest bits cleared (at least 2 x 2). `out` ends up exactly W * H * 3 / 2 bytes long.
// A source that is empty or shorter than width * height * 4 bytes gives a black frame; a
// source of another size is scaled by nearest neighbour. Never fails.
void rgba_to_nv12(std::span<const uint8_t> src, uint32_t src_width, uint32_t src_height, uint32_t out_width,
                  uint32_t out_height, std::vector<uint8_t>& out);

// The same into planes of exactly out_width x out_height, both even and at least 2 (what
// nv12_dimension gives), bytes identical to the packed frame's row by row.
void rgba_to_nv12(std::span<const uint8_t> src, uint32_t src_width, uint32_t src_height, uint32_t out_width,
                  uint32_t out_height, const Nv12Planes& out);

// The output dimension rgba_to_nv12 makes of a requested one (0 to 3 give 2, 1281 gives 1280).
uint32_t nv12_dimension(uint32_t requested);

// Converts band 0 to 3 of a same-size job (row pairs k * S .. min((k + 1) * S, P) - 1,
// S = ceil(P / 4)).
void convert_nv12_band(const Nv12Job& job, unsigned band);

// Row pairs [first, end) of a same-size job: the fastest kernel this processor runs, and the
// plain reference it must match byte for byte.
void convert_nv12_row_pairs(const Nv12Job& job, uint64_t first, uint64_t end);
void convert_nv12_row_pairs_scalar(const Nv12Job& job, uint64_t first, uint64_t end);

// Whether a same-size frame of this size is converted on the pool: where it saves wall time
// for little extra processor time, as measured by bench_nv12.
bool nv12_pool_pays(uint64_t width, uint64_t height);

// A same-size job in its four bands: three on the pool while the calling thread converts the
// first (all four here when the pool is not running); or all four on the calling thread.
void convert_nv12_pooled(const Nv12Job& job);
void convert_nv12_on_this_thread(const Nv12Job& job);

// Whether the three pool workers run (false after a worker could not be started: pooled
// sizes are then converted on the calling thread for good). Creates the pool on first use.
bool nv12_pool_running();

} // namespace vl::media
