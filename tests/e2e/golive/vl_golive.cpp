// vl-golive: runs the real live pipeline without a window, for the end-to-end tests and the
// benchmarks. A synthetic source (a moving test pattern with a white flash and a beep at every
// whole second, a tone otherwise) or the real X11 display and PulseAudio capture.

#include "base/log.hpp"
#include "base/startup.hpp"
#include "core/rtmp_target.hpp"
#include "media/streamer.hpp"
#include "platform/audio.hpp"
#include "platform/capture.hpp"
#include "synthetic_picture.hpp"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using vl::media::PipelineState;

// The initial values apply when an option is not given. Each entry of `outs` and `portrait_outs`
// is an ingest URL with its stream key; an empty `record` or `ca_file` means the feature is not
// used.
struct Options {
    double seconds = 10;
    uint32_t width = 1280;
    uint32_t height = 720;
    uint32_t fps = 30;
    uint32_t kbps = 2500;
    std::vector<std::pair<std::string, std::string>> outs;
    std::vector<std::pair<std::string, std::string>> portrait_outs;
    std::optional<std::string> record;
    std::string source = "synthetic";
    bool adaptive = false;
    std::optional<std::string> ca_file;
};

// An empty problem means help was asked for: the text goes to stdout and the exit code is 0.
// Anything else goes to stderr with code 2. It never returns, so callers need no error path of
// their own.
[[noreturn]] void usage(const std::string& problem)
{
    std::fprintf(problem.empty() ? stdout : stderr,
                 "%s%s%s"
                 "usage: vl-golive [--seconds N] [--size WxH] [--fps F] [--kbps K]\n"
                 "                 [--out INGEST_URL STREAM_KEY]... [--portrait-out INGEST_URL STREAM_KEY]...\n"
                 "                 [--record PATH] [--source synthetic|display] [--adaptive] [--ca-file PATH]\n",
                 problem.empty() ? "" : "vl-golive: ", problem.c_str(), problem.empty() ? "" : "\n");
    std::exit(problem.empty() ? 0 : 2);
}

Options parse(int argc, char** argv)
{
    Options o;
    // Must be called while `i` is still on the option. With argc 3 and the option at index 2, 2 +
    // 1 >= 3 reports the missing value, so the argv[++i] that follows stays inside the array.
    auto need = [&](int& i, int count) {
        if (i + count >= argc)
            usage(std::string("falta el valor de ") + argv[i]);
    };
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--seconds") {
            need(i, 1);
            o.seconds = std::atof(argv[++i]);
        } else if (a == "--size") {
            need(i, 1);
            // Both numbers must be read: "1280" alone gives 1 and is refused.
            if (std::sscanf(argv[++i], "%ux%u", &o.width, &o.height) != 2)
                usage("tamaño no valido");
        } else if (a == "--fps") {
            need(i, 1);
            o.fps = static_cast<uint32_t>(std::atoi(argv[++i]));
        } else if (a == "--kbps") {
            need(i, 1);
            o.kbps = static_cast<uint32_t>(std::atoi(argv[++i]));
        } else if (a == "--out" || a == "--portrait-out") {
            need(i, 2);
            auto& list = a == "--out" ? o.outs : o.portrait_outs;
            list.emplace_back(argv[i + 1], argv[i + 2]);
            // Leaves `i` on the stream key, and the loop's own increment moves to the next option.
            // Repeating the option adds another destination, whereas a repeated single value
            // replaces the earlier one.
            i += 2;
        } else if (a == "--record") {
            need(i, 1);
            o.record = argv[++i];
        } else if (a == "--source") {
            need(i, 1);
            o.source = argv[++i];
            // Checked here, so main can take whatever is not "display" as the synthetic source.
            if (o.source != "synthetic" && o.source != "display")
                usage("fuente no valida: " + o.source);
        } else if (a == "--adaptive") {
            o.adaptive = true;
        } else if (a == "--help") {
            usage("");
        } else if (a == "--ca-file") {
            need(i, 1);
            o.ca_file = argv[++i];
        } else {
            usage("opcion desconocida: " + a);
        }
    }
    return o;
}

