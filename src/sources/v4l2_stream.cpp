/*
 * Drives one V4L2 capture node over a single descriptor, from opening to closing. The calls follow
 * an order: open, offers to learn the modes, configure to set one, startStreaming to map and queue
 * the driver's buffers, then wait, dequeue and requeue for each frame. The descriptor, the
 * streaming flag and the list of mappings are the shared state, and stopStreaming and close undo
 * them in reverse. Picture data is not copied: a dequeued frame points straight into a mapping.
 */
#include "sources/v4l2_stream.h"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "sources/v4l2_ioctl.h"

namespace {

// Appends an offer for each discrete interval, or one for a range. When nothing usable is found it
// adds a single offer with rate 0, so that a size is still offered by a driver that lists no
// rates. The limit of 64 ends the loop even if a driver never reports the end of its list.
void addRates(int fd, uint32_t code, int width, int height,
              std::vector<capture_format::Offer>& offers)
{
    bool any = false;
    for (uint32_t index = 0; index < 64; ++index) {
        v4l2_frmivalenum interval{};
        interval.index = index;
        interval.pixel_format = code;
        interval.width = static_cast<uint32_t>(width);
        interval.height = static_cast<uint32_t>(height);
        if (v4l2Ioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &interval) != 0)
            break;
        if (interval.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
            const capture_format::Interval exact{interval.discrete.numerator,
                                                 interval.discrete.denominator};
            // An interval is seconds per frame, so 1/30 means 30 fps; a zero in either part gives
            // no usable rate.
            if (exact.numerator > 0 && exact.denominator > 0) {
                offers.push_back({code, width, height, exact.fps(), exact});
                any = true;
            }
            continue;
        }
        // A continuous or stepwise range, read as a range: the fastest rate
        // up to 60 fps within it.
        const bool continuous = interval.type == V4L2_FRMIVAL_TYPE_CONTINUOUS;
        // These are durations, so the range's minimum is its fastest rate. A continuous range has
        // no step to respect and passes a default Interval instead.
        const std::optional<capture_format::Interval> chosen = capture_format::intervalInRange(
            {interval.stepwise.min.numerator, interval.stepwise.min.denominator},
            {interval.stepwise.max.numerator, interval.stepwise.max.denominator},
            continuous ? capture_format::Interval{}
                       : capture_format::Interval{interval.stepwise.step.numerator,
                                                  interval.stepwise.step.denominator});
        if (chosen) {
            offers.push_back({code, width, height, chosen->fps(), *chosen});
            any = true;
        }
        // V4L2 describes a range in one entry, so there is no next index to ask for.
        break;
    }
    if (!any)
        offers.push_back({code, width, height, 0.0, {}});
}

} // namespace

V4l2Stream::~V4l2Stream()
{
    close();
}

int V4l2Stream::open(const std::string& path)
{
    // Gives up the stream and descriptor of an earlier open, which the next assignment would
    // otherwise leak.
    close();
    // O_NONBLOCK makes dequeue return EAGAIN instead of blocking when no buffer is filled; the
    // waiting is done in wait().
    m_fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    return m_fd < 0 ? errno : 0;
}

std::vector<uint32_t> V4l2Stream::formats() const
{
    std::vector<uint32_t> codes;
    for (uint32_t index = 0; index < 64; ++index) {
        v4l2_fmtdesc format{};
        format.index = index;
        format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        // An error is the normal end of the list, as drivers refuse an index past their last
        // format. Other failures end it the same way, so they show only as a shorter or empty
        // list.
        if (v4l2Ioctl(m_fd, VIDIOC_ENUM_FMT, &format) != 0)
            break;
        codes.push_back(format.pixelformat);
    }
    return codes;
}

