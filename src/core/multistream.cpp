/*
 * Sends one stream of media packets to several destinations at once, each with its own queue,
 * status and worker. offer() tries to put a packet into each queue and drops it where one is full;
 * the worker connects, sends what it pops, and after a failure drains its queue while it waits to
 * reconnect. The workers share a stop flag, and a connection guard lets stop() break off a socket
 * that another thread is blocked on. Stopping has a fixed order: flag, queues, grace period,
 * sockets, joins.
 */
#include "core/multistream.hpp"

#include "core/flv.hpp"

#include <cmath>
#include <limits>
#include <sys/socket.h>
#include <thread>

namespace vl::core {

// ---- connection guard ----

void ConnectionGuard::register_socket(int fd)
{
    // A stop can come before the socket exists. shutdown_socket() then leaves just the flag, and
    // the socket is shut down here as soon as it is registered.
    std::lock_guard lock(mutex_);
    fd_ = fd;
    if (shut_down_ && fd_ >= 0)
        ::shutdown(fd_, SHUT_RDWR);
}

// Must come before the descriptor is closed: the number can be reused, and a later
// shutdown_socket() would then hit an unrelated socket.
void ConnectionGuard::unregister_socket()
{
    std::lock_guard lock(mutex_);
    fd_ = -1;
}

void ConnectionGuard::shutdown_socket()
{
    std::lock_guard lock(mutex_);
    shut_down_ = true;
    if (fd_ >= 0)
        ::shutdown(fd_, SHUT_RDWR);
}

// ---- pure helpers ----

std::chrono::seconds reconnect_backoff(uint32_t attempt)
{
    // Attempts 0 to 4 give 1, 2, 4, 8 and 15 seconds (16 is cut to 15), and later ones stay at 15.
    // Capping the exponent first keeps the shift within the width of the integer.
    uint32_t exponent = std::min<uint32_t>(attempt, 4);
    return std::chrono::seconds(std::min<uint32_t>(1u << exponent, 15));
}

uint32_t bitrate_kbps(uint64_t delta_bytes, std::chrono::nanoseconds elapsed)
{
    auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    auto nanos = (elapsed - whole).count();
    float seconds = static_cast<float>(whole.count()) + static_cast<float>(nanos) / 1e9f;
    // 625000 bytes in 2 s are 5000000 bits over 2000, so 2500. With no time elapsed, zero bytes
    // give NaN, which the negated test sends to 0, and more bytes give infinity, which becomes the
    // maximum; both tests must precede the cast.
    float kbps = std::round(static_cast<float>(delta_bytes) * 8.0f / (seconds * 1000.0f));
    if (!(kbps > 0.0f))
        return 0;
    if (kbps >= 4294967295.0f)
        return std::numeric_limits<uint32_t>::max();
    return static_cast<uint32_t>(kbps);
}

namespace {

using namespace std::chrono_literals;
using StatusRecord = Guarded<DestinationStatus>;

// Keeps SPS and PPS from passing packets, so that a new connection can open with them instead of
// waiting for them to recur. The two may come from different packets, and are copied to outlive
// them.
struct HeldParameterSets {
    std::optional<std::vector<uint8_t>> sps;
    std::optional<std::vector<uint8_t>> pps;

    // Until both are held, every video packet may replace either one; then they stay.
    void cache(const MediaPacket& packet)
    {
        if (packet.kind != MediaPacket::Kind::Video || (sps && pps) || !packet.data)
            return;
        const auto units = split_annexb(*packet.data);
        const auto found = last_parameter_sets(units);
        if (found.sps)
            sps = std::vector<uint8_t>(found.sps->begin(), found.sps->end());
        if (found.pps)
            pps = std::vector<uint8_t>(found.pps->begin(), found.pps->end());
    }
};

// Runs one destination until a stop or the end of its queue. The connector is shared with the
// other workers, so its connect() can run on several threads at once; the clock is kept by address
// and must outlive the worker.
class DestinationWorker {
public:
    DestinationWorker(OutputTarget output, std::shared_ptr<PacketQueue> queue, std::shared_ptr<StatusRecord> status,
                      std::shared_ptr<ConnectionGuard> guard, std::shared_ptr<std::atomic<bool>> stop,
                      std::shared_ptr<PublishConnector> connector, const Clock& clock)
        : output_(std::move(output)), queue_(std::move(queue)), status_(std::move(status)), guard_(std::move(guard)),
          stop_(std::move(stop)), connector_(std::move(connector)), clock_(&clock)
    {
    }

