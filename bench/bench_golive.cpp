// The live job, ours (vl-golive) against ffmpeg doing the same job with the same encoder
// settings (libx264 veryfast zerolatency, the same GOP and bitrate, two RTMP destinations on
// nginx-rtmp and an MP4), back to back in one run, and a table of both side by side:
//   - synthetic: the same moving picture with a noisy bottom quarter for both (ours draws it
//     itself; ffmpeg reads it as raw RGBA from a pipe at the programme's pace) and a tone. The
//     recordings are compared frame by frame with that picture.
//   - display: an animated Xvfb display (vl-x-animator) and PulseAudio (a sine source as the
//     microphone, a null sink's monitor as the system sound): ours captures them, ffmpeg
//     reads them with x11grab and pulse.
// Per run: CPU seconds per second of programme (the child's user + system time), its peak
// resident memory, the recording's frames per second, and for the synthetic job PSNR and SSIM
// on Y. Every ffmpeg input gets a deep thread queue, so no input stalls behind another and
// makes ffmpeg repeat pictures that cost x264 almost nothing.
//
// Sections: running a child | reading pictures | PSNR and SSIM | the jobs | the table
//
// One case: --benchmark_filter=synthetic/720p30/2500 (both engines) or .../ours.
// VL_GOLIVE_SECONDS changes the length of every run (10 s by default), VL_GOLIVE_ROUNDS the
// number of rounds of every case (3 by default; the table reads the medians).

#include "base/process_spawn.hpp"
#include "support/media_probe.hpp"
#include "support/nginx_rtmp.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "synthetic_picture.hpp"

#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace {

// ---- running a child ---------------------------------------------------------------------

struct Usage {
    double cpu_seconds = 0;
    double wall_seconds = 0;
    long max_rss_kb = 0;
    int exit_code = -1;
};

// The peak resident memory of a running process, from /proc; 0 once it has exited.
long peak_rss_kb(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return 0;
}

// Runs argv to completion with its output discarded; CPU time from wait4. The peak memory is
// read from the child while it runs: wait4's ru_maxrss would report ours instead, since a
// child started with vfork keeps the peak of the memory it shared with us until exec.
Usage run_measured(const std::vector<std::string>& argv, int stdin_fd = vl::null_stream)
{
    Usage usage;
    const auto start = std::chrono::steady_clock::now();
    auto pid = vl::spawn_process(argv, {.stdin_fd = stdin_fd, .stdout_fd = vl::null_stream, .stderr_fd = vl::null_stream});
    if (!pid)
        return usage;
    int status = 0;
    rusage ru {};
    for (;;) {
        const pid_t done = wait4(*pid, &status, WNOHANG, &ru);
        if (done == *pid || (done < 0 && errno != EINTR))
            break;
        usage.max_rss_kb = std::max(usage.max_rss_kb, peak_rss_kb(*pid));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    usage.wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    usage.cpu_seconds = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    usage.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return usage;
}

int positive_setting(const char* name, int fallback)
{
    const char* text = std::getenv(name);
    int value = text ? std::atoi(text) : 0;
    return value > 0 ? value : fallback;
}

int programme_seconds() { return positive_setting("VL_GOLIVE_SECONDS", 10); }

// One run of a case moves by a tenth of its ratio between runs, so the table reads medians.
int rounds() { return positive_setting("VL_GOLIVE_ROUNDS", 3); }

// ---- reading pictures --------------------------------------------------------------------

using Luma = std::vector<uint8_t>;

// The Y planes of the yuv420p frames an ffmpeg command writes to its standard output, in order.
class LumaPipe {
public:
    // `quiet` sends its errors to /dev/null: a renderer stopped early complains of its pipe.
    LumaPipe(const std::vector<std::string>& argv, uint32_t width, uint32_t height, bool quiet = false)
        : width_(width), height_(height)
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return;
        auto pid = vl::spawn_process(argv, {.stdin_fd = vl::null_stream, .stdout_fd = fds[1],
                                               .stderr_fd = quiet ? vl::null_stream : vl::inherit_stream});
        close(fds[1]);
        if (!pid) {
            close(fds[0]);
            return;
        }
        fd_ = fds[0];
        pid_ = *pid;
    }
    ~LumaPipe()
    {
        if (fd_ >= 0)
            close(fd_);
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            vl::wait_for_exit(pid_);
        }
    }
    LumaPipe(const LumaPipe&) = delete;
    LumaPipe& operator=(const LumaPipe&) = delete;

    std::optional<Luma> next()
    {
        const size_t luma = size_t(width_) * height_;
        std::vector<uint8_t> frame(luma * 3 / 2);
        size_t have = 0;
        while (fd_ >= 0 && have < frame.size()) {
            ssize_t n = read(fd_, frame.data() + have, frame.size() - have);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return std::nullopt;
            have += size_t(n);
        }
        if (have < frame.size())
            return std::nullopt;
        frame.resize(luma);
        return frame;
    }

