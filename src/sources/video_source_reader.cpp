#include "sources/video_source_reader.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <new>

#include <linux/videodev2.h>
#include <pthread.h>

#include <opencv2/core.hpp>

#include "base/diagnostics.h"
#include "sources/device.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr const char* kBusyText = "Video source in use by another program";
constexpr const char* kBandwidthText =
    "Not enough USB bandwidth for this camera: connect it to another USB port";
constexpr const char* kDeviceErrorText =
    "The video source reports a device error: unplug it and plug it in again";
constexpr const char* kInterlacedText =
    "The video source sends interlaced pictures only, which the program cannot "
    "show";
// A device that is away is looked for this often (no back-off: looking
// costs nothing and a returning camera is back within about 2 s).
constexpr double kMissingInterval = 0.5;
// The longest single wait for a frame: stop() is never held up longer.
constexpr int kPollMs = 200;
// A streaming device silent for this long gets its stream restarted.
constexpr double kSilenceRestartSeconds = 5.0;
// Silence is told on standard error from this long on.
constexpr double kSilenceToldSeconds = 1.0;
// The queue holds this much of the stream (at least kMinimumQueue frames).
constexpr double kQueueSeconds = 0.6;
constexpr std::size_t kMinimumQueue = 8;
// Buffers asked of the driver.
constexpr int kDriverBuffers = 10;
// One gap in the driver's frame numbers counts as at most this long of lost
// frames; the numbers beyond are the counter's glitch.
constexpr double kLargestGapSeconds = 2.0;
constexpr long long kLargestGapUnknownRate = 60;
constexpr const char* kUnreadableText = "Camera frames cannot be read: ";
// Frames of the pool beyond the queue's capacity (the live view, a picture
// being written, the frame in the loop's hands).
constexpr std::size_t kPoolSpare = 6;

bool progressive(uint32_t field)
{
    return field == V4L2_FIELD_NONE || field == V4L2_FIELD_ANY;
}

} // namespace

VideoSourceReader::VideoSourceReader(int node, int position, std::string card,
                                     CaptureSize requested, Diagnostics* diagnostics,
                                     std::string busInfo)
    : m_node(node), m_position(position), m_requested(requested), m_diagnostics(diagnostics),
      m_card(std::move(card)), m_busInfo(std::move(busInfo))
{
}

void VideoSourceReader::setAfterConversion(std::function<void(const VideoFrame&)> check)
{
    m_afterConversion = std::move(check);
}

std::size_t VideoSourceReader::queueCapacity(double fps)
{
    const double frames = std::isfinite(fps) && fps > 0.0 ? std::ceil(fps * kQueueSeconds) : 0.0;
    return std::max(kMinimumQueue, static_cast<std::size_t>(std::min(frames, 1000.0)));
}

long long VideoSourceReader::largestNumberingGap(double fps)
{
    if (!std::isfinite(fps) || fps <= 0.0)
        return kLargestGapUnknownRate;
    return static_cast<long long>(std::ceil(std::min(fps, 1e6) * kLargestGapSeconds));
}

std::string VideoSourceReader::causeText(int error, const std::vector<uint32_t>& offeredFormats)
{
    switch (error) {
    case EBUSY:
        return kBusyText;
    case ENOSPC:
        return kBandwidthText;
    case EINVAL:
        return offeredFormats.empty() ? std::string("The video source offers no picture format the "
                                                    "program can read")
                                      : "The video source offers no picture format the program can "
                                        "read (it offers " +
                                            capture_format::fourccList(offeredFormats) + ")";
    default:
        return kDeviceErrorText;
    }
}

VideoSourceReader::~VideoSourceReader()
{
    stop();
}

double VideoSourceReader::now() const
{
    return std::chrono::duration<double>(SteadyClock::now().time_since_epoch()).count();
}

void VideoSourceReader::log(const std::string& cause, const std::string& text)
{
    if (m_diagnostics && m_logLimiter.allow(cause, now()))
        m_diagnostics->report("Source " + std::to_string(m_position) + ": " + text);
}

void VideoSourceReader::failed(const std::string& cause)
{
    {
        std::lock_guard guard(m_lock);
        m_fault = cause;
    }
    log(cause, cause);
}