    void run()
    {
        run_loop();
        set_state({DestinationState::Kind::Stopped, {}, 0});
    }

private:
    bool stopping() const { return stop_->load(); }

    void set_state(DestinationState state)
    {
        status_->with([&](DestinationStatus& s) {
            if (state.kind != DestinationState::Kind::Live)
                s.bitrate_kbps = 0;
            s.state = std::move(state);
        });
    }

    void run_loop()
    {
        while (!stopping()) {
            // attempt_ is 0 until the first failure, and a successful connect does not reset it,
            // so later rounds keep showing Reconnecting with its reason until Live. Successive
            // failures wait 2, 4, 8 and then 15 seconds.
            if (attempt_ == 0)
                set_state({DestinationState::Kind::Connecting, {}, 0});
            auto session = connector_->connect(output_, *guard_);
            if (!session) {
                // A stop interrupts the attempt: no Reconnecting for it.
                if (stopping())
                    return;
                if (attempt_ < std::numeric_limits<uint32_t>::max())
                    ++attempt_;
                set_state({DestinationState::Kind::Reconnecting, session.error().outermost(), attempt_});
                draining_wait(reconnect_backoff(attempt_));
                continue;
            }
            if (!stream(std::move(*session)))
                return;
        }
    }

    // Streams on one live connection; false when the worker must end.
    bool stream(std::unique_ptr<PublishSession> session)
    {
        set_state({DestinationState::Kind::Live, {}, 0});
        // Once an SPS is held, a new connection discards audio and non-key video until a keyframe
        // has been sent, since a receiver joining there could not decode the pictures before it.
        // With no SPS held the gate starts open.
        bool gate_closed = false;
        if (held_.sps) {
            if (held_.pps) {
                if (auto header = avc_sequence_header(*held_.sps, *held_.pps))
                    (void)session->send_avc_sequence_header(*header);
            }
            gate_closed = true;
        }
        last_update_ = clock_->now();
        last_bytes_ = session->bytes_written();
        for (;;) {
            if (stopping()) {
                session->close();
                return false;
            }
            MediaPacket packet;
            // The 100 ms limit bounds how long a stop goes unnoticed on an idle stream, and lets
            // the bitrate fall when no packet arrives.
            PopStatus popped = queue_->pop_for(packet, 100ms, *clock_);
            if (popped == PopStatus::Closed) {
                session->close();
                return false;
            }
            if (popped == PopStatus::Item) {
                // Done before the gate, so parameter sets in a discarded packet are still
                // remembered.
                held_.cache(packet);
                bool is_video = packet.kind == MediaPacket::Kind::Video;
                if (gate_closed && (!is_video || !packet.keyframe))
                    continue;
                ByteView bytes = packet.data ? ByteView(*packet.data) : ByteView();
                Status sent = is_video ? session->send_video(packet.ts_ms, packet.keyframe, bytes)
                                       : session->send_audio(packet.ts_ms, bytes);
                if (!sent) {
                    // Waits the 2 s that reconnect_backoff(1) would give, then leaves attempt_ at
                    // 1, so a failed connect counts as attempt 2 and waits 4 s.
                    set_state({DestinationState::Kind::Reconnecting, sent.error().outermost(), 1});
                    draining_wait(2s);
                    session.reset(); // no deleteStream on a broken connection
                    attempt_ = 1;
                    return !stopping();
                }
                gate_closed = false;
            }
            update_bitrate(*session);
        }
    }