// Publishes a moving test pattern into the capture slot and a tone into the microphone queue.
class SyntheticSource {
public:
    SyntheticSource(uint32_t width, uint32_t height, uint32_t fps, vl::platform::SharedCaptureSlot slot,
                    std::shared_ptr<vl::platform::AudioBus> bus)
        : width_(width), height_(height), fps_(std::max<uint32_t>(fps, 1)), slot_(std::move(slot)), bus_(std::move(bus))
    {
        // The threads start in the body, after every member they use, `stop_` included, has been
        // initialised.
        video_ = std::thread([this] { video_loop(); });
        audio_ = std::thread([this] { audio_loop(); });
    }
    // Both loops look at `stop_` once per pass, so the joins wait for about one frame or 10 ms of
    // audio. They cannot be left out: destroying a std::thread that is still joinable terminates
    // the program.
    ~SyntheticSource()
    {
        stop_ = true;
        video_.join();
        audio_.join();
    }

private:
    void video_loop()
    {
        const vl::golive::SyntheticPicture picture(width_, height_, fps_);
        auto start = std::chrono::steady_clock::now();
        // Buffers come back once the pipeline lets go of them, as the real capture's do.
        vl::platform::FrameBuffer reuse_candidate;
        for (uint64_t n = 0; !stop_; ++n) {
            auto storage = vl::platform::next_frame_storage(reuse_candidate, size_t(width_) * height_ * 4);
            // Recycled storage may still hold an old picture, which does no harm because render()
            // writes every byte. Rendering happens outside the lock so that readers of the slot do
            // not wait for it.
            picture.render(n, storage.data());
            auto fresh = vl::platform::make_frame_buffer(std::move(storage));
            // Frame, counter and sizes change under one lock, so a reader never sees a new counter
            // with an old picture. The swap leaves the previous frame in `fresh`, which becomes
            // the next candidate for reuse.
            slot_->with([&](vl::platform::CaptureFrameSlot& s) {
                std::swap(s.frame, fresh);
                ++s.frame_counter;
                s.width = s.source_width = width_;
                s.height = s.source_height = height_;
                s.fps = static_cast<float>(fps_);
            });
            reuse_candidate = std::move(fresh);
            // Deadlines are counted from the start and not from the last frame, so rendering time
            // does not add up to drift. At 30 fps, frame 0 waits until 33.3 ms and frame 29 until
            // 1 s.
            std::this_thread::sleep_until(start + std::chrono::nanoseconds(int64_t((n + 1) * 1e9 / fps_)));
        }
    }

    void audio_loop()
    {
        auto start = std::chrono::steady_clock::now();
        uint64_t frame = 0;
        for (uint64_t pass = 1; !stop_; ++pass) {
            // The total due by the end of this pass, not the amount to add: pass 3 fills up to
            // frame 1440. `frame` runs on between passes, which keeps the sine continuous.
            uint64_t due = pass * 480; // 10 ms at 48 kHz
            std::vector<float> samples;
            for (; frame < due; ++frame) {
                double t = double(frame) / 48000.0;
                // True for the first 100 ms of each second, that is 4800 frames.
                bool beep = std::fmod(t, 1.0) < 0.1;
                // Both tones have whole cycles at the switches: in 0.1 s, 1000 Hz makes 100 and
                // 440 Hz makes 44. The wave is at zero there, so changing the frequency causes no
                // jump.
                float v = static_cast<float>(0.25 * std::sin(2 * M_PI * (beep ? 1000.0 : 440.0) * t));
                // The same value twice, for left and right interleaved; a 10 ms pass gives 960
                // floats.
                samples.push_back(v);
                samples.push_back(v);
            }
            // Samples made while the bus is inactive are dropped, but time has moved on, so the
            // beeps keep to the clock once it becomes active.
            if (bus_->active())
                bus_->append(vl::platform::AudioInput::Microphone, samples);
            std::this_thread::sleep_until(start + pass * 10ms);
        }
    }