private:
    uint32_t width_, height_;
    int fd_ = -1;
    pid_t pid_ = -1;
};

// The decoded pictures of a recording's video stream, each once, as stored.
std::vector<std::string> decode_command(const std::filesystem::path& file)
{
    // The recording's own time base: at 1/fps two frames closer than a frame apart would share a
    // time stamp and fill the log with complaints.
    return {"ffmpeg", "-nostdin", "-v", "error", "-i", file.string(), "-map", "0:v:0", "-fps_mode", "passthrough",
            "-enc_time_base", "-1", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-"};
}

// Our source picture's Y as the encoder should see it: BT.709, limited range, computed here in
// floating point so a fault in our own conversion shows in the figures.
Luma bt709_luma(const std::vector<uint8_t>& rgba)
{
    Luma y(rgba.size() / 4);
    for (size_t i = 0; i < y.size(); ++i) {
        const double r = rgba[i * 4], g = rgba[i * 4 + 1], b = rgba[i * 4 + 2];
        y[i] = uint8_t(std::lround(16.0 + 219.0 * (0.2126 * r + 0.7152 * g + 0.0722 * b) / 255.0));
    }
    return y;
}

// The source frames by index, made or read on demand; frames far behind are let go.
class SourceFrames {
public:
    explicit SourceFrames(std::function<std::optional<Luma>(uint64_t)> make) : make_(std::move(make)) {}

    const Luma* at(uint64_t n)
    {
        while (first_ + frames_.size() <= n) {
            auto frame = make_(first_ + frames_.size());
            if (!frame)
                return nullptr;
            frames_.push_back(std::move(*frame));
        }
        return n < first_ ? nullptr : &frames_[n - first_];
    }
    void forget_before(uint64_t n)
    {
        while (first_ < n && !frames_.empty()) {
            frames_.pop_front();
            ++first_;
        }
    }

private:
    std::function<std::optional<Luma>(uint64_t)> make_;
    std::deque<Luma> frames_;
    uint64_t first_ = 0;
};

// ---- PSNR and SSIM -----------------------------------------------------------------------

// Over rows [first, end) of every row_step-th row.
double mean_squared_error(const Luma& a, const Luma& b, size_t width, size_t first, size_t end, size_t row_step = 1)
{
    double sum = 0;
    size_t count = 0;
    for (size_t row = first; row < end; row += row_step) {
        for (size_t i = row * width; i < (row + 1) * width; ++i) {
            const double d = double(a[i]) - double(b[i]);
            sum += d * d;
        }
        count += width;
    }
    return count ? sum / double(count) : 0;
}

// SSIM as x264 and ffmpeg's ssim filter compute it: 8 x 8 windows every 4 pixels, built from
// the sums of 4 x 4 blocks.
double ssim(const Luma& a, const Luma& b, size_t width, size_t height)
{
    struct Sums {
        double s1 = 0, s2 = 0, ss = 0, s12 = 0;
    };
    const size_t bw = width / 4, bh = height / 4;
    if (bw < 2 || bh < 2)
        return 1;
    std::vector<Sums> blocks(bw * bh);
    for (size_t by = 0; by < bh; ++by) {
        for (size_t bx = 0; bx < bw; ++bx) {
            Sums& s = blocks[by * bw + bx];
            for (size_t y = by * 4; y < by * 4 + 4; ++y) {
                for (size_t x = bx * 4; x < bx * 4 + 4; ++x) {
                    const double p = a[y * width + x], q = b[y * width + x];
                    s.s1 += p;
                    s.s2 += q;
                    s.ss += p * p + q * q;
                    s.s12 += p * q;
                }
            }
        }
    }
    constexpr double c1 = .01 * .01 * 255 * 255 * 64, c2 = .03 * .03 * 255 * 255 * 64 * 63;
    double total = 0;
    for (size_t by = 0; by + 1 < bh; ++by) {
        for (size_t bx = 0; bx + 1 < bw; ++bx) {
            Sums w;
            for (size_t k : {by * bw + bx, by * bw + bx + 1, (by + 1) * bw + bx, (by + 1) * bw + bx + 1}) {
                w.s1 += blocks[k].s1;
                w.s2 += blocks[k].s2;
                w.ss += blocks[k].ss;
                w.s12 += blocks[k].s12;
            }
            const double vars = w.ss * 64 - w.s1 * w.s1 - w.s2 * w.s2;
            const double covar = w.s12 * 64 - w.s1 * w.s2;
            total += (2 * w.s1 * w.s2 + c1) * (2 * covar + c2) / ((w.s1 * w.s1 + w.s2 * w.s2 + c1) * (vars + c2));
        }
    }
    return total / double((bw - 1) * (bh - 1));
}

struct Quality {
    double psnr_y = 0;         // from the mean squared error over every frame
    double picture_psnr_y = 0; // the same over the top three quarters, without the noise
    double min_psnr_y = 0;     // the worst frame
    double ssim_y = 0;         // the mean over frames
    int frames = 0;
    int repeated = 0;  // frames that show no later source picture than the frame before
    int unmatched = 0; // frames like none of the source pictures, left out of the figures above
};

double psnr(double mse) { return mse > 0 ? 10 * std::log10(255.0 * 255.0 / mse) : 100; }

// Compares every recorded frame with the source picture it shows. A live engine can show a
// source frame twice or skip some: each recorded frame is taken for the source frame whose
// number it carries, or else for the closest of the few source frames around the last one.
using Identify = std::function<std::optional<uint64_t>(const Luma&)>;

// The frame number our synthetic picture carries in its corner, when it can be read.
std::optional<uint64_t> read_frame_code(const Luma& y, uint32_t width)
{
    using vl::golive::SyntheticPicture;
    if (width < SyntheticPicture::code_cells * SyntheticPicture::code_cell_width)
        return std::nullopt;
    auto bit = [&](uint32_t cell) {
        return y[size_t(SyntheticPicture::code_height / 2) * width + cell * SyntheticPicture::code_cell_width +
                 SyntheticPicture::code_cell_width / 2] >= 128;
    };
    if (!bit(0) || bit(SyntheticPicture::code_cells - 1))
        return std::nullopt;
    uint64_t n = 0;
    for (uint32_t cell = 1; cell + 1 < SyntheticPicture::code_cells; ++cell)
        n = n << 1 | uint64_t(bit(cell));
    return n;
}

// The source frame in [from, to] closest to `frame`, on every other row.
std::optional<uint64_t> closest(const Luma& frame, SourceFrames& source, uint64_t from, uint64_t to, uint32_t width,
                                uint32_t height)
{
    std::optional<uint64_t> best;
    double best_mse = 0;
    for (uint64_t n = from; n <= to; ++n) {
        const Luma* s = source.at(n);
        if (!s)
            break;
        const double mse = mean_squared_error(frame, *s, width, 0, height, 2);
        if (!best || mse < best_mse) {
            best = n;
            best_mse = mse;
        }
    }
    return best;
}

Quality compare(LumaPipe& recording, SourceFrames& source, uint32_t width, uint32_t height, uint32_t fps,
                const Identify& identify = {})
{
    Quality q;
    const size_t picture_rows = height - height / 4;
    double mse_sum = 0, picture_mse_sum = 0, ssim_sum = 0;
    q.min_psnr_y = 100;
    std::optional<uint64_t> last;
    while (auto frame = recording.next()) {
        // One back as well, so a first frame shown before any source picture does not lock on.
        const uint64_t from = last && *last > 0 ? *last - 1 : 0;
        const uint64_t to = last ? *last + 4 : 3 * uint64_t(fps);
        std::optional<uint64_t> shown = identify ? identify(*frame) : std::nullopt;
        if (shown && (*shown < from || *shown > to + 10 * uint64_t(fps))) // misread
            shown.reset();
        if (!shown)
            shown = closest(*frame, source, from, to, width, height);
        const Luma* s = shown ? source.at(*shown) : nullptr;
        if (!s)
            break;
        const double picture_mse = mean_squared_error(*frame, *s, width, 0, picture_rows);
        if (psnr(picture_mse) < 15) { // like no source picture at all: a frame made before the first one
            ++q.unmatched;
            continue;
        }
        const double mse = (picture_mse * double(picture_rows) +
                            mean_squared_error(*frame, *s, width, picture_rows, height) * double(height - picture_rows)) /
                           double(height);
        mse_sum += mse;
        picture_mse_sum += picture_mse;
        q.min_psnr_y = std::min(q.min_psnr_y, psnr(mse));
        ssim_sum += ssim(*frame, *s, width, height);
        q.repeated += last && *shown <= *last;
        ++q.frames;
        last = shown;
        source.forget_before(*shown > 0 ? *shown - 1 : 0);
    }
    if (q.frames) {
        q.psnr_y = psnr(mse_sum / q.frames);
        q.picture_psnr_y = psnr(picture_mse_sum / q.frames);
        q.ssim_y = ssim_sum / q.frames;
    }
    return q;
}

// ---- the jobs ----------------------------------------------------------------------------

struct Case {
    std::string job; // "synthetic" or "display"
    uint32_t height = 720;
    uint32_t kbps = 2500;
    uint32_t width() const { return height == 720 ? 1280 : 1920; }
    std::string size() const { return std::to_string(width()) + "x" + std::to_string(height); }
    std::string name() const { return job + "/" + std::to_string(height) + "p30/" + std::to_string(kbps) + "kbps"; }
};

struct Row {
    double cpu_s_per_s = 0, max_rss_mib = 0, output_fps = 0;
    std::optional<Quality> quality;
    bool failed = false;
};
std::map<std::string, std::map<std::string, std::vector<Row>>> results; // case name -> engine -> rounds

// The run with the median CPU among those that did not fail.
const Row* median_run(const std::vector<Row>& runs)
{
    std::vector<const Row*> good;
    for (const auto& r : runs)
        if (!r.failed)
            good.push_back(&r);
    if (good.empty())
        return nullptr;
    std::sort(good.begin(), good.end(), [](const Row* a, const Row* b) { return a->cpu_s_per_s < b->cpu_s_per_s; });
    return good[(good.size() - 1) / 2];
}

constexpr uint32_t fps = 30;

// The ffmpeg half of the job after its inputs: the encoders and the tee to three outputs.
std::vector<std::string> ffmpeg_encode(const Case& c, vl::test::NginxRtmp& a, vl::test::NginxRtmp& b,
                                       const std::filesystem::path& mp4)
{
    const std::string kbps = std::to_string(c.kbps) + "k";
    const std::string tee = "[f=flv]" + a.url() + "/uno|[f=flv]" + b.url() + "/dos|[f=mp4:movflags=frag_keyframe+empty_moov]" +
                            mp4.string();
    return {"-c:v", "libx264", "-preset", "veryfast", "-tune", "zerolatency", "-pix_fmt", "yuv420p", "-flags", "+global_header",
            "-g", "60", "-keyint_min", "60", "-sc_threshold", "0", "-bf", "0", "-b:v", kbps, "-maxrate", kbps,
            "-bufsize", kbps, "-c:a", "aac", "-b:a", "128k", "-ac", "2", "-f", "tee", tee};
}

// Writes frames 0, 1, 2 ... of the synthetic picture as raw RGBA into a pipe at the
// programme's pace, from a thread of ours, until the reader closes it: ffmpeg then encodes the
// very picture our engine is given, and the cost of drawing it is not counted as ffmpeg's.
class PictureFeeder {
public:
    PictureFeeder(uint32_t width, uint32_t height)
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return;
        read_fd_ = fds[0];
        write_fd_ = fds[1];
        std::signal(SIGPIPE, SIG_IGN); // a closed pipe ends the feeder, not the benchmark
        thread_ = std::thread([this, width, height] { feed(width, height); });
    }
    ~PictureFeeder()
    {
        stop_ = true;
        close_read_end();
        if (thread_.joinable())
            thread_.join();
        if (write_fd_ >= 0)
            close(write_fd_);
    }
    PictureFeeder(const PictureFeeder&) = delete;
    PictureFeeder& operator=(const PictureFeeder&) = delete;

    int read_fd() const { return read_fd_; }
    // Once the child holds its copy.
    void close_read_end()
    {
        if (read_fd_ >= 0)
            close(std::exchange(read_fd_, -1));
    }

private:
    void feed(uint32_t width, uint32_t height)
    {
        const vl::golive::SyntheticPicture picture(width, height, fps);
        const auto start = std::chrono::steady_clock::now();
        for (uint64_t n = 0; !stop_; ++n) {
            std::this_thread::sleep_until(start + std::chrono::nanoseconds(n * 1'000'000'000ull / fps));
            const auto frame = picture.frame(n);
            for (size_t sent = 0; sent < frame.size();) {
                ssize_t written = write(write_fd_, frame.data() + sent, frame.size() - sent);
                if (written < 0 && errno == EINTR)
                    continue;
                if (written <= 0)
                    return;
                sent += size_t(written);
            }
        }
    }

    int read_fd_ = -1, write_fd_ = -1;
    std::atomic<bool> stop_ {false};
    std::thread thread_;
};

void report(benchmark::State& state, const Case& c, const std::string& engine, const Usage& usage,
            const std::filesystem::path& mp4, std::optional<Quality> quality)
{
    const int seconds = programme_seconds();
    Row row;
    row.cpu_s_per_s = usage.cpu_seconds / seconds;
    row.max_rss_mib = double(usage.max_rss_kb) / 1024.0;
    auto facts = vl::test::probe_streams(mp4);
    const double frames = facts.count("video.nb_read_frames") ? std::atof(facts["video.nb_read_frames"].c_str()) : 0;
    row.output_fps = frames / seconds;
    row.quality = quality;
    row.failed = usage.exit_code != 0;
    state.SetIterationTime(usage.wall_seconds);
    state.counters["cpu_s_per_s"] = row.cpu_s_per_s;
    state.counters["max_rss_MiB"] = row.max_rss_mib;
    state.counters["output_fps"] = row.output_fps;
    if (quality) {
        state.counters["psnr_y_dB"] = quality->psnr_y;
        state.counters["picture_psnr_y_dB"] = quality->picture_psnr_y;
        state.counters["min_psnr_y_dB"] = quality->min_psnr_y;
        state.counters["ssim_y"] = quality->ssim_y;
        state.counters["repeated"] = quality->repeated;
        state.counters["unmatched"] = quality->unmatched;
    }
    results[c.name()][engine].push_back(row);
    if (row.failed)
        state.SkipWithError("the run failed");
}

void synthetic_ours(benchmark::State& state, Case c)
{
    for (auto _ : state) {
        vl::test::NginxRtmp a, b;
        vl::test::TempDir dir;
        auto mp4 = dir / "vl.mp4";
        auto usage = run_measured({VL_GOLIVE, "--seconds", std::to_string(programme_seconds()), "--size", c.size(), "--fps",
                                   std::to_string(fps), "--kbps", std::to_string(c.kbps), "--out", a.url(), "uno", "--out",
                                   b.url(), "dos", "--record", mp4.string()});
        const vl::golive::SyntheticPicture picture(c.width(), c.height, fps);
        SourceFrames source([&](uint64_t n) { return std::optional(bt709_luma(picture.frame(n))); });
        LumaPipe recording(decode_command(mp4), c.width(), c.height);
        report(state, c, "ours", usage, mp4, compare(recording, source, c.width(), c.height, fps, [&](const Luma& y) {
            return read_frame_code(y, c.width());
        }));
    }
}

void synthetic_ffmpeg(benchmark::State& state, Case c)
{
    for (auto _ : state) {
        vl::test::NginxRtmp a, b;
        vl::test::TempDir dir;
        auto mp4 = dir / "ffmpeg.mp4";
        PictureFeeder feeder(c.width(), c.height);
        std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-thread_queue_size", "4096", "-f", "rawvideo",
                                         "-pix_fmt", "rgba", "-video_size", c.size(), "-framerate", std::to_string(fps),
                                         "-i", "pipe:0", "-thread_queue_size", "4096", "-f", "lavfi", "-i",
                                         "sine=frequency=440:sample_rate=48000,arealtime", "-t", std::to_string(programme_seconds()),
                                         "-map", "0:v", "-map", "1:a"};
        for (auto& arg : ffmpeg_encode(c, a, b, mp4))
            argv.push_back(arg);
        // -nostdin only stops ffmpeg reading keys; its input is the pipe.
        auto usage = run_measured(argv, feeder.read_fd());
        feeder.close_read_end();
        const vl::golive::SyntheticPicture picture(c.width(), c.height, fps);
        SourceFrames source([&](uint64_t n) { return std::optional(bt709_luma(picture.frame(n))); });
        LumaPipe recording(decode_command(mp4), c.width(), c.height);
        report(state, c, "ffmpeg", usage, mp4, compare(recording, source, c.width(), c.height, fps, [&](const Luma& y) {
            return read_frame_code(y, c.width());
        }));
    }
}

// An X server of the job's size, a PulseAudio daemon, and something moving on the screen,
// for the length of one run; the children see them through the environment.
class DisplayPeers {
public:
    explicit DisplayPeers(const Case& c)
    {
        std::string lines;
        if (vl::test::run_command({VL_PEERS_SESSION, "start", dir_.path().string(), c.size()}, &lines) != 0)
            return;
        std::istringstream in(lines);
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("export ", 0) != 0 || line.find('=') == std::string::npos)
                continue;
            auto eq = line.find('=');
            std::string key = line.substr(7, eq - 7);
            const char* old = std::getenv(key.c_str());
            saved_.emplace_back(key, old ? std::optional<std::string>(old) : std::nullopt);
            setenv(key.c_str(), line.substr(eq + 1).c_str(), 1);
            if (key == "DISPLAY")
                display_ = line.substr(eq + 1);
        }
        if (display_.empty())
            return;
        animator_ = vl::test::ChildProcess({VL_X_ANIMATOR});
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        ok_ = animator_.running();
    }
    ~DisplayPeers()
    {
        animator_.terminate();
        vl::test::run_command({VL_PEERS_SESSION, "stop", dir_.path().string()});
        for (auto& [key, value] : saved_) {
            if (value)
                setenv(key.c_str(), value->c_str(), 1);
            else
                unsetenv(key.c_str());
        }
    }
    bool ok() const { return ok_; }
    const std::string& display() const { return display_; }