bool VideoSourceReader::findNode()
{
    const bool known = !m_card.empty() || !m_busInfo.empty();
    if (const std::optional<device::CaptureDevice> here = device::captureNode(m_node)) {
        if (!known || device::sameDevice(*here, m_card, m_busInfo)) {
            m_card = here->name;
            m_busInfo = here->busInfo;
            return true;
        }
    }
    if (!known)
        return false;
    // The node is gone or another device took its number: the device may
    // be back under another node. Never another device of the same name.
    for (const device::CaptureDevice& found : device::listCaptureDevices())
        if (device::sameDevice(found, m_card, m_busInfo)) {
            m_node = found.node;
            return true;
        }
    return false;
}

void VideoSourceReader::closeDevice()
{
    m_stream.close();
}

VideoSourceReader::Opened VideoSourceReader::openDevice()
{
    if (!findNode())
        return Opened::Missing;
    if (const int error = m_stream.open("/dev/video" + std::to_string(m_node))) {
        if (error == ENOENT || error == ENODEV || error == ENXIO)
            return Opened::Missing;
        failed(causeText(error));
        return Opened::Failed;
    }
    const std::optional<capture_format::Mode> wanted =
        capture_format::chooseMode(m_stream.offers(m_requested), m_requested);
    if (!wanted) {
        failed(causeText(EINVAL, m_stream.formats()));
        closeDevice();
        return Opened::Failed;
    }
    V4l2Stream::Format took;
    if (const int error = m_stream.configure(*wanted, took)) {
        failed(causeText(error == ENODEV ? EIO : error));
        closeDevice();
        return error == ENODEV ? Opened::Missing : Opened::Failed;
    }
    if (!progressive(took.field)) {
        failed(kInterlacedText);
        closeDevice();
        return Opened::Failed;
    }
    if (!capture_format::usableFormat(took.fourcc)) {
        // The driver put another format in place of the one asked for.
        failed(causeText(EINVAL, m_stream.formats()));
        closeDevice();
        return Opened::Failed;
    }
    m_lastSequence.reset(); // a new stream numbers its frames afresh
    if (const int error = m_stream.startStreaming(kDriverBuffers)) {
        failed(causeText(error));
        closeDevice();
        return Opened::Failed;
    }
    m_format = took;
    const capture_format::Mode got{took.fourcc, took.width, took.height, took.interval.fps(),
                                   took.interval};
    m_width = got.width;
    m_height = got.height;
    m_rate = got.fps;
    if (m_diagnostics) {
        std::string line =
            "Source " + std::to_string(m_position) + ": " + capture_format::describe(got);
        if (wanted->interval.numerator > 0 && !(took.interval == wanted->interval))
            line += " (asked for " + capture_format::describe(*wanted) + ")";
        m_diagnostics->report(line);
    }
    const std::size_t capacity = queueCapacity(got.fps);
    m_poolLimit = capacity + kPoolSpare;
    m_lastFrameAt = now();
    m_nextRestartAt = m_lastFrameAt + kSilenceRestartSeconds;
    m_silent = false;
    m_missingTold = false;
    std::lock_guard guard(m_lock);
    m_capacity = capacity;
    return Opened::Streaming;
}

bool VideoSourceReader::start()
{
    {
        std::lock_guard guard(m_lock);
        if (m_running)
            return true;
    }
    if (m_node < 0)
        return false;
    // Opened here, so the frame size is known when start() returns.
    const Opened opened = openDevice();
    if (opened == Opened::Missing && m_card.empty() && m_busInfo.empty())
        return false;
    // The grab thread's first try, if this one failed: after the back-off's
    // first wait, or the look for a device that is away.
    m_retryAt = now() + (opened == Opened::Failed    ? m_backOff.nextDelay()
                         : opened == Opened::Missing ? kMissingInterval
                                                     : 0.0);
    {
        std::lock_guard guard(m_lock);
        m_running = true;
    }
    m_grabber = std::thread(&VideoSourceReader::grabLoop, this);
    // Named, so that its share of the CPU can be told apart (top -H, benchmarks).
    pthread_setname_np(m_grabber.native_handle(), "pelmor-grab");
    return true;
}

bool VideoSourceReader::waitUntil(double time)
{
    const auto deadline =
        SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                 std::chrono::duration<double>(std::max(0.0, time - now())));
    std::unique_lock guard(m_lock);
    m_changed.wait_until(guard, deadline, [this] { return !m_running; });
    return m_running;
}

