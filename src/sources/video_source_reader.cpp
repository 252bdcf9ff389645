#include "sources/video_source_reader.h"

#include <chrono>
#include <cmath>

VideoSourceReader::VideoSourceReader(int node) : m_node(node) {}

VideoSourceReader::~VideoSourceReader()
{
    stop();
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
    try {
        if (!m_capture.open(m_node, cv::CAP_V4L2) || !m_capture.isOpened()) {
            m_capture.release();
            return false;
        }
        m_width = m_capture.get(cv::CAP_PROP_FRAME_WIDTH);
        m_height = m_capture.get(cv::CAP_PROP_FRAME_HEIGHT);
        const double rate = m_capture.get(cv::CAP_PROP_FPS);
        m_rate = std::isfinite(rate) && rate > 0.0 ? rate : 0.0;
    } catch (const cv::Exception&) {
        m_capture.release();
        return false;
    }
    {
        std::lock_guard guard(m_lock);
        m_running = true;
    }
    m_grabber = std::thread(&VideoSourceReader::grabLoop, this);
    return true;
}

void VideoSourceReader::grabLoop()
{
    for (;;) {
        {
            std::lock_guard guard(m_lock);
            if (!m_running)
                return;
        }
        cv::Mat grabbed;
        bool ok = false;
        try {
            ok = m_capture.read(grabbed) && !grabbed.empty();
        } catch (const cv::Exception&) {
            ok = false;
        }
        if (!ok) {
            // A device that went away fails at once; do not spin on it. read()
            // reports the silence by its time-out.
            std::unique_lock guard(m_lock);
            m_changed.wait_for(guard, std::chrono::milliseconds(20), [this] { return !m_running; });
            continue;
        }
        // The backend may hand out its own buffer; copy so that a frame given
        // to the caller never changes when the next one is grabbed.
        cv::Mat copy = grabbed.clone();
        {
            std::lock_guard guard(m_lock);
            m_latest = std::move(copy);
            m_hasNewFrame = true;
        }
        m_changed.notify_all();
    }
}

std::optional<cv::Mat> VideoSourceReader::read(int timeoutMs)
{
    std::unique_lock guard(m_lock);
    m_changed.wait_for(guard, std::chrono::milliseconds(std::max(0, timeoutMs)),
                       [this] { return !m_running || m_hasNewFrame; });
    if (!m_running || !m_hasNewFrame)
        return std::nullopt;
    cv::Mat frame = std::move(m_latest);
    m_latest = cv::Mat();
    m_hasNewFrame = false;
    return frame;
}

double VideoSourceReader::getwidth() const
{
    return m_width;
}

double VideoSourceReader::getheight() const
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
        m_latest = cv::Mat();
        m_hasNewFrame = false;
    }
    m_changed.notify_all();
    if (m_grabber.joinable())
        m_grabber.join();
    m_capture.release();
}
