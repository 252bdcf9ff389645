#include "sources/video_source_reader.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>

#include <fcntl.h>
#include <linux/videodev2.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "base/diagnostics.h"
#include "sources/device.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr const char* kBusyText = "Video source in use by another program";
// A device that failed is tried again this often; two tries fit in the 2 s
// in which a returning camera is to be back.
constexpr auto kRetryInterval = std::chrono::milliseconds(500);
// The queue holds this much of the stream (at least kMinimumQueue frames).
constexpr double kQueueSeconds = 0.6;
constexpr std::size_t kMinimumQueue = 8;
// Buffers asked of the driver (OpenCV's V4L2 backend takes at most 10).
constexpr int kDriverBuffers = 10;

int xioctl(int fd, unsigned long request, void* argument)
{
    int result = 0;
    do {
        result = ::ioctl(fd, request, argument);
    } while (result < 0 && errno == EINTR);
    return result;
}

class NodeHandle {
  public:
    explicit NodeHandle(int node)
        : m_fd(::open(("/dev/video" + std::to_string(node)).c_str(),
                      O_RDWR | O_NONBLOCK | O_CLOEXEC))
    {
    }
    ~NodeHandle()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    NodeHandle(const NodeHandle&) = delete;
    NodeHandle& operator=(const NodeHandle&) = delete;
    int fd() const { return m_fd; }

  private:
    int m_fd;
};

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
        if (xioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &interval) != 0)
            break;
        if (interval.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
            if (interval.discrete.numerator > 0) {
                offers.push_back({code, width, height,
                                  static_cast<double>(interval.discrete.denominator) /
                                      interval.discrete.numerator});
                any = true;
            }
            continue;
        }
        // A continuous or stepwise range: its fastest end (the shortest
        // interval), which the rule caps at 60 fps by itself.
        const v4l2_fract shortest = interval.stepwise.min;
        if (shortest.numerator > 0) {
            offers.push_back({code, width, height,
                              static_cast<double>(shortest.denominator) / shortest.numerator});
            any = true;
        }
        break;
    }
    if (!any)
        offers.push_back({code, width, height, 0.0});
}

// What the node offers: every usable format at its discrete sizes, and at
// the sizes of a stepwise range the rule can pick, with their rates.
std::vector<capture_format::Offer> listOffers(int node, CaptureSize requested)
{
    std::vector<capture_format::Offer> offers;
    const NodeHandle handle(node);
    if (handle.fd() < 0)
        return offers;
    for (uint32_t formatIndex = 0; formatIndex < 64; ++formatIndex) {
        v4l2_fmtdesc format{};
        format.index = formatIndex;
        format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (xioctl(handle.fd(), VIDIOC_ENUM_FMT, &format) != 0)
            break;
        if (!capture_format::usableFormat(format.pixelformat))
            continue;
        for (uint32_t sizeIndex = 0; sizeIndex < 256; ++sizeIndex) {
            v4l2_frmsizeenum size{};
            size.index = sizeIndex;
            size.pixel_format = format.pixelformat;
            if (xioctl(handle.fd(), VIDIOC_ENUM_FRAMESIZES, &size) != 0)
                break;
            if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
                addRates(handle.fd(), format.pixelformat, static_cast<int>(size.discrete.width),
                         static_cast<int>(size.discrete.height), offers);
                continue;
            }
            const v4l2_frmsize_stepwise& range = size.stepwise;
            const int stepWidth =
                size.type == V4L2_FRMSIZE_TYPE_CONTINUOUS ? 1 : static_cast<int>(range.step_width);
            const int stepHeight =
                size.type == V4L2_FRMSIZE_TYPE_CONTINUOUS ? 1 : static_cast<int>(range.step_height);
            for (const CaptureSize candidate : capture_format::stepwiseCandidates(
                     {static_cast<int>(range.min_width), static_cast<int>(range.min_height)},
                     {static_cast<int>(range.max_width), static_cast<int>(range.max_height)},
                     {stepWidth, stepHeight}, requested))
                addRates(handle.fd(), format.pixelformat, candidate.width, candidate.height,
                         offers);
            break; // a stepwise range is the only entry
        }
    }
    return offers;
}

// Whether another program holds the device: a driver refuses a format change
// with EBUSY while someone else streams from it or owns its buffers.
bool deviceBusy(int node)
{
    const NodeHandle handle(node);
    if (handle.fd() < 0)
        return errno == EBUSY;
    v4l2_format format{};
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(handle.fd(), VIDIOC_G_FMT, &format) != 0)
        return false;
    return xioctl(handle.fd(), VIDIOC_S_FMT, &format) != 0 && errno == EBUSY;
}

} // namespace

VideoSourceReader::VideoSourceReader(int node, int position, std::string card,
                                     CaptureSize requested, Diagnostics* diagnostics)
    : m_node(node), m_position(position), m_requested(requested), m_diagnostics(diagnostics),
      m_card(std::move(card))
{
}

std::size_t VideoSourceReader::queueCapacity(double fps)
{
    const double frames = std::isfinite(fps) && fps > 0.0 ? std::ceil(fps * kQueueSeconds) : 0.0;
    return std::max(kMinimumQueue, static_cast<std::size_t>(std::min(frames, 1000.0)));
}

