// live_latency: from the moment the capture loop's read has a frame to the
// moment the GUI thread has put it into the session window's live view.
//
// The real capture loop runs on the 1080p30 real-time test pattern and
// drives the real session window (video) on the offscreen platform. The
// source wrapper notes the time each frame is read and paints the frame's
// index into a 16 x 16 block at the top-left corner, which survives the
// resize exactly. After each live-frame hand-over the capture thread posts a
// marker behind it to the GUI thread; posted jobs run in order, so when the
// marker runs, the hand-over before it has been shown. The marker reads the
// index back from the label's pixmap and takes the time.
//
// Threads: the capture thread reads, stamps and hands over; the GUI thread
// (this one) runs the window and the markers. The table of read times is
// shared under a mutex.

#include "live_latency.h"

#include <QApplication>
#include <QLabel>
#include <QPixmap>
#include <QTimer>

#include <mutex>
#include <optional>
#include <sstream>

#include <opencv2/imgproc.hpp>

#include "base/clock.h"
#include "base/diagnostics.h"
#include "base/worker_tracker.h"
#include "bench_support.h"
#include "capture/capture_engine.h"
#include "control/control_channel.h"
#include "control/session_requests.h"
#include "sources/pattern_source.h"
#include "ui/kit/attachment.h"
#include "ui/kit/post_to_gui.h"
#include "ui/sessionwindow/session_window.h"

namespace fs = std::filesystem;

namespace {

constexpr int kStampSize = 16;
constexpr int kSkippedAtStart = 15; // the window's first paints are not typical

// When each frame was read, by its index; written by the capture thread,
// read by the GUI thread.
class ReadTimes {
  public:
    uint32_t add(double seconds)
    {
        std::lock_guard guard(m_lock);
        m_times.push_back(seconds);
        return static_cast<uint32_t>(m_times.size() - 1);
    }
    std::optional<double> at(uint32_t index) const
    {
        std::lock_guard guard(m_lock);
        if (index >= m_times.size())
            return std::nullopt;
        return m_times[index];
    }

  private:
    mutable std::mutex m_lock;
    std::vector<double> m_times;
};

class StampingSource final : public FrameSource {
  public:
    explicit StampingSource(ReadTimes& times)
        : m_inner(bench::kWidth, bench::kHeight, bench::kRate), m_times(times)
    {
    }
    bool start() override { return m_inner.start(); }
    std::optional<VideoFrame> read(int timeoutMs) override
    {
        std::optional<VideoFrame> frame = m_inner.read(timeoutMs);
        if (!frame)
            return frame;
        const uint32_t index = m_times.add(bench::nowSeconds());
        cv::rectangle(frame->image, cv::Rect(0, 0, kStampSize, kStampSize),
                      cv::Scalar(index & 0xFF, (index >> 8) & 0xFF, (index >> 16) & 0xFF),
                      cv::FILLED);
        return frame;
    }
    double width() const override { return m_inner.width(); }
    double height() const override { return m_inner.height(); }
    double nominalRate() const override { return m_inner.nominalRate(); }
    void stop() override { m_inner.stop(); }

  private:
    TestPatternSource m_inner;
    ReadTimes& m_times;
};

class StampingSources final : public VideoSources {
  public:
    explicit StampingSources(ReadTimes& times) : m_times(times) {}
    std::vector<std::string> getDeviceList() override { return {"Test pattern 1920x1080 30 fps"}; }
    std::unique_ptr<FrameSource> open(int position) override
    {
        if (position != 0)
            return nullptr;
        return std::make_unique<StampingSource>(m_times);
    }

  private:
    ReadTimes& m_times;
};

// The session window with a marker posted behind every live frame.
class MarkedView final : public SessionView {
  public:
    MarkedView(SessionWindow& window, ReadTimes& times) : m_window(window), m_times(times) {}

    void update(const cv::Mat& rgbFrame) override
    {
        m_window.update(rgbFrame);
        postToGui(&m_window, [this] { onMarker(); });
    }
    void addCapture(const cv::Mat& rgbThumbnail, const std::string& path, CaptureKind kind,
                    int session) override
    {
        m_window.addCapture(rgbThumbnail, path, kind, session);
    }
    void setRecordButton(RecordState state) override { m_window.setRecordButton(state); }
    RecordState recordButtonState() const override { return m_window.recordButtonState(); }
    void moveListTo(double fraction) override { m_window.moveListTo(fraction); }
    void setWarning(const std::string& text) override { m_window.setWarning(text); }