    uint32_t width_, height_, fps_;
    vl::platform::SharedCaptureSlot slot_;
    std::shared_ptr<vl::platform::AudioBus> bus_;
    std::atomic<bool> stop_ {false};
    std::thread video_, audio_;
};

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// new state. The "?" is reached only by a value outside the list.
const char* state_name(const PipelineState& s)
{
    switch (s.kind) {
    case PipelineState::Kind::Connecting:
        return "Connecting";
    case PipelineState::Kind::Running:
        return "Running";
    case PipelineState::Kind::Failed:
        return "Failed";
    case PipelineState::Kind::Stopped:
        return "Stopped";
    }
    return "?";
}

const char* destination_state_name(const vl::core::DestinationState& s)
{
    using K = vl::core::DestinationState::Kind;
    switch (s.kind) {
    case K::Connecting:
        return "Connecting";
    case K::Live:
        return "Live";
    case K::Reconnecting:
        return "Reconnecting";
    case K::Stopped:
        return "Stopped";
    }
    return "?";
}

// Ids count from 1 after the prefix: "dest-" gives dest-1 and dest-2, "dest-v" gives dest-v1. They
// label the destinations in the status lines, so the prefixes must keep the two lists apart.
std::vector<vl::core::OutputTarget> targets(const std::vector<std::pair<std::string, std::string>>& outs,
                                            const vl::core::EncodeProfile& profile, const std::string& prefix)
{
    std::vector<vl::core::OutputTarget> list;
    for (size_t i = 0; i < outs.size(); ++i) {
        auto target = vl::core::parse_rtmp_target(outs[i].first, outs[i].second);
        // A bad address ends the program with code 2, like a bad option, before any pipeline has
        // been started.
        if (!target) {
            std::fprintf(stderr, "vl-golive: %s\n", target.error().chain().c_str());
            std::exit(2);
        }
        vl::core::OutputTarget out;
        out.id = prefix + std::to_string(i + 1);
        out.label = out.id;
        out.target = *target;
        out.profile = profile;
        list.push_back(std::move(out));
    }
    return list;
}

} // namespace