private:
    vl::test::TempDir dir_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
    std::string display_;
    vl::test::ChildProcess animator_;
    bool ok_ = false;
};

// One engine's run of the capture job: the peers, two servers and a folder for the MP4 around
// the command `make` builds for them.
using DisplayCommand = std::function<std::vector<std::string>(const DisplayPeers&, vl::test::NginxRtmp&,
                                                              vl::test::NginxRtmp&, const std::filesystem::path&)>;

void display_job(benchmark::State& state, const Case& c, const std::string& engine, const DisplayCommand& make)
{
    for (auto _ : state) {
        DisplayPeers peers(c);
        if (!peers.ok()) {
            state.SkipWithError("Xvfb, PulseAudio or the animator did not start");
            break;
        }
        vl::test::NginxRtmp a, b;
        vl::test::TempDir dir;
        auto mp4 = dir / (engine + ".mp4");
        auto usage = run_measured(make(peers, a, b, mp4));
        report(state, c, engine, usage, mp4, std::nullopt);
    }
}

void display_ours(benchmark::State& state, Case c)
{
    display_job(state, c, "ours", [&](const DisplayPeers&, vl::test::NginxRtmp& a, vl::test::NginxRtmp& b,
                                      const std::filesystem::path& mp4) {
        return std::vector<std::string> {VL_GOLIVE, "--source", "display", "--seconds", std::to_string(programme_seconds()),
                                         "--size", c.size(), "--fps", std::to_string(fps), "--kbps", std::to_string(c.kbps),
                                         "--out", a.url(), "uno", "--out", b.url(), "dos", "--record", mp4.string()};
    });
}