    // GUI thread only.
    const std::vector<double>& latenciesMs() const { return m_latencies; }
    int unidentified() const { return m_unidentified; }

  private:
    // GUI thread: the live frames shown so far include the one handed over
    // just before this marker.
    void onMarker()
    {
        const int shown = m_window.liveFramesShown();
        if (shown == m_lastShown)
            return; // coalesced into an earlier delivery
        m_lastShown = shown;
        const double now = bench::nowSeconds();
        const QImage image = m_window.widgets().labLiveVideo->pixmap().toImage();
        if (image.isNull()) {
            ++m_unidentified;
            return;
        }
        const QRgb pixel = image.pixel(0, 0);
        const uint32_t index = static_cast<uint32_t>(qBlue(pixel)) |
                               (static_cast<uint32_t>(qGreen(pixel)) << 8) |
                               (static_cast<uint32_t>(qRed(pixel)) << 16);
        const std::optional<double> readAt = m_times.at(index);
        if (!readAt || (m_lastIndex && index <= *m_lastIndex)) {
            ++m_unidentified;
            return;
        }
        m_lastIndex = index;
        if (index >= kSkippedAtStart)
            m_latencies.push_back((now - *readAt) * 1000.0);
    }

    SessionWindow& m_window;
    ReadTimes& m_times;
    int m_lastShown = 0;
    std::optional<uint32_t> m_lastIndex;
    std::vector<double> m_latencies;
    int m_unidentified = 0;
};

} // namespace

int runLiveLatency(QApplication& app, const fs::path& folder, double seconds)
{
    std::error_code error;
    fs::create_directories(folder, error);

    std::ostringstream out;
    std::ostringstream err;
    Diagnostics diagnostics(out, err);
    Attachment attachment;
    SessionWindow window(attachment, diagnostics, [] { return FootPedalType{}; });
    try {
        window.build(QSize(1920, 1080));
    } catch (const MissingAttachment& missing) {
        bench::figure("live_latency", std::string("n/a (") + missing.what() + ")");
        return 1;
    }
    window.setHeader("BENCH", QString::fromStdString(folder.string()));
    window.beginSession(1);
    window.show();

    ReadTimes times;
    StampingSources sources(times);
    MarkedView view(window, times);
    bench::FakeFullScreenView fullScreen;
    bench::NullCommands commands;
    SystemClock clock;
    WorkerTracker workers;
    SessionRequests requests;
    ControlChannel channel(bench::freeLoopbackEndpoint()); // never bound: nothing is sent
    CaptureEngine engine(requests, channel, sources, view, fullScreen, workers, clock, diagnostics);
    engine.setCommands(commands);
    engine.startCapture({folder.string(), "BENCH", 0, 1});

    QTimer::singleShot(static_cast<int>(seconds * 1000.0), &app, [&] {
        requests.endSession.set();
        // exit(), not quit(): quit() asks the windows to close first, and the
        // session window turns a close into an End Session request.
        QCoreApplication::exit(0);
    });
    app.exec();
    if (!workers.waitIdle({WorkerTracker::Kind::Capture}, std::chrono::seconds(30))) {
        bench::figure("live_latency", "n/a (the capture loop did not end)");
        std::_Exit(3); // the capture thread still uses what is here
    }

    const std::vector<double>& latencies = view.latenciesMs();
    if (latencies.empty()) {
        bench::figure("live_latency", "n/a (no live frame was identified on screen)");
        return 1;
    }
    bench::figure("live_latency",
                  bench::fixed(bench::median(latencies), 2) + " ms median, " +
                      bench::fixed(bench::quantile(latencies, 0.99), 2) + " ms p99 (" +
                      std::to_string(latencies.size()) + " frames shown of " +
                      std::to_string(window.liveFramesShown()) + ", 1920x1080 30 fps, " +
                      QApplication::platformName().toStdString() + " platform)");
    if (view.unidentified() > 0)
        bench::detail(std::to_string(view.unidentified()) +
                      " deliveries could not be matched to a read");
    fs::remove_all(folder, error);
    return 0;
}