    void update_bitrate(const PublishSession& session)
    {
        auto now = clock_->now();
        auto elapsed = now - last_update_;
        if (elapsed < 500ms)
            return;
        uint64_t bytes = session.bytes_written();
        uint64_t delta = bytes >= last_bytes_ ? bytes - last_bytes_ : 0;
        uint32_t kbps = bitrate_kbps(delta, std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed));
        status_->with([&](DestinationStatus& s) {
            s.bytes_sent = bytes;
            s.bitrate_kbps = kbps;
        });
        last_update_ = now;
        last_bytes_ = bytes;
    }

    // Waits until the deadline or a stop, discarding what arrives but keeping its parameter sets.
    void draining_wait(std::chrono::milliseconds duration)
    {
        auto deadline = clock_->now() + duration;
        while (!stopping()) {
            MediaPacket packet;
            // Emptying the queue keeps it from filling up during the outage, which offer() would
            // count as drops, and keeps stale packets from the next connection.
            while (queue_->try_pop(packet) == PopStatus::Item)
                held_.cache(packet);
            auto now = clock_->now();
            if (now >= deadline)
                return;
            // Sleeps in slices of at most 100 ms so a stop is noticed soon. Rounding up turns a
            // remainder of 0.4 ms into a sleep of 1 ms, where rounding down would spin on sleeps
            // of 0.
            clock_->sleep_for(std::min<std::chrono::milliseconds>(
                100ms, std::chrono::ceil<std::chrono::milliseconds>(deadline - now)));
        }
    }

    OutputTarget output_;
    std::shared_ptr<PacketQueue> queue_;
    std::shared_ptr<StatusRecord> status_;
    std::shared_ptr<ConnectionGuard> guard_;
    std::shared_ptr<std::atomic<bool>> stop_;
    std::shared_ptr<PublishConnector> connector_;
    const Clock* clock_;
    HeldParameterSets held_;
    uint32_t attempt_ = 0;
    std::chrono::steady_clock::time_point last_update_;
    uint64_t last_bytes_ = 0;
};

} // namespace

struct MultiStream::Worker {
    std::shared_ptr<PacketQueue> queue;
    std::shared_ptr<StatusRecord> status;
    std::shared_ptr<ConnectionGuard> guard;
    std::shared_ptr<std::atomic<bool>> finished;
    NamedThread thread;
    // Fan-out side only: a refused video packet breaks the pictures that depend on it, so this
    // destination takes no more video until a keyframe is accepted.
    bool needs_keyframe = false;
};

MultiStream MultiStream::start(std::vector<OutputTarget> outputs, std::shared_ptr<PublishConnector> connector,
                               const Clock& clock)
{
    MultiStream set;
    set.stop_flag_ = std::make_shared<std::atomic<bool>>(false);
    // The queues form a binary tree for wake-ups, set up before any worker runs.
    std::vector<std::shared_ptr<PacketQueue>> queues;
    for (size_t i = 0; i < outputs.size(); ++i)
        queues.push_back(std::make_shared<PacketQueue>(destination_queue_capacity));
    for (size_t i = 0; i < queues.size(); ++i) {
        std::vector<PacketQueue*> children;
        // Queue i wakes 2i + 1 and 2i + 2: with five queues, 0 wakes 1 and 2, and 1 wakes 3 and 4.
        // The links are plain pointers, so the queues must live until the workers have ended;
        // stop() holds them until after the joins.
        for (size_t child : {2 * i + 1, 2 * i + 2})
            if (child < queues.size())
                children.push_back(queues[child].get());
        queues[i]->relay_wakes_to(std::move(children));
    }
    for (size_t i = 0; i < outputs.size(); ++i) {
        auto& output = outputs[i];
        auto worker = std::make_unique<Worker>();
        worker->queue = queues[i];
        worker->status = std::make_shared<StatusRecord>(DestinationStatus {output.id, output.label, {}, 0, 0, 0});
        worker->guard = std::make_shared<ConnectionGuard>(*set.stop_flag_);
        worker->finished = std::make_shared<std::atomic<bool>>(false);
        std::string name = "zqk-rtmp-" + output.id;
        auto body = std::make_shared<DestinationWorker>(std::move(output), worker->queue, worker->status, worker->guard,
                                                        set.stop_flag_, connector, clock);
        try {
            worker->thread = NamedThread(std::move(name), [body, finished = worker->finished] {
                struct MarkFinished {
                    std::atomic<bool>& flag;
                    ~MarkFinished() { flag = true; }
                } mark {*finished};
                body->run();
            });
        } catch (...) {
            // No thread: its queue counts as closed from now on; the status stays Connecting.
            worker->queue->close_receiver();
            // Otherwise stop() would wait out the whole grace for a thread that never ran.
            worker->finished->store(true);
        }
        set.workers_.push_back(std::move(worker));
    }
    return set;
}