cv::Mat* VideoSourceReader::poolBuffer()
{
    // A buffer nobody but the pool holds any more is written again.
    for (cv::Mat& buffer : m_pool)
        if (buffer.u && __atomic_load_n(&buffer.u->refcount, __ATOMIC_ACQUIRE) == 1)
            return &buffer;
    if (m_pool.size() < m_poolLimit) {
        m_pool.emplace_back();
        return &m_pool.back();
    }
    // Every pooled buffer is still held (a recording's buffers): the frame
    // gets one of its own, outside the pool.
    return nullptr;
}

bool VideoSourceReader::convertAndQueue(const V4l2Stream::Frame& filled)
{
    cv::Mat* pooled = poolBuffer();
    VideoFrame frame;
    if (pooled)
        frame.image = *pooled; // shares the pooled buffer
    const frame_conversion::Result result =
        m_converter.convert(m_format.fourcc, m_format.width, m_format.height, m_format.bytesPerLine,
                            filled.data, filled.bytesUsed, frame);
    if (pooled)
        *pooled = frame.image; // the buffer the conversion made, when it made one
    const bool good = result == frame_conversion::Result::Converted;
    if (good && m_afterConversion)
        m_afterConversion(frame);
    if (good) {
        {
            std::lock_guard guard(m_lock);
            m_queue.push_back(frame); // shares the pooled buffer
            while (m_queue.size() > m_capacity) {
                m_queue.pop_front();
                ++m_lost;
            }
            m_fault.clear();
        }
        m_changed.notify_all();
    }
    const std::string warning = m_converter.takeDecoderWarning();
    if (!warning.empty())
        log("jpeg warning", "the JPEG decoder complained about a frame: " + warning);
    return good;
}

void VideoSourceReader::noteUnreadable(const std::exception& error) noexcept
{
    try {
        std::string what;
        if (dynamic_cast<const std::bad_alloc*>(&error))
            what = "not enough memory";
        else if (const auto* opencv = dynamic_cast<const cv::Exception*>(&error))
            what = opencv->err; // the condition alone, without OpenCV's file and line
        else
            what = error.what();
        what = what.substr(0, what.find('\n'));
        failed(kUnreadableText + (what.empty() ? std::string("unknown error") : what));
    } catch (...) {
        // No memory even for the text: the frame is counted all the same.
    }
}

bool VideoSourceReader::takeFrame()
{
    V4l2Stream::Frame filled;
    const int error = m_stream.dequeue(filled);
    if (error == EAGAIN)
        return true;
    if (error != 0)
        return false;
    bool good = false;
    noteSequence(filled.sequence);
    if (!filled.errorFlag && filled.bytesUsed > 0) {
        // A frame that cannot be converted costs that frame, never the
        // process, and the buffer still goes back to the driver.
        try {
            good = convertAndQueue(filled);
        } catch (const std::exception& unreadable) {
            noteUnreadable(unreadable);
        }
    }
    if (!good) {
        long long damaged = 0;
        {
            std::lock_guard guard(m_lock);
            damaged = ++m_damaged;
        }
        log("damaged",
            "damaged frames from the device dropped (" + std::to_string(damaged) + " so far)");
    }
    // A frame, even a damaged one, is no silence.
    m_lastFrameAt = now();
    m_nextRestartAt = m_lastFrameAt + kSilenceRestartSeconds;
    if (m_silent) {
        m_silent = false;
        m_backOff.reset();
        if (m_diagnostics)
            m_diagnostics->report("Source " + std::to_string(m_position) + ": frames again");
    }
    if (good)
        m_backOff.reset();
    return m_stream.requeue(filled.index) == 0;
}

void VideoSourceReader::restartSilentStream()
{
    const double time = now();
    if (!m_silent && time - m_lastFrameAt >= kSilenceToldSeconds) {
        m_silent = true;
        if (m_diagnostics)
            m_diagnostics->report("Source " + std::to_string(m_position) +
                                  ": no frames from the device");
    }
    if (time < m_nextRestartAt)
        return;
    // A capture card needs its stream started afresh once its input is back.
    m_stream.stopStreaming();
    m_lastSequence.reset(); // a new stream numbers its frames afresh
    if (const int error = m_stream.startStreaming(kDriverBuffers)) {
        failed(causeText(error));
        closeDevice();
    }
    m_nextRestartAt = now() + m_backOff.nextDelay();
}

