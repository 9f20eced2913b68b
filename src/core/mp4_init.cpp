/*
 * Builds the opening part of a fragmented MP4: ftyp, then a moov that describes one H.264 track
 * and one AAC track but holds no samples. Boxes are made from the inside out, because each starts
 * with its total size; children are finished first, joined by concat() and wrapped by write_box()
 * or write_full_box(). Track 1 is video and track 2 audio, and these numbers must agree between
 * tkhd, trex and the next free ID in mvhd.
 */
#include "core/mp4_init.hpp"

#include "base/big_endian.hpp"
#include "core/flv.hpp"
#include "core/mp4_recorder.hpp"

#include <cstring>
#include <initializer_list>

namespace vl::core {

namespace box {

// The array type admits only four-character literals; the terminating NUL is not written.
void put_type(std::vector<uint8_t>& out, const char (&type)[5]) { out.insert(out.end(), type, type + 4); }
void put_bytes(std::vector<uint8_t>& out, ByteView bytes)
{
    // resize + memcpy rather than insert: g++ 12 at -O3 warns falsely about insert here.
    if (bytes.empty())
        return;
    size_t at = out.size();
    out.resize(at + bytes.size());
    std::memcpy(out.data() + at, bytes.data(), bytes.size());
}
void put_zeros(std::vector<uint8_t>& out, size_t count) { out.insert(out.end(), count, 0); }

} // namespace box

using namespace box;

std::vector<uint8_t> write_box(const char (&type)[5], ByteView payload)
{
    std::vector<uint8_t> out;
    out.reserve(payload.size() + 8);
    // The size counts its own four bytes and the type: a payload of 2 bytes gives 00 00 00 0A.
    put_be32(out, static_cast<uint32_t>(payload.size() + 8));
    put_type(out, type);
    put_bytes(out, payload);
    return out;
}

// Puts one version byte and 24 bits of flags before the payload, so the whole box is 12 bytes
// longer than its payload.
std::vector<uint8_t> write_full_box(const char (&type)[5], uint8_t version, uint32_t flags, ByteView payload)
{
    std::vector<uint8_t> body;
    body.reserve(payload.size() + 4);
    body.push_back(version);
    put_be24(body, flags);
    put_bytes(body, payload);
    return write_box(type, body);
}

namespace {

// Takes views, not copies. Vectors built inside the braces of a call live until that full
// expression ends, which is long enough here; a stored list of such views would dangle.
std::vector<uint8_t> concat(std::initializer_list<ByteView> parts)
{
    std::vector<uint8_t> out;
    for (ByteView part : parts)
        put_bytes(out, part);
    return out;
}

// The identity transform. The first two columns are 16.16 fixed point, the last is 2.30, which is
// why its 1.0 is 0x40000000.
void put_matrix(std::vector<uint8_t>& out)
{
    for (uint32_t v : {0x00010000u, 0u, 0u, 0u, 0x00010000u, 0u, 0u, 0u, 0x40000000u})
        put_be32(out, v);
}

std::vector<uint8_t> build_mvhd()
{
    std::vector<uint8_t> p;
    put_be32(p, 0);    // creation_time
    put_be32(p, 0);    // modification_time
    put_be32(p, 1000); // timescale
    // Zero because the moov itself holds no samples.
    put_be32(p, 0);    // duration
    put_be32(p, 0x00010000);
    put_be16(p, 0x0100);
    put_zeros(p, 10);
    put_matrix(p);
    put_zeros(p, 24);
    put_be32(p, 3); // next_track_ID
    return write_full_box("mvhd", 0, 0, p);
}

std::vector<uint8_t> build_tkhd(uint32_t track_id, uint16_t volume, uint32_t width, uint32_t height)
{
    std::vector<uint8_t> p;
    put_be32(p, 0);
    put_be32(p, 0);
    put_be32(p, track_id);
    put_be32(p, 0);
    put_be32(p, 0); // duration
    put_zeros(p, 8);
    put_be16(p, 0); // layer
    put_be16(p, 0); // alternate_group
    put_be16(p, volume);
    put_be16(p, 0);
    put_matrix(p);
    // 16.16 fixed point: a width of 1920 (0x0780) is written as 0x07800000. The audio track passes
    // 0 for both sizes.
    put_be32(p, (width & 0xFFFF) << 16);
    put_be32(p, (height & 0xFFFF) << 16);
    // Flags 3 mark the track as enabled and used in the movie.
    return write_full_box("tkhd", 0, 3, p);
}

std::vector<uint8_t> build_mdhd(uint32_t timescale)
{
    std::vector<uint8_t> p;
    put_be32(p, 0);
    put_be32(p, 0);
    put_be32(p, timescale);
    put_be32(p, 0);
    // Three letters of five bits, each less 0x60: 21, 14 and 4 give 21504 + 448 + 4 = 0x55C4.
    put_be16(p, 0x55C4); // "und"
    put_be16(p, 0);
    return write_full_box("mdhd", 0, 0, p);
}

// The name must have exactly 16 characters, or the call does not compile; the terminator is added
// by hand.
std::vector<uint8_t> build_hdlr(const char (&handler)[5], const char (&name)[17])
{
    std::vector<uint8_t> p;
    put_be32(p, 0);
    put_type(p, handler);
    put_zeros(p, 12);
    p.insert(p.end(), name, name + 16);
    p.push_back(0);
    return write_full_box("hdlr", 0, 0, p);
}

std::vector<uint8_t> build_dinf()
{
    // Flag 1 says that the media data is in this same file, so the box carries no address.
    auto url = write_full_box("url ", 0, 1, {});
    std::vector<uint8_t> dref;
    put_be32(dref, 1);
    put_bytes(dref, url);
    return write_box("dinf", write_full_box("dref", 0, 0, dref));
}

std::vector<uint8_t> build_stbl(ByteView sample_entry)
{
    std::vector<uint8_t> stsd;
    put_be32(stsd, 1);
    put_bytes(stsd, sample_entry);
    return write_box("stbl", concat({write_full_box("stsd", 0, 0, stsd), empty_sample_tables()}));
}

// The same record as in avc_sequence_header, but an SPS that is too short is not refused: fixed
// profile and level bytes fill the gaps. 0xFF again means four-byte unit lengths.
std::vector<uint8_t> build_avcc(ByteView sps, ByteView pps)
{
    std::vector<uint8_t> p;
    p.push_back(1);
    p.push_back(sps.size() >= 2 ? sps[1] : 0x4D);
    p.push_back(sps.size() >= 3 ? sps[2] : 0x40);
    p.push_back(sps.size() >= 4 ? sps[3] : 0x1F);
    p.push_back(0xFF);
    p.push_back(0xE1);
    put_be16(p, static_cast<uint16_t>(sps.size()));
    put_bytes(p, sps);
    p.push_back(1);
    put_be16(p, static_cast<uint16_t>(pps.size()));
    put_bytes(p, pps);
    return write_box("avcC", p);
}

std::vector<uint8_t> build_video_trak(uint32_t width, uint32_t height, ByteView sps, ByteView pps)
{
    std::vector<uint8_t> avc1;
    put_zeros(avc1, 6);
    // Points to the single entry that build_dinf() writes.
    put_be16(avc1, 1); // data_reference_index
    put_be16(avc1, 0);
    put_be16(avc1, 0);
    put_zeros(avc1, 12);
    put_be16(avc1, static_cast<uint16_t>(width));
    put_be16(avc1, static_cast<uint16_t>(height));
    // Horizontal and vertical resolution, 72 dpi in 16.16 fixed point.
    put_be32(avc1, 0x00480000);
    put_be32(avc1, 0x00480000);
    put_be32(avc1, 0);
    put_be16(avc1, 1); // frame_count
    put_zeros(avc1, 32);
    put_be16(avc1, 0x0018);
    put_be16(avc1, 0xFFFF);
    put_bytes(avc1, build_avcc(sps, pps));

    std::vector<uint8_t> vmhd;
    put_zeros(vmhd, 8);
    auto minf = write_box("minf", concat({write_full_box("vmhd", 0, 1, vmhd), build_dinf(),
                                          build_stbl(write_box("avc1", avc1))}));
    // A timescale of 1000 makes the video track count in milliseconds.
    auto mdia = write_box("mdia", concat({build_mdhd(1000), build_hdlr("vide", "vintralume Video"), minf}));
    return write_box("trak", concat({build_tkhd(1, 0, width, height), mdia}));
}

std::vector<uint8_t> build_esds(uint32_t sample_rate, uint16_t channels)
{
    auto asc = aac_sequence_header(sample_rate, channels);
    // The lengths are written by hand and must follow any change of content. The inner 17 is 13
    // bytes of decoder settings plus 4 for the 0x05 descriptor; the outer 25 is 3 + (2 + 17) + 3
    // for the 0x06 descriptor.
    std::vector<uint8_t> p = {0x03, 25, 0x00, 0x02, 0x00, 0x04, 17, 0x40, 0x15, 0, 0, 0};
    put_be32(p, 128000); // maxBitrate
    put_be32(p, 128000); // avgBitrate
    p.push_back(0x05);
    p.push_back(2);
    // Bytes 0 and 1 belong to the FLV tag; only the AudioSpecificConfig goes in here.
    p.push_back(asc[2]);
    p.push_back(asc[3]);
    p.push_back(0x06);
    p.push_back(1);
    p.push_back(0x02);
    return write_full_box("esds", 0, 0, p);
}

std::vector<uint8_t> build_audio_trak(uint32_t sample_rate, uint16_t channels)
{
    std::vector<uint8_t> mp4a;
    put_zeros(mp4a, 6);
    put_be16(mp4a, 1);
    put_zeros(mp4a, 8);
    put_be16(mp4a, channels);
    put_be16(mp4a, 16);
    put_be16(mp4a, 0);
    put_be16(mp4a, 0);
    put_be32(mp4a, (sample_rate & 0xFFFF) << 16);
    put_bytes(mp4a, build_esds(sample_rate, channels));

    std::vector<uint8_t> smhd;
    put_zeros(smhd, 4);
    auto minf = write_box("minf", concat({write_full_box("smhd", 0, 0, smhd), build_dinf(),
                                          build_stbl(write_box("mp4a", mp4a))}));
    // The audio timescale is the sample rate, so durations in this track count samples.
    auto mdia = write_box("mdia", concat({build_mdhd(sample_rate), build_hdlr("soun", "vintralume Audio"), minf}));
    return write_box("trak", concat({build_tkhd(2, 0x0100, 0, 0), mdia}));
}

std::vector<uint8_t> build_trex(uint32_t track_id)
{
    std::vector<uint8_t> p;
    put_be32(p, track_id);
    // Sample description 1, the only one in stsd. The default duration, size and flags are 0, so
    // the fragments have to state their own values.
    put_be32(p, 1);
    put_be32(p, 0);
    put_be32(p, 0);
    put_be32(p, 0);
    return write_full_box("trex", 0, 0, p);
}

} // namespace

std::vector<uint8_t> empty_sample_tables()
{
    std::vector<uint8_t> zero4(4, 0);
    // stsz holds two numbers, a common sample size and a count; the other tables hold just an
    // entry count.
    std::vector<uint8_t> zero8(8, 0);
    return concat({write_full_box("stts", 0, 0, zero4), write_full_box("stsc", 0, 0, zero4),
                   write_full_box("stsz", 0, 0, zero8), write_full_box("stco", 0, 0, zero4)});
}

std::vector<uint8_t> build_ftyp()
{
    std::vector<uint8_t> p;
    put_type(p, "isom");
    put_be32(p, 0x00000200);
    // These are pointers, not arrays, so put_type() does not accept them. The finished box has 8 +
    // 4 + 4 + 16 = 32 bytes.
    for (const auto& brand : {"isom", "iso5", "iso6", "mp41"})
        p.insert(p.end(), brand, brand + 4);
    return write_box("ftyp", p);
}

std::vector<uint8_t> build_moov(uint32_t width, uint32_t height, uint32_t sample_rate, uint16_t channels, ByteView sps,
                                ByteView pps)
{
    // The presence of mvex tells a player to expect the samples in later fragments; each track
    // needs its trex.
    auto mvex = write_box("mvex", concat({build_trex(1), build_trex(2)}));
    return write_box("moov", concat({build_mvhd(), build_video_trak(width, height, sps, pps),
                                     build_audio_trak(sample_rate, channels), mvex}));
}

std::vector<uint8_t> build_init_segment(uint32_t width, uint32_t height, uint32_t sample_rate, uint16_t channels,
                                        ByteView sps, ByteView pps)
{
    return concat({build_ftyp(), build_moov(width, height, sample_rate, channels, sps, pps)});
}

} // namespace vl::core