MultiStream::MultiStream(MultiStream&& other) noexcept = default;

// Stops and joins its own workers before taking the others. The source is left without a stop
// flag, so its own stop() returns at once.
MultiStream& MultiStream::operator=(MultiStream&& other) noexcept
{
    if (this != &other) {
        stop();
        workers_ = std::move(other.workers_);
        stop_flag_ = std::move(other.stop_flag_);
    }
    return *this;
}

MultiStream::~MultiStream() { stop(); }

// needs_keyframe is read and written without a lock, so calls must not overlap. Each destination
// is judged alone: a full queue counts a drop, and a refused video packet closes that destination
// to video until a keyframe fits. Video skipped meanwhile is not counted, and a refused audio
// packet does not affect video.
void MultiStream::offer(const MediaPacket& packet)
{
    bool is_video = packet.kind == MediaPacket::Kind::Video;
    for (auto& worker : workers_) {
        if (is_video && worker->needs_keyframe && !packet.keyframe)
            continue;
        switch (worker->queue->try_push(packet, /*defer_wake=*/true)) {
        case PushResult::Accepted:
            if (is_video && packet.keyframe)
                worker->needs_keyframe = false;
            break;
        case PushResult::Full:
            worker->status->with([](DestinationStatus& s) { ++s.dropped_packets; });
            if (is_video)
                worker->needs_keyframe = true;
            break;
        case PushResult::Closed:
            break;
        }
    }
    // One wake-up here at most; each woken worker passes the wake-ups on to its subtree, so
    // the cost of a packet stays flat however many destinations there are.
    if (!workers_.empty())
        workers_.front()->queue->deliver_wakes();
}

void MultiStream::send_video(uint32_t ts_ms, bool keyframe, SharedBytes data)
{
    offer(MediaPacket {MediaPacket::Kind::Video, ts_ms, keyframe, std::move(data)});
}

void MultiStream::send_audio(uint32_t ts_ms, SharedBytes data)
{
    offer(MediaPacket {MediaPacket::Kind::Audio, ts_ms, false, std::move(data)});
}

// Each status is copied under its own lock, so the list is not one instant across destinations. It
// is empty after stop(), which takes the workers away.
std::vector<DestinationStatus> MultiStream::statuses() const
{
    std::vector<DestinationStatus> copies;
    copies.reserve(workers_.size());
    for (const auto& worker : workers_)
        copies.push_back(*worker->status->lock());
    return copies;
}

void MultiStream::stop()
{
    if (!stop_flag_)
        return;
    // The flag goes first, so a worker woken by its closed queue, or waiting to reconnect, finds
    // it set.
    stop_flag_->store(true, std::memory_order_seq_cst);
    auto workers = std::move(workers_);
    workers_.clear();
    for (auto& worker : workers)
        worker->queue->close_sender();
    // Live destinations send deleteStream within the grace; then every socket is shut down so
    // that no worker blocked on the network keeps the caller waiting. The grace is real time,
    // not the workers' clock: it bounds a wait on real threads and sockets.
    auto deadline = std::chrono::steady_clock::now() + stop_grace;
    auto all_finished = [&] {
        for (auto& worker : workers)
            if (!worker->finished->load())
                return false;
        return true;
    };
    while (!all_finished() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    for (auto& worker : workers)
        worker->guard->shutdown_socket();
    for (auto& worker : workers)
        worker->thread.join();
}

} // namespace vl::core
