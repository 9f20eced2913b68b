#pragma once
// A private PulseAudio daemon for one test fixture: a null sink "vl_speakers" as the default
// sink and a 440 Hz sine source "vl_mic" (amplitude 0.5, 48 kHz unless told, mono) as the
// default source, as in the session's peers, but not shared with other tests that play into
// the sink. The sine source has a fixed latency of 2 s: it hands over 2 s of sound at a time.

#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vl::test {

class PrivatePulseServer {
public:
    // `default_source` replaces "vl_mic" as the default source when given.
    explicit PrivatePulseServer(const std::string& default_source = "vl_mic", unsigned mic_rate = 48000)
    {
        std::filesystem::create_directories(dir_ / "run");
        std::filesystem::create_directories(dir_ / "home");
        const std::string socket = (dir_ / "native").string();
        write_file(dir_ / "default.pa",
                   "load-module module-native-protocol-unix auth-anonymous=1 socket=" + socket + "\n"
                   "load-module module-null-sink sink_name=vl_speakers "
                   "sink_properties=device.description=Altavoces_de_prueba\n"
                   "load-module module-sine-source source_name=vl_mic frequency=440 rate=" + std::to_string(mic_rate) + "\n"
                   "set-default-sink vl_speakers\n"
                   "set-default-source " + default_source + "\n");
        daemon_ = ChildProcess({"env", "HOME=" + (dir_ / "home").string(), "XDG_RUNTIME_DIR=" + (dir_ / "run").string(),
                                "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
                                "--use-pid-file=no", "--system=false", "-F", (dir_ / "default.pa").string()},
                               (dir_ / "pulse.log").string());
        for (int i = 0; i < 500 && !std::filesystem::exists(socket); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (std::filesystem::exists(socket))
            server_ = "unix:" + socket;
    }

    // The address for PULSE_SERVER, or empty when the daemon did not start.
    const std::string& server() const { return server_; }

    // Runs `pactl` against this server; its standard output, or nothing when it failed.
    std::optional<std::string> pactl(std::vector<std::string> args) const
    {
        args.insert(args.begin(), {"pactl", "--server=" + server_});
        std::string output;
        if (run_command(args, &output) != 0)
            return std::nullopt;
        return output;
    }

    // The latency the named source is configured to, in microseconds (-1 when not listed).
    long configured_latency_usec(const std::string& source) const
    {
        const std::string listing = pactl({"list", "sources"}).value_or("");
        const size_t at = listing.find("Name: " + source + "\n");
        if (at == std::string::npos)
            return -1;
        const std::string key = "configured ";
        const size_t value = listing.find(key, at);
        return value == std::string::npos ? -1 : std::stol(listing.substr(value + key.size()));
    }

    // Starts playing a stereo sine of `seconds` into the default sink (48 kHz float).
    ChildProcess play_tone(double frequency, float amplitude, double seconds)
    {
        const size_t frames = static_cast<size_t>(seconds * 48000);
        std::vector<float> samples(2 * frames);
        for (size_t i = 0; i < frames; ++i) {
            const float v = amplitude * static_cast<float>(std::sin(2 * M_PI * frequency * static_cast<double>(i) / 48000));
            samples[2 * i] = v;
            samples[2 * i + 1] = v;
        }
        const auto path = dir_ / "tone.raw";
        write_file(path, std::string_view(reinterpret_cast<const char*>(samples.data()), samples.size() * sizeof(float)));
        return ChildProcess({"pacat", "--server=" + server_, "--playback", "--raw", "--format=float32le",
                             "--rate=48000", "--channels=2", "--latency-msec=20", path.string()});
    }

private:
    TempDir dir_;
    ChildProcess daemon_;
    std::string server_;
};

} // namespace vl::test