void display_ffmpeg(benchmark::State& state, Case c)
{
    display_job(state, c, "ffmpeg", [&](const DisplayPeers& peers, vl::test::NginxRtmp& a, vl::test::NginxRtmp& b,
                                        const std::filesystem::path& mp4) {
        // The microphone and the system sound mixed into one track, as ours mixes them; every
        // captured picture encoded once (x11grab's times jitter: the default would repeat and
        // drop about a fifth of them to keep a constant rate).
        std::vector<std::string> argv = {
            "ffmpeg", "-nostdin", "-v", "error", "-thread_queue_size", "4096", "-f", "x11grab", "-framerate",
            std::to_string(fps), "-video_size", c.size(), "-i", peers.display() + ".0+0,0", "-thread_queue_size", "4096",
            "-f", "pulse", "-i", "vl_mic", "-thread_queue_size", "4096", "-f", "pulse", "-i", "vl_speakers.monitor", "-t",
            std::to_string(programme_seconds()), "-filter_complex", "[1:a][2:a]amix=inputs=2[a]", "-map", "0:v", "-map",
            "[a]", "-fps_mode", "passthrough"};
        for (auto& arg : ffmpeg_encode(c, a, b, mp4))
            argv.push_back(arg);
        return argv;
    });
}

// ---- the table ---------------------------------------------------------------------------

