/*
 * Captures camera frames through memory-mapped V4L2 buffers and lends them to the caller without
 * copying. Listing the cameras records their node paths, opening takes a position in that record,
 * and negotiating a format on the opened device also starts its stream. A read first gives back
 * the buffer lent by the previous one, then waits for a filled buffer and lends that, so a sample
 * has to be used or decoded to RGB before the next read. The negotiated format is kept because the
 * RGB decoding needs it as its source.
 */
#include "platform/linux/v4l2_camera.hpp"

#include "platform/linux/devices.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <libv4lconvert.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace vl::platform {

namespace {

// A signal can interrupt an ioctl before it does its work, so the call is repeated on EINTR. After
// a failure errno is still that of the last attempt, and callers read it at once.
int xioctl(int fd, unsigned long request, void* arg)
{
    int result;
    do {
        result = ioctl(fd, request, arg);
    } while (result == -1 && errno == EINTR);
    return result;
}

CameraPixels pixels_of(uint32_t fourcc)
{
    // Both codes store a pixel as B, G, R and a fourth byte that carries no colour, so one value
    // serves for both.
    if (fourcc == V4L2_PIX_FMT_XBGR32 || fourcc == V4L2_PIX_FMT_BGR32)
        return CameraPixels::Xbgr32;
    if (fourcc == V4L2_PIX_FMT_YUYV)
        return CameraPixels::Yuyv;
    return CameraPixels::Other;
}

class V4l2Device final : public CameraDevice {
public:
    explicit V4l2Device(int fd) : fd_(fd), convert_(v4lconvert_create(fd)) {}
    ~V4l2Device() override
    {
        // The stream stops before its buffers are unmapped, and the descriptor closes last because
        // the ioctl and the converter work on it. If start_streaming failed halfway, streaming_ is
        // still false, but the buffers mapped up to then are in buffers_ and are released here.
        if (streaming_) {
            v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            xioctl(fd_, VIDIOC_STREAMOFF, &type);
        }
        for (auto& buffer : buffers_)
            munmap(buffer.start, buffer.length);
        if (convert_)
            v4lconvert_destroy(convert_);
        close(fd_);
    }

    Result<CameraFormat> negotiate(uint32_t width, uint32_t height) override
    {
        v4l2_format format {};
        format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        format.fmt.pix.width = width;
        format.fmt.pix.height = height;
        format.fmt.pix.pixelformat = preferred_fourcc();
        format.fmt.pix.field = V4L2_FIELD_ANY;
        // The size and pixel format are only a wish: the driver may adjust them and writes its
        // choice back into the struct. That is why the result is filled from the struct and not
        // from the arguments.
        if (xioctl(fd_, VIDIOC_S_FMT, &format) == -1) {
            if (errno == EBUSY)
                return fail_os("VIDIOC_S_FMT", EBUSY);
            // Refused: keep whatever the device has now, at any size.
            format = {};
            format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            if (xioctl(fd_, VIDIOC_G_FMT, &format) == -1)
                return fail(Error::os("VIDIOC_G_FMT", errno).context("La camara no acepto conversion a RGB32"));
        }
        source_format_ = format;
        CameraFormat result;
        result.width = format.fmt.pix.width;
        result.height = format.fmt.pix.height;
        result.stride = format.fmt.pix.bytesperline;
        result.pixels = pixels_of(format.fmt.pix.pixelformat);
        // A format with no direct path depends on the converter, so without one the negotiation
        // ends before any buffer is requested.
        if (result.pixels == CameraPixels::Other && !convert_)
            return fail("La camara no acepto conversion a RGB32");
        if (result.width != 0 && result.height != 0)
            VL_TRY(start_streaming());
        return result;
    }

    CameraRead read(std::chrono::milliseconds timeout, CameraSample& sample) override
    {
        // This comes before the wait, so the driver has the buffer back even when this call
        // returns no sample. From here on the previous sample's data may be overwritten.
        requeue_held();
        pollfd waiter {fd_, POLLIN, 0};
        int ready = poll(&waiter, 1, int(timeout.count()));
        if (ready == 0 || (ready == -1 && errno == EINTR))
            return CameraRead::NoSample;
        if (ready == -1 || (waiter.revents & (POLLERR | POLLHUP | POLLNVAL)))
            return CameraRead::Failed; // an unplugged camera (ENODEV) keeps failing here
        v4l2_buffer buffer {};
        buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buffer.memory = V4L2_MEMORY_MMAP;
        // The descriptor is opened non-blocking, so a wakeup with no filled buffer ends in EAGAIN
        // instead of blocking past the timeout.
        if (xioctl(fd_, VIDIOC_DQBUF, &buffer) == -1)
            return errno == EAGAIN ? CameraRead::NoSample : CameraRead::Failed;
        if (buffer.index >= buffers_.size())
            return CameraRead::Failed;
        held_ = int(buffer.index);
        sample.data = static_cast<const uint8_t*>(buffers_[buffer.index].start);
        // A compressed frame usually fills only part of its buffer, so the length comes from
        // bytesused, capped at the mapping's own length.
        sample.length = std::min<size_t>(buffer.bytesused, buffers_[buffer.index].length);
        return CameraRead::Sample;
    }