std::vector<capture_format::Offer> V4l2Stream::offers(CaptureSize requested) const
{
    std::vector<capture_format::Offer> offers;
    for (const uint32_t code : formats()) {
        if (!capture_format::usableFormat(code))
            continue;
        for (uint32_t sizeIndex = 0; sizeIndex < 256; ++sizeIndex) {
            v4l2_frmsizeenum size{};
            size.index = sizeIndex;
            size.pixel_format = code;
            if (v4l2Ioctl(m_fd, VIDIOC_ENUM_FRAMESIZES, &size) != 0)
                break;
            if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
                addRates(m_fd, code, static_cast<int>(size.discrete.width),
                         static_cast<int>(size.discrete.height), offers);
                continue;
            }
            const v4l2_frmsize_stepwise& range = size.stepwise;
            // A continuous range allows every size between its limits, hence a step of one pixel.
            const int stepWidth =
                size.type == V4L2_FRMSIZE_TYPE_CONTINUOUS ? 1 : static_cast<int>(range.step_width);
            const int stepHeight =
                size.type == V4L2_FRMSIZE_TYPE_CONTINUOUS ? 1 : static_cast<int>(range.step_height);
            // A range can hold thousands of sizes, so only the candidates picked for the requested
            // size are asked for their rates.
            for (const CaptureSize candidate : capture_format::stepwiseCandidates(
                     {static_cast<int>(range.min_width), static_cast<int>(range.min_height)},
                     {static_cast<int>(range.max_width), static_cast<int>(range.max_height)},
                     {stepWidth, stepHeight}, requested))
                addRates(m_fd, code, candidate.width, candidate.height, offers);
            break; // a stepwise range is the only entry
        }
    }
    return offers;
}

int V4l2Stream::current(Format& took) const
{
    v4l2_format format{};
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (const int error = v4l2Ioctl(m_fd, VIDIOC_G_FMT, &format))
        return error;
    took.fourcc = format.fmt.pix.pixelformat;
    took.width = static_cast<int>(format.fmt.pix.width);
    took.height = static_cast<int>(format.fmt.pix.height);
    took.bytesPerLine = static_cast<int>(format.fmt.pix.bytesperline);
    took.field = format.fmt.pix.field;
    v4l2_streamparm parm{};
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // The rate is optional: if this request fails, took.interval stays as the caller passed it and
    // the call still succeeds.
    if (v4l2Ioctl(m_fd, VIDIOC_G_PARM, &parm) == 0)
        took.interval = {parm.parm.capture.timeperframe.numerator,
                         parm.parm.capture.timeperframe.denominator};
    return 0;
}

int V4l2Stream::configure(const capture_format::Mode& mode, Format& took)
{
    v4l2_format format{};
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // Starting from the present format leaves the fields not set below at the driver's own values.
    if (const int error = v4l2Ioctl(m_fd, VIDIOC_G_FMT, &format))
        return error;
    format.fmt.pix.pixelformat = mode.fourcc;
    format.fmt.pix.width = static_cast<uint32_t>(mode.width);
    format.fmt.pix.height = static_cast<uint32_t>(mode.height);
    format.fmt.pix.field = V4L2_FIELD_NONE; // progressive frames
    format.fmt.pix.bytesperline = 0;        // the driver's own line length
    if (const int error = v4l2Ioctl(m_fd, VIDIOC_S_FMT, &format))
        return error;
    if (mode.interval.numerator > 0 && mode.interval.denominator > 0) {
        v4l2_streamparm parm{};
        parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        parm.parm.capture.timeperframe = {mode.interval.numerator, mode.interval.denominator};
        v4l2Ioctl(m_fd, VIDIOC_S_PARM, &parm); // a driver without rates keeps its own
    }
    // The driver may adjust the format and rate instead of refusing them, so success does not mean
    // the mode was taken as asked; the caller must look at took.
    return current(took);
}