// Exit codes: 0 for a run without failure, 1 when the pipeline failed, 2 for unusable arguments.
int main(int argc, char** argv)
{
    vl::process_startup();
    vl::init_logging();
    Options o = parse(argc, argv);

    vl::core::EncodeProfile main_profile {o.width, o.height, o.fps, o.kbps, 128, 48000, 2};
    // Portrait outputs as the window builds them: the size swapped, at most 6000 kbps.
    vl::core::EncodeProfile portrait_profile {o.height, o.width, o.fps, std::min<uint32_t>(o.kbps, 6000), 128, 48000, 2};

    vl::media::PipelineSettings settings;
    settings.primary = targets(o.outs, main_profile, "dest-");
    settings.secondary = targets(o.portrait_outs, portrait_profile, "dest-v");
    // Without portrait destinations the secondary profile stays unset.
    if (!settings.secondary.empty())
        settings.secondary_profile = portrait_profile;
    if (o.record)
        settings.recording_path = *o.record;
    settings.primary_profile = main_profile;
    settings.adaptive_bitrate = o.adaptive;

    vl::core::RtmpOptions rtmp;
    // Without the option, `rtmp.trust` keeps its default; with it, the certificates in the file
    // take its place.
    if (o.ca_file) {
        std::ifstream in(*o.ca_file);
        std::stringstream pem;
        pem << in.rdbuf();
        rtmp.trust = vl::core::net::TrustStore::from_pem(pem.str());
    }

    // Nothing here writes to this slot. The scene has only a display source, but start_pipeline
    // takes a camera slot all the same.
    auto camera = std::make_shared<vl::Guarded<vl::platform::FrameSlot>>();
    vl::core::Scene scene {"scene-golive", "CH 01", "vl-golive", {}};
    vl::core::SourceItem display;
    display.id = "src-display";
    display.kind = vl::core::SourceKind::DisplayCapture;
    scene.sources.push_back(display);

    // These live at main's scope because the source has to go on producing until the pipeline has
    // been stopped, long after the branch below has ended.
    std::unique_ptr<SyntheticSource> synthetic;
    std::unique_ptr<vl::platform::CaptureHandle> capture;
    vl::platform::AudioCapture audio;
    vl::platform::SharedCaptureSlot slot;
    std::shared_ptr<vl::platform::AudioBus> bus;
    if (o.source == "display") {
        capture = vl::platform::start_capture(vl::platform::DisplayTarget {0});
        capture->set_full_quality(true);
        slot = capture->slot();
        audio = vl::platform::start_audio_capture();
        bus = audio.bus();
    } else {
        slot = std::make_shared<vl::Guarded<vl::platform::CaptureFrameSlot>>();
        bus = vl::platform::new_audio_bus();
        // The source writes into the same slot and bus that the pipeline is given to read. It
        // holds shared pointers to both, so it may outlive main's own.
        synthetic = std::make_unique<SyntheticSource>(o.width, o.height, o.fps, slot, bus);
    }

    auto engine = vl::media::studio_pipeline_engine({}, rtmp);
    // `settings` is moved from here and must not be read afterwards.
    auto handle = vl::media::start_pipeline(std::move(settings), slot, camera, bus, scene, engine);
    auto start = std::chrono::steady_clock::now();
    auto end = start + std::chrono::milliseconds(int64_t(o.seconds * 1000));
    int status_code = 0;
    for (int tick = 1;; ++tick) {
        // The last sleep is cut to the end time: --seconds 2.5 prints at 1 s, 2 s and 2.5 s.
        std::this_thread::sleep_until(std::min(end, start + tick * 1s));
        auto st = vl::media::pipeline_status(handle);
        // One line of key=value fields, with each destination written as id=state/Nkbps/caidos=N,
        // for example dest-1=Live/2500kbps/caidos=0.
        std::string line = std::string("estado=") + state_name(st.state);
        for (const auto& d : st.destinations)
            line += " " + d.id + "=" + destination_state_name(d.state) + "/" + std::to_string(d.bitrate_kbps) +
                    "kbps/caidos=" + std::to_string(d.dropped_packets);
        char fps[32];
        std::snprintf(fps, sizeof fps, "%.1f", st.output_fps);
        line += " fps=" + std::string(fps) + " video_kbps=" + std::to_string(st.video_kbps) +
                " cuadros=" + std::to_string(st.video_frames);
        std::printf("%s\n", line.c_str());
        // Output to a pipe is buffered in blocks, so without the flush a reader would get the
        // lines late and in bulk.
        std::fflush(stdout);
        if (st.state.kind == PipelineState::Kind::Failed) {
            std::fprintf(stderr, "vl-golive: %s\n", st.state.error.c_str());
            status_code = 1;
            // Leaves the loop instead of returning, so that stop_pipeline still runs and the
            // recording result is still reported.
            break;
        }
        if (st.state.kind == PipelineState::Kind::Stopped || std::chrono::steady_clock::now() >= end)
            break;
    }
    vl::media::stop_pipeline(handle);
    // Asked again because a failure during the shutdown would not have been seen by the loop.
    auto final_status = vl::media::pipeline_status(handle);
    if (final_status.state.kind == PipelineState::Kind::Failed) {
        std::fprintf(stderr, "vl-golive: %s\n", final_status.state.error.c_str());
        status_code = 1;
    }
    // Empty when there is no result to take, and then nothing is printed. The casts make the
    // counts fit %llu whatever integer type they have.
    if (auto result = vl::media::take_recording_result(handle))
        std::printf("grabacion=%s bytes=%llu fragmentos_perdidos=%llu ms_perdidos=%llu\n", result->path.c_str(),
                    static_cast<unsigned long long>(result->file_size),
                    static_cast<unsigned long long>(result->lost_fragments),
                    static_cast<unsigned long long>(result->lost_ms));
    return status_code;
}