std::string format(const char* pattern, double value)
{
    char text[32];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

// One "ours ffmpeg" cell; "-" for a side that failed or has no such figure.
template <typename Get>
std::string pair(const Row* ours, const Row* ffmpeg, const char* pattern, Get get)
{
    auto one = [&](const Row* r) {
        auto value = r ? get(*r) : std::nullopt;
        return value ? format(pattern, *value) : std::string("-");
    };
    return one(ours) + " " + one(ffmpeg);
}

void print_table(const std::vector<Case>& cases)
{
    if (results.empty())
        return;
    std::printf("\nThe live job, ours against ffmpeg, %d s each, %d round(s) of every case; every cell reads\n"
                "\"ours ffmpeg\", from each engine's run with the median CPU.\n"
                "CPU-s/s: user + system seconds per second of programme; x: ours / ffmpeg of those medians, and\n"
                "in brackets the lowest and highest of the rounds' own ratios.\n"
                "PSNR and SSIM on Y: the recording against the source picture each engine was given; picture: the\n"
                "top three quarters only (no noise); rep: recorded frames repeating a source frame; blank: frames\n"
                "like no source picture (left out of the figures).\n",
                programme_seconds(), rounds());
    std::printf("%-26s | %-11s %-17s | %-10s | %-11s | %-13s | %-13s | %-13s | %-7s | %s\n", "case", "CPU-s/s", "x",
                "peak MiB", "fps", "PSNR-Y dB", "picture dB", "SSIM-Y", "rep", "blank");
    std::printf("%s\n", std::string(152, '-').c_str());
    for (const auto& c : cases) {
        auto found = results.find(c.name());
        if (found == results.end())
            continue;
        auto runs = [&](const char* engine) {
            auto it = found->second.find(engine);
            return it == found->second.end() ? std::vector<Row> {} : it->second;
        };
        const auto ours_runs = runs("ours"), ffmpeg_runs = runs("ffmpeg");
        auto side = [](const std::vector<Row>& r) { return median_run(r); };
        const Row *ours = side(ours_runs), *ffmpeg = side(ffmpeg_runs);
        auto figure = [](double Row::*member) {
            return [member](const Row& r) { return std::optional(r.*member); };
        };
        auto quality = [](auto member) {
            return [member](const Row& r) {
                return r.quality ? std::optional(double(*r.quality.*member)) : std::nullopt;
            };
        };
        std::string ratio =
            ours && ffmpeg && ffmpeg->cpu_s_per_s > 0 ? format("%.2f", ours->cpu_s_per_s / ffmpeg->cpu_s_per_s) : "-";
        std::vector<double> round_ratios;
        for (size_t i = 0; i < std::min(ours_runs.size(), ffmpeg_runs.size()); ++i)
            if (!ours_runs[i].failed && !ffmpeg_runs[i].failed && ffmpeg_runs[i].cpu_s_per_s > 0)
                round_ratios.push_back(ours_runs[i].cpu_s_per_s / ffmpeg_runs[i].cpu_s_per_s);
        if (round_ratios.size() > 1) {
            const auto [low, high] = std::minmax_element(round_ratios.begin(), round_ratios.end());
            ratio += " (" + format("%.2f", *low) + "-" + format("%.2f", *high) + ")";
        }
        std::printf("%-26s | %-11s %-17s | %-10s | %-11s | %-13s | %-13s | %-13s | %-7s | %s\n", c.name().c_str(),
                    pair(ours, ffmpeg, "%.2f", figure(&Row::cpu_s_per_s)).c_str(), ratio.c_str(),
                    pair(ours, ffmpeg, "%.0f", figure(&Row::max_rss_mib)).c_str(),
                    pair(ours, ffmpeg, "%.1f", figure(&Row::output_fps)).c_str(),
                    pair(ours, ffmpeg, "%.2f", quality(&Quality::psnr_y)).c_str(),
                    pair(ours, ffmpeg, "%.2f", quality(&Quality::picture_psnr_y)).c_str(),
                    pair(ours, ffmpeg, "%.4f", quality(&Quality::ssim_y)).c_str(),
                    pair(ours, ffmpeg, "%.0f", quality(&Quality::repeated)).c_str(),
                    pair(ours, ffmpeg, "%.0f", quality(&Quality::unmatched)).c_str());
    }
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<Case> cases;
    for (const char* job : {"synthetic", "display"})
        for (uint32_t height : {720u, 1080u})
            for (uint32_t kbps : {2500u, 6000u})
                cases.push_back({job, height, kbps});
    // Round by round, each case ours then ffmpeg, so a slow spell of the machine falls on both.
    for (int round = 1; round <= rounds(); ++round) {
        for (const auto& c : cases) {
            auto ours = c.job == "synthetic" ? synthetic_ours : display_ours;
            auto ffmpeg = c.job == "synthetic" ? synthetic_ffmpeg : display_ffmpeg;
            const std::string suffix = "/round:" + std::to_string(round);
            for (auto* b : {benchmark::RegisterBenchmark(("golive/" + c.name() + "/ours" + suffix).c_str(), ours, c),
                            benchmark::RegisterBenchmark(("golive/" + c.name() + "/ffmpeg" + suffix).c_str(), ffmpeg, c)})
                b->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_table(cases);
    return 0;
}