    Status decode_rgb24(const CameraSample& sample, std::vector<uint8_t>& rgb) override
    {
        v4l2_format target = source_format_;
        target.fmt.pix.pixelformat = V4L2_PIX_FMT_RGB24;
        // RGB24 rows are packed at three bytes a pixel without padding: 640x480 gives rows of 1920
        // bytes and an image of 921600.
        target.fmt.pix.bytesperline = target.fmt.pix.width * 3;
        target.fmt.pix.sizeimage = target.fmt.pix.bytesperline * target.fmt.pix.height;
        rgb.resize(target.fmt.pix.sizeimage);
        int written = v4lconvert_convert(convert_, &source_format_, &target, const_cast<uint8_t*>(sample.data),
                                         int(sample.length), rgb.data(), int(rgb.size()));
        // A short conversion is a failure too, since the tail of rgb would not hold pixels of this
        // frame.
        if (written < 0 || size_t(written) < rgb.size())
            return fail(Error::library("v4lconvert_convert", v4lconvert_get_error_message(convert_), written));
        return {};
    }

private:
    struct Mapped {
        void* start = nullptr;
        size_t length = 0;
    };

    uint32_t preferred_fourcc()
    {
        // Formats converted directly come first, then whatever libv4lconvert decodes.
        std::vector<uint32_t> offered;
        v4l2_fmtdesc description {};
        description.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        // Asking for an index past the last format makes the ioctl fail, which is what ends the
        // loop.
        while (xioctl(fd_, VIDIOC_ENUM_FMT, &description) == 0) {
            offered.push_back(description.pixelformat);
            ++description.index;
        }
        // The order of this list decides, not the driver's: a camera offering MJPEG first and YUYV
        // second gets YUYV.
        for (uint32_t wanted : {V4L2_PIX_FMT_XBGR32, V4L2_PIX_FMT_BGR32, V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_MJPEG})
            if (std::find(offered.begin(), offered.end(), wanted) != offered.end())
                return wanted;
        return offered.empty() ? V4L2_PIX_FMT_YUYV : offered.front();
    }

    Status start_streaming()
    {
        v4l2_requestbuffers request {};
        // The driver may grant another number and writes it back into count, which the loop below
        // follows.
        request.count = 4;
        request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        request.memory = V4L2_MEMORY_MMAP;
        if (xioctl(fd_, VIDIOC_REQBUFS, &request) == -1)
            return fail_os("VIDIOC_REQBUFS", errno);
        for (uint32_t i = 0; i < request.count; ++i) {
            v4l2_buffer buffer {};
            buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            buffer.memory = V4L2_MEMORY_MMAP;
            buffer.index = i;
            if (xioctl(fd_, VIDIOC_QUERYBUF, &buffer) == -1)
                return fail_os("VIDIOC_QUERYBUF", errno);
            void* start = mmap(nullptr, buffer.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, buffer.m.offset);
            if (start == MAP_FAILED)
                return fail_os("mmap", errno);
            // The buffer is recorded before it is queued, so the destructor unmaps it even if
            // queueing fails. Its position equals the driver's index, which read relies on to find
            // the memory.
            buffers_.push_back({start, buffer.length});
            if (xioctl(fd_, VIDIOC_QBUF, &buffer) == -1)
                return fail_os("VIDIOC_QBUF", errno);
        }
        v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (xioctl(fd_, VIDIOC_STREAMON, &type) == -1)
            return fail_os("VIDIOC_STREAMON", errno);
        streaming_ = true;
        return {};
    }

    void requeue_held()
    {
        // One buffer at most is lent at a time; with four granted, the other three stay with the
        // driver while the caller works on the sample.
        if (held_ < 0)
            return;
        v4l2_buffer buffer {};
        buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buffer.memory = V4L2_MEMORY_MMAP;
        buffer.index = uint32_t(held_);
        xioctl(fd_, VIDIOC_QBUF, &buffer);
        held_ = -1;
    }

    int fd_;
    // Null when the converter could not be created; negotiate then accepts just the directly
    // handled formats.
    v4lconvert_data* convert_;
    v4l2_format source_format_ {};
    std::vector<Mapped> buffers_;
    bool streaming_ = false;
    // Index of the buffer lent to the caller, or -1 when there is none.
    int held_ = -1;
};

class V4l2Cameras final : public CameraSystem {
public:
    explicit V4l2Cameras(std::filesystem::path dev_root) : dev_root_(std::move(dev_root)) {}

    Result<std::vector<std::optional<std::string>>> list() override
    {
        // The inventory's own list, so a camera index means the same camera everywhere.
        paths_.clear();
        std::vector<std::optional<std::string>> names;
        // Both vectors grow together, so position i in the returned names is the node that open(i)
        // uses until the next listing.
        for (auto& device : list_v4l2_nodes(dev_root_)) {
            paths_.push_back(device.node);
            names.push_back(std::move(device.name));
        }
        return names;
    }

    Result<std::unique_ptr<CameraDevice>> open(size_t position) override
    {
        // Before the first listing paths_ is empty, so every position ends here.
        if (position >= paths_.size())
            return fail_os("open", ENODEV);
        int fd = ::open(paths_[position].c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd == -1)
            return fail_os("open", errno);
        return std::unique_ptr<CameraDevice>(std::make_unique<V4l2Device>(fd));
    }

private:
    std::filesystem::path dev_root_;
    std::vector<std::filesystem::path> paths_;
};

} // namespace

std::shared_ptr<CameraSystem> v4l2_cameras(std::filesystem::path dev_root)
{
    return std::make_shared<V4l2Cameras>(std::move(dev_root));
}

std::shared_ptr<CameraSystem> system_cameras() { return v4l2_cameras("/dev"); }

} // namespace vl::platform