int V4l2Stream::startStreaming(int buffers)
{
    v4l2_requestbuffers request{};
    request.count = static_cast<uint32_t>(buffers);
    request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    request.memory = V4L2_MEMORY_MMAP;
    if (const int error = v4l2Ioctl(m_fd, VIDIOC_REQBUFS, &request))
        return error;
    // The driver may grant fewer buffers than asked. With a single one it would have nothing to
    // fill while the caller holds a frame.
    if (request.count < 2)
        return ENOMEM;
    for (uint32_t index = 0; index < request.count; ++index) {
        v4l2_buffer buffer{};
        buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buffer.memory = V4L2_MEMORY_MMAP;
        buffer.index = index;
        if (const int error = v4l2Ioctl(m_fd, VIDIOC_QUERYBUF, &buffer)) {
            stopStreaming();
            return error;
        }
        void* start = ::mmap(nullptr, buffer.length, PROT_READ | PROT_WRITE, MAP_SHARED, m_fd,
                             buffer.m.offset);
        if (start == MAP_FAILED) {
            // Saved first, because the calls inside stopStreaming can overwrite errno.
            const int error = errno;
            stopStreaming();
            return error;
        }
        // Recorded before it is queued, so that stopStreaming also unmaps this buffer if queueing
        // fails. Its position in the list must equal the driver's index, because dequeue looks
        // mappings up by that index.
        m_buffers.push_back({start, buffer.length});
        if (const int error = v4l2Ioctl(m_fd, VIDIOC_QBUF, &buffer)) {
            stopStreaming();
            return error;
        }
    }
    v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (const int error = v4l2Ioctl(m_fd, VIDIOC_STREAMON, &type)) {
        stopStreaming();
        return error;
    }
    m_streaming = true;
    return 0;
}

void V4l2Stream::unmapBuffers()
{
    for (const Mapping& mapping : m_buffers)
        ::munmap(mapping.start, mapping.length);
    m_buffers.clear();
}

// The order matters: the driver must stop filling the buffers before they are unmapped, and they
// are unmapped before the driver is asked to free them. A repeated call finds the flag and the
// list cleared and sends no request.
void V4l2Stream::stopStreaming()
{
    if (m_fd < 0)
        return;
    if (m_streaming) {
        v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        v4l2Ioctl(m_fd, VIDIOC_STREAMOFF, &type);
        m_streaming = false;
    }
    const bool hadBuffers = !m_buffers.empty();
    // From here on, the data pointer of a frame dequeued earlier is invalid.
    unmapBuffers();
    if (hadBuffers) {
        v4l2_requestbuffers request{};
        // A count of zero frees the driver's buffers; while they exist, a driver may refuse a new
        // format with EBUSY.
        request.count = 0;
        request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        request.memory = V4L2_MEMORY_MMAP;
        v4l2Ioctl(m_fd, VIDIOC_REQBUFS, &request);
    }
}

V4l2Stream::Wait V4l2Stream::wait(int timeoutMs) const
{
    pollfd entry{m_fd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, timeoutMs);
    // A signal counts as a timeout, so TimedOut can come before timeoutMs has passed, and callers
    // must measure silence by a clock.
    if (ready < 0)
        return errno == EINTR ? Wait::TimedOut : Wait::Failed;
    if (ready == 0)
        return Wait::TimedOut;
    // Poll reports these flags unasked and possibly together with POLLIN, so they are tested
    // before the buffer is called ready.
    if ((entry.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0)
        return Wait::Failed;
    return Wait::Ready;
}

int V4l2Stream::dequeue(Frame& frame)
{
    v4l2_buffer buffer{};
    buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buffer.memory = V4L2_MEMORY_MMAP;
    if (const int error = v4l2Ioctl(m_fd, VIDIOC_DQBUF, &buffer))
        return error;
    if (buffer.index >= m_buffers.size())
        return EIO;
    const Mapping& mapping = m_buffers[buffer.index];
    frame.index = buffer.index;
    frame.data = static_cast<const uint8_t*>(mapping.start);
    // Keeps readers inside the mapping whatever the driver reports: 5000 bytes used in a mapping
    // of 4096 gives 4096.
    frame.bytesUsed = std::min<std::size_t>(buffer.bytesused, mapping.length);
    frame.errorFlag = (buffer.flags & V4L2_BUF_FLAG_ERROR) != 0;
    frame.sequence = buffer.sequence;
    return 0;
}

// Once queued, the buffer may be overwritten at any time, so the caller must be done with the
// frame's data. A buffer not handed back is one fewer for the driver to fill.
int V4l2Stream::requeue(uint32_t index)
{
    v4l2_buffer buffer{};
    buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buffer.memory = V4L2_MEMORY_MMAP;
    buffer.index = index;
    return v4l2Ioctl(m_fd, VIDIOC_QBUF, &buffer);
}

void V4l2Stream::close()
{
    if (m_fd < 0)
        return;
    // Has to run while the descriptor is open, since its requests go through it.
    stopStreaming();
    ::close(m_fd);
    m_fd = -1;
}
