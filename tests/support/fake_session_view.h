#pragma once
// The session window without Qt, for the tests and the benchmarks: the record
// state is stored at once, as the real window stores it, and every call is
// recorded for the caller to read back. Thread-safe: the capture loop, the
// writer and the commands call it from their own threads.

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "ports/capture_states.h"
#include "ports/session_view.h"

namespace testsupport {

// One capture list hand-over.
struct Thumbnail {
    cv::Mat image;
    std::string path;
    CaptureKind kind;
    int session;
    bool fileExisted; // whether the file was there when the thumbnail arrived
};

class FakeSessionView final : public SessionView {
  public:
    // Runs on every live frame, on the caller's thread (e.g. to log the order
    // of window events). Set it before any thread calls the view.
    std::function<void()> onUpdate;
    // addCapture throws, as a failure after the file was written would.
    std::atomic<bool> failThumbnails{false};
    // Runs at the start of every addCapture, on the caller's thread (e.g. to
    // slow one kind down). Set it before any thread calls the view.
    std::function<void(CaptureKind)> beforeAddCapture;
    // Yields inside the record state's accessors to widen any race window.
    std::atomic<bool> yieldOnState{false};

    void update(const cv::Mat& rgbFrame) override
    {
        {
            std::lock_guard guard(m_lock);
            ++m_updates;
            // The loop hands over a new image every time and never changes
            // it, so holding it is enough (copies are slow under the
            // sanitizers).
            m_lastUpdate = rgbFrame;
        }
        if (onUpdate)
            onUpdate();
    }
    void addCapture(const cv::Mat& rgbThumbnail, const std::string& path, CaptureKind kind,
                    int session) override
    {
        if (beforeAddCapture)
            beforeAddCapture(kind);
        if (failThumbnails.load())
            throw std::runtime_error("the thumbnail cannot be handed over");
        const bool exists = std::filesystem::exists(path);
        std::lock_guard guard(m_lock);
        m_thumbnails.push_back({rgbThumbnail.clone(), path, kind, session, exists});
    }
    void setRecordButton(RecordState state) override
    {
        if (yieldOnState.load())
            std::this_thread::yield();
        m_state.store(state);
        std::lock_guard guard(m_lock);
        m_states.push_back(state);
    }
    RecordState recordButtonState() const override
    {
        const RecordState state = m_state.load();
        if (yieldOnState.load())
            std::this_thread::yield();
        return state;
    }
    void moveListTo(double fraction) override
    {
        std::lock_guard guard(m_lock);
        m_moves.push_back(fraction);
    }
    void setWarning(const std::string& text) override
    {
        std::lock_guard guard(m_lock);
        m_warnings.push_back(text);
    }

    // Sets the record state without recording a call.
    void setState(RecordState state) { m_state.store(state); }
    // Forgets the recorded button calls and list moves.
    void clearCalls()
    {
        std::lock_guard guard(m_lock);
        m_states.clear();
        m_moves.clear();
    }

    int updates() const
    {
        std::lock_guard guard(m_lock);
        return m_updates;
    }
    cv::Mat lastUpdate() const
    {
        std::lock_guard guard(m_lock);
        return m_lastUpdate;
    }
    std::vector<Thumbnail> thumbnails() const
    {
        std::lock_guard guard(m_lock);
        return m_thumbnails;
    }
    int handOvers() const
    {
        std::lock_guard guard(m_lock);
        return static_cast<int>(m_thumbnails.size());
    }
    // The record button calls, in order.
    std::vector<RecordState> states() const
    {
        std::lock_guard guard(m_lock);
        return m_states;
    }
    std::vector<double> moves() const
    {
        std::lock_guard guard(m_lock);
        return m_moves;
    }
    std::vector<std::string> warnings() const
    {
        std::lock_guard guard(m_lock);
        return m_warnings;
    }
    // The warning line as it stands now.
    std::string warning() const
    {
        std::lock_guard guard(m_lock);
        return m_warnings.empty() ? std::string() : m_warnings.back();
    }
    bool warned(const std::string& text) const
    {
        for (const std::string& each : warnings())
            if (each == text)
                return true;
        return false;
    }

  private:
    std::atomic<RecordState> m_state{RecordState::Idle};
    mutable std::mutex m_lock;
    int m_updates = 0;
    cv::Mat m_lastUpdate;
    std::vector<Thumbnail> m_thumbnails;
    std::vector<RecordState> m_states;
    std::vector<double> m_moves;
    std::vector<std::string> m_warnings;
};

} // namespace testsupport

// Test failures name the states.
inline void PrintTo(RecordState state, std::ostream* out)
{
    static const char* const names[] = {"Idle", "Recording", "Finishing"};
    *out << names[static_cast<int>(state)];
}
inline void PrintTo(CaptureKind kind, std::ostream* out)
{
    *out << (kind == CaptureKind::Picture ? "Picture" : "Recording");
}
