// The running recording's writes. The recorder survives write errors (a full disk, a drive that
// went away) and goes on with later fragments; the status says what is lost, and the log says
// when writing fails and when it works again, never once per fragment. Live streaming is not
// affected.

#include "media/pipeline_loop.hpp"

#include "base/log.hpp"
#include "base/text.hpp"

namespace vl::media::detail {

void Pipeline::begin_recording_writes()
{
    losses_seen_ = {};
    write_error_.reset();
    ++recording_serial_;
}

void Pipeline::reset_write_status(PipelineStatus& s) const
{
    s.recording_serial = recording_serial_;
    s.recording_lost_fragments = 0;
    s.recording_lost_ms = 0;
    s.recording_write_error.reset();
    s.recording_write_failing = false;
}

// A failed finish keeps what it had not reached (the audio of the last fragment) pending,
// and the recorder's destructor would write it after the size was reported: a second try
// now leaves nothing for the destructor, so the reported size is the file's.
void Pipeline::finish_recorder()
{
    Status finished = recorder_->finish();
    watch_writes(finished);
    if (!finished)
        watch_writes(recorder_->finish());
}

void Pipeline::watch_writes(const Status& written)
{
    if (!written && !write_error_)
        write_error_ = written.error().chain();
    const core::WriteLosses losses = recorder_->losses();
    if (losses == losses_seen_)
        return;
    const std::string path = path_text(recorder_->path());
    if (losses.failing && !losses_seen_.failing)
        logger(log_target)->warn("No se pudo escribir la grabacion MP4 {}: {}", path, write_error_.value_or("?"));
    else if (!losses.failing && losses_seen_.failing)
        logger(log_target)->warn("La grabacion MP4 {} vuelve a escribirse; perdidos {} fragmento(s), {} ms", path,
                                 losses.fragments, losses.media_ms);
    losses_seen_ = losses;
    update_status([&](PipelineStatus& s) {
        s.recording_lost_fragments = losses.fragments;
        s.recording_lost_ms = losses.media_ms;
        s.recording_write_error = write_error_;
        s.recording_write_failing = losses.failing;
    });
}

std::optional<RecordingResult> Pipeline::recording_result(const core::Recorder& recorder)
{
    if (!recorder.started())
        return std::nullopt;
    const core::WriteLosses losses = recorder.losses();
    return RecordingResult {path_text(recorder.path()), recorder.bytes_written(), losses.fragments, losses.media_ms};
}

} // namespace vl::media::detail