VideoSourceReader::~VideoSourceReader()
{
    stop();
}

void VideoSourceReader::setFault(const std::string& text)
{
    std::lock_guard guard(m_lock);
    m_fault = text;
}

bool VideoSourceReader::openDevice()
{
    std::optional<std::string> card = device::captureCardName(m_node);
    if (!m_card.empty() && card != m_card) {
        // The node is gone or another card took its number: the card may be
        // back under another node.
        card.reset();
        for (const device::CaptureDevice& found : device::listCaptureDevices())
            if (found.name == m_card) {
                m_node = found.node;
                card = found.name;
                break;
            }
    }
    if (!card)
        return false;
    if (m_card.empty())
        m_card = *card;

    const std::optional<capture_format::Mode> wanted =
        capture_format::chooseMode(listOffers(m_node, m_requested), m_requested);
    try {
        if (!m_capture.open(m_node, cv::CAP_V4L2) || !m_capture.isOpened()) {
            m_capture.release();
            setFault(deviceBusy(m_node) ? kBusyText : "");
            return false;
        }
        if (wanted) {
            m_capture.set(cv::CAP_PROP_FOURCC, static_cast<double>(wanted->fourcc));
            m_capture.set(cv::CAP_PROP_FRAME_WIDTH, wanted->width);
            m_capture.set(cv::CAP_PROP_FRAME_HEIGHT, wanted->height);
            if (wanted->fps > 0.0)
                m_capture.set(cv::CAP_PROP_FPS, wanted->fps);
            // The driver's own queue: a grab thread that the system keeps
            // from running for a moment loses no frame for up to this many
            // frame periods (the backend's default is 4).
            m_capture.set(cv::CAP_PROP_BUFFERSIZE, kDriverBuffers);
            if (!m_capture.isOpened() && !m_capture.open(m_node, cv::CAP_V4L2)) {
                // Refused everything, even OpenCV's own choice.
                m_capture.release();
                setFault(deviceBusy(m_node) ? kBusyText : "");
                return false;
            }
        }
        const double rate = m_capture.get(cv::CAP_PROP_FPS);
        const capture_format::Mode got{static_cast<uint32_t>(m_capture.get(cv::CAP_PROP_FOURCC)),
                                       static_cast<int>(m_capture.get(cv::CAP_PROP_FRAME_WIDTH)),
                                       static_cast<int>(m_capture.get(cv::CAP_PROP_FRAME_HEIGHT)),
                                       std::isfinite(rate) && rate > 0.0 ? rate : 0.0};
        m_width = got.width;
        m_height = got.height;
        m_rate = got.fps;
        if (m_diagnostics)
            m_diagnostics->error("Source " + std::to_string(m_position) + ": " +
                                 capture_format::describe(got));
        std::lock_guard guard(m_lock);
        m_capacity = queueCapacity(got.fps);
        m_fault.clear();
    } catch (const cv::Exception&) {
        m_capture.release();
        return false;
    }
    return true;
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
    if (!openDevice() && m_card.empty())
        return false;
    {
        std::lock_guard guard(m_lock);
        m_running = true;
    }
    m_grabber = std::thread(&VideoSourceReader::grabLoop, this);
    // Named, so that its share of the CPU can be told apart (top -H, benchmarks).
    pthread_setname_np(m_grabber.native_handle(), "pelmor-grab");
    return true;
}

void VideoSourceReader::grabLoop()
{
    SteadyClock::time_point retryAt = SteadyClock::now();
    for (;;) {
        if (!m_capture.isOpened()) {
            std::unique_lock guard(m_lock);
            m_changed.wait_until(guard, retryAt, [this] { return !m_running; });
            if (!m_running)
                return;
            guard.unlock();
            if (!openDevice())
                retryAt = SteadyClock::now() + kRetryInterval;
            continue;
        }
        {
            std::lock_guard guard(m_lock);
            if (!m_running)
                return;
        }
        cv::Mat frame; // a new image for every frame: the caller keeps it
        bool ok = false;
        try {
            ok = m_capture.grab() && m_capture.retrieve(frame) && !frame.empty();
        } catch (const cv::Exception&) {
            ok = false;
        }
        if (!ok) {
            // Unplugged, its input changed, or silent for the backend's
            // time-out: start afresh, at once for the first try.
            m_capture.release();
            retryAt = SteadyClock::now();
            std::lock_guard guard(m_lock);
            if (!m_running)
                return;
            continue;
        }
        {
            std::lock_guard guard(m_lock);
            m_queue.push_back(std::move(frame));
            while (m_queue.size() > m_capacity) {
                m_queue.pop_front();
                ++m_lost;
            }
        }
        m_changed.notify_all();
    }
}

std::optional<cv::Mat> VideoSourceReader::read(int timeoutMs)
{
    std::unique_lock guard(m_lock);
    m_changed.wait_for(guard, std::chrono::milliseconds(std::max(0, timeoutMs)),
                       [this] { return !m_running || !m_queue.empty(); });
    if (!m_running || m_queue.empty())
        return std::nullopt;
    cv::Mat frame = std::move(m_queue.front());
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
    m_capture.release();
}
