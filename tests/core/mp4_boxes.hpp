/*
 * Reads MP4 boxes from a file held in a string, so that tests can check recordings by structure.
 * Boxes are found by walking their size fields and are kept as offsets into the string, so the
 * same string must be passed to later reads. On top of that walk, fragments are decoded into
 * per-track sample lists, and the length of the usable part of a cut-off file is worked out. A box
 * that runs past its parent ends the walk, which is how a truncated tail is left out.
 */
#pragma once
// A small reader of the boxes our recordings hold, written apart from the writer, for tests.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vl::test::mp4 {

// Big-endian read; the caller must make sure that four bytes exist at the position. The casts
// through uint8_t matter where char is signed, as 0x80 would otherwise widen to 0xFFFFFF80.
inline uint32_t u32(const std::string& s, size_t at)
{
    return uint32_t(uint8_t(s[at])) << 24 | uint32_t(uint8_t(s[at + 1])) << 16 | uint32_t(uint8_t(s[at + 2])) << 8 |
           uint8_t(s[at + 3]);
}
inline uint64_t u64(const std::string& s, size_t at) { return uint64_t(u32(s, at)) << 32 | u32(s, at + 4); }

struct Box {
    std::string type;
    size_t offset = 0; // of the size field
    size_t size = 0;
    // Skips the 32-bit size and the type. The version and flags of a full box still belong to the
    // payload.
    size_t payload() const { return offset + 8; }
    size_t end() const { return offset + size; }
};

// The boxes between `begin` and `end`; stops at a box that does not fit.
inline std::vector<Box> children(const std::string& s, size_t begin, size_t end)
{
    std::vector<Box> out;
    size_t at = begin;
    while (at + 8 <= end) {
        size_t size = u32(s, at);
        // Sizes below 8 also include the special values 0 (up to the end of the file) and 1
        // (64-bit size), which are not supported here. Stopping also keeps a zero size from
        // looping forever.
        if (size < 8 || at + size > end)
            break;
        out.push_back({s.substr(at + 4, 4), at, size});
        at += size;
    }
    return out;
}
inline std::vector<Box> top_level(const std::string& s) { return children(s, 0, s.size()); }

// Returns the first direct child of that type; deeper levels need one call each. The skip is for
// parents with fields before their children, such as the 8 bytes of version, flags and entry count
// in stsd.
inline std::optional<Box> find(const std::string& s, const Box& parent, const std::string& type, size_t skip = 0)
{
    for (const auto& b : children(s, parent.payload() + skip, parent.end()))
        if (b.type == type)
            return b;
    return std::nullopt;
}

// The three vectors stay empty when the matching trun flag is absent; otherwise index k is the
// same sample in each.
struct TrackRun {
    uint32_t track_id = 0;
    uint32_t tfhd_flags = 0;
    uint64_t base_decode_time = 0;
    uint32_t trun_flags = 0;
    int32_t data_offset = 0;
    std::vector<uint32_t> durations, sizes, flags;
};

struct Fragment {
    uint32_t sequence_number = 0;
    Box moof;
    Box mdat;
    std::vector<TrackRun> runs;
    // The pointer refers into runs, so it lasts only as long as this fragment and its unchanged
    // vector. Null means that the track has no samples here.
    const TrackRun* track(uint32_t id) const
    {
        for (const auto& r : runs)
            if (r.track_id == id)
                return &r;
        return nullptr;
    }
};

// Every whole moof + mdat pair after the initialisation segment.
inline std::vector<Fragment> fragments(const std::string& s)
{
    std::vector<Fragment> out;
    auto boxes = top_level(s);
    for (size_t i = 0; i + 1 < boxes.size(); ++i) {
        // A moof whose mdat was cut off has no partner and is passed over.
        if (boxes[i].type != "moof" || boxes[i + 1].type != "mdat")
            continue;
        Fragment f;
        f.moof = boxes[i];
        f.mdat = boxes[i + 1];
        for (const auto& child : children(s, f.moof.payload(), f.moof.end())) {
            if (child.type == "mfhd")
                f.sequence_number = u32(s, child.payload() + 4);
            if (child.type != "traf")
                continue;
            TrackRun run;
            for (const auto& t : children(s, child.payload(), child.end())) {
                size_t p = t.payload();
                uint32_t version_flags = u32(s, p);
                if (t.type == "tfhd") {
                    run.tfhd_flags = version_flags & 0xFFFFFF;
                    run.track_id = u32(s, p + 4);
                } else if (t.type == "tfdt") {
                    // Version 1 stores 64 bits and version 0 stores 32.
                    run.base_decode_time = (version_flags >> 24) == 1 ? u64(s, p + 4) : u32(s, p + 4);
                } else if (t.type == "trun") {
                    run.trun_flags = version_flags & 0xFFFFFF;
                    uint32_t count = u32(s, p + 4);
                    size_t at = p + 8;
                    if (run.trun_flags & 0x1) {
                        run.data_offset = static_cast<int32_t>(u32(s, at));
                        at += 4;
                    }
                    // Fields are interleaved per sample, so each present one must be stepped over
                    // in this order. Runs are expected without first-sample flags (0x4) or
                    // composition offsets (0x800), which are not read.
                    for (uint32_t k = 0; k < count; ++k) {
                        if (run.trun_flags & 0x100) {
                            run.durations.push_back(u32(s, at));
                            at += 4;
                        }
                        if (run.trun_flags & 0x200) {
                            run.sizes.push_back(u32(s, at));
                            at += 4;
                        }
                        if (run.trun_flags & 0x400) {
                            run.flags.push_back(u32(s, at));
                            at += 4;
                        }
                    }
                }
            }
            f.runs.push_back(run);
        }
        out.push_back(f);
    }
    return out;
}

// Length of the file up to its last whole moof + mdat (or its initialisation segment).
inline size_t whole_prefix(const std::string& s)
{
    // With ftyp and moov ending at 1115, a 100-byte moof and a 500-byte mdat give 1715; if that
    // mdat is cut short, the answer stays 1115.
    size_t end = 0;
    auto boxes = top_level(s);
    for (size_t i = 0; i < boxes.size(); ++i) {
        if (boxes[i].type == "ftyp" || boxes[i].type == "moov")
            end = boxes[i].end();
        else if (boxes[i].type == "moof" && i + 1 < boxes.size() && boxes[i + 1].type == "mdat")
            end = boxes[++i].end();
        else
            break;
    }
    return end;
}

} // namespace vl::test::mp4