void VideoSourceReader::grabLoop()
{
    double retryAt = m_retryAt;
    for (;;) {
        // Nothing the grab thread meets ends the process: a pass that throws
        // (no memory, a failing conversion) is told in fault() and the
        // device opened afresh after the back-off.
        try {
            if (!m_stream.isOpen()) {
                if (!waitUntil(retryAt))
                    return;
                switch (openDevice()) {
                case Opened::Streaming:
                    break;
                case Opened::Missing:
                    if (!m_missingTold && m_diagnostics) {
                        m_missingTold = true;
                        m_diagnostics->report("Source " + std::to_string(m_position) +
                                              ": the device is not there; waiting for it");
                    }
                    retryAt = now() + kMissingInterval;
                    break;
                case Opened::Failed:
                    retryAt = now() + m_backOff.nextDelay();
                    break;
                }
                continue;
            }
            {
                std::lock_guard guard(m_lock);
                if (!m_running)
                    return;
            }
            bool ok = true;
            switch (m_stream.wait(kPollMs)) {
            case V4l2Stream::Wait::Ready:
                ok = takeFrame();
                break;
            case V4l2Stream::Wait::TimedOut:
                restartSilentStream();
                break;
            case V4l2Stream::Wait::Failed:
                ok = false;
                break;
            }
            if (!ok && m_stream.isOpen()) {
                // Unplugged, or its input changed: opened afresh, first after
                // half a second, then with the back-off while it keeps failing.
                closeDevice();
                retryAt = now() + m_backOff.nextDelay();
            }
        } catch (const std::exception& error) {
            noteUnreadable(error);
            closeDevice();
            retryAt = now() + m_backOff.nextDelay();
        }
    }
}

std::optional<VideoFrame> VideoSourceReader::read(int timeoutMs)
{
    std::unique_lock guard(m_lock);
    m_changed.wait_for(guard, std::chrono::milliseconds(std::max(0, timeoutMs)),
                       [this] { return !m_running || !m_queue.empty(); });
    if (!m_running || m_queue.empty())
        return std::nullopt;
    VideoFrame frame = std::move(m_queue.front());
    m_queue.pop_front();
    return frame;
}

std::size_t VideoSourceReader::waiting() const
{
    std::lock_guard guard(m_lock);
    return m_queue.size();
}

long long VideoSourceReader::lostFrames() const
{
    std::lock_guard guard(m_lock);
    return m_lost;
}

long long VideoSourceReader::deviceLostFrames() const
{
    std::lock_guard guard(m_lock);
    return m_deviceLost;
}

void VideoSourceReader::noteSequence(uint32_t sequence)
{
    // The driver numbers the frames it captured; a jump means frames it
    // captured (or should have) and never handed over, mostly for want of a
    // free buffer. A number that goes back is a restarted stream. A jump of
    // more than about 2 s of frames is taken for the counter's glitch (a
    // driver short of buffers loses frames, not seconds): counted as 2 s of
    // lost frames and the rest apart, so that it never becomes billions of
    // missing frames.
    const long long gap = m_lastSequence ? static_cast<long long>(sequence) -
                                               static_cast<long long>(*m_lastSequence) - 1
                                         : 0;
    m_lastSequence = sequence;
    if (gap <= 0)
        return;
    const long long lost = std::min(gap, largestNumberingGap(m_rate));
    {
        std::lock_guard guard(m_lock);
        m_deviceLost += lost;
        m_numberingSkipped += gap - lost;
    }
    if (gap > lost)
        log("numbering", "the device's frame numbers skipped " + std::to_string(gap) + " frames; " +
                             std::to_string(lost) + " counted as lost");
}

long long VideoSourceReader::numberingSkippedFrames() const
{
    std::lock_guard guard(m_lock);
    return m_numberingSkipped;
}

long long VideoSourceReader::damagedFrames() const
{
    std::lock_guard guard(m_lock);
    return m_damaged;
}

std::string VideoSourceReader::fault() const
{
    std::lock_guard guard(m_lock);
    return m_fault;
}

double VideoSourceReader::width() const
{
    return m_width;
}

double VideoSourceReader::height() const
{
    return m_height;
}

double VideoSourceReader::nominalRate() const
{
    return m_rate;
}

void VideoSourceReader::stop()
{
    {
        std::lock_guard guard(m_lock);
        m_running = false;
        m_queue.clear();
    }
    m_changed.notify_all();
    if (m_grabber.joinable())
        m_grabber.join();
    closeDevice();
}
