#pragma once
// A pipeline engine on fake encoders: the real loop runs on it (states, commands, the recording
// result) without libav, a GPU or a server. Its packets are fixed keyframes, its recorder
// counts the losses of writes made to fail, it has no publishing sets and draws black; a test
// that needs more of one step overrides that step.

#include "media/pipeline_engine.hpp"

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

namespace vl::test {

class FakePipelineEngine : public media::PipelineEngine {
public:
    class Video final : public media::H264Session {
    public:
        Result<std::vector<media::EncodedPacket>> encode(std::span<const uint8_t>, int64_t pts, int64_t) override
        {
            media::EncodedPacket packet;
            packet.keyframe = true;
            packet.data = {0, 0, 0, 1, 0x67, 1, 2, 3, 0, 0, 0, 1, 0x68, 4, 0, 0, 0, 1, 0x65, 5};
            packet.timestamp_ms = static_cast<uint32_t>(pts / 10000);
            return std::vector<media::EncodedPacket> {packet};
        }
        bool set_bitrate(uint32_t) override { return true; }
        bool force_keyframe() override { return true; }
    };
    class Audio final : public media::AudioEncoder {
    public:
        Result<std::vector<media::AacPacket>> encode(std::span<const int16_t>, int64_t pts, int64_t) override
        {
            return std::vector<media::AacPacket> {{{1, 2, 3}, static_cast<uint32_t>(pts / 10000)}};
        }
    };
    class Mp4 final : public core::Recorder {
    public:
        Mp4(std::filesystem::path path, const std::atomic<bool>& fail_writes)
            : path_(std::move(path)), fail_writes_(fail_writes)
        {
        }
        void set_video_config(core::ByteView, core::ByteView) override {}
        // Every access unit is a keyframe that closes a fragment of one frame.
        Status push_video(uint32_t, bool, core::ByteView) override
        {
            losses_.failing = fail_writes_.load();
            if (!losses_.failing)
                return {};
            losses_.fragments += 1;
            losses_.media_ms += 33;
            return fail(Error("sin espacio").context("write fallo"));
        }
        core::WriteLosses losses() const override { return losses_; }
        void push_audio(uint32_t, core::ByteView) override {}
        Status finish() override { return {}; }
        const std::filesystem::path& path() const override { return path_; }
        uint64_t bytes_written() const override { return 1572864; }
        bool started() const override { return true; }

    private:
        std::filesystem::path path_;
        const std::atomic<bool>& fail_writes_;
        core::WriteLosses losses_;
    };

    Result<media::H264Encoder> create_video_encoder(uint32_t w, uint32_t h, uint32_t, uint32_t,
                                                    std::optional<platform::GpuVendor>, bool) override
    {
        if (!fail_with.empty())
            return fail(fail_with);
        return media::H264Encoder {"H.264 de prueba", std::make_unique<Video>(), w, h, false};
    }
    Result<std::unique_ptr<media::AudioEncoder>> create_audio_encoder(uint32_t, uint16_t, uint32_t) override
    {
        return std::make_unique<Audio>();
    }
    Result<std::unique_ptr<core::Recorder>> create_recorder(const std::filesystem::path& path, uint32_t, uint32_t,
                                                             uint32_t) override
    {
        return std::make_unique<Mp4>(path, fail_writes);
    }
    std::unique_ptr<core::OutputSet> start_outputs(std::vector<core::OutputTarget>, const Clock&) override { return nullptr; }
    void compose_main(uint32_t w, uint32_t h, const media::ComposeInput&, std::vector<uint8_t>& canvas) override
    {
        canvas.assign(size_t(w) * h * 4, 0);
    }
    void compose_portrait(uint32_t w, uint32_t h, const media::ComposeInput&, std::vector<uint8_t>& canvas) override
    {
        canvas.assign(size_t(w) * h * 4, 0);
    }

    std::string fail_with; // the video encoder cannot be made: the pipeline fails with this text
    std::atomic<bool> fail_writes = false; // the recordings' writes fail while set
};

} // namespace vl::test
