// One camera session as the program runs it, minus the windows: the device
// reader on an emulated MJPG camera feeding the capture engine, a picture
// and a short recording taken, the session ended. Built for the
// ThreadSanitizer run too: the reader's grab thread, the capture loop, the
// recording writer and the encoders all meet here on real frames.
//
// The executable runs itself again with the emulator preloaded (after the
// sanitizer's runtime, in a sanitizer build).

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "base/clock.h"
#include "capture/engine_fakes.h"
#include "sources/video_source_reader.h"

using namespace enginetest;

namespace {

constexpr const char* kChildMark = "PELMOR_CAMERA_SESSION_CHILD";
constexpr int kNode = 61;
// Wide enough for the sequence band the emulator stamps with its frame number.
constexpr int kWidth = 1280, kHeight = 720;

// The one emulated camera, opened as the program's source list opens it.
class EmulatedCamera final : public VideoSources {
  public:
    explicit EmulatedCamera(Diagnostics& diagnostics) : m_diagnostics(diagnostics) {}

    std::vector<std::string> getDeviceList() override { return {"Session camera"}; }
    std::unique_ptr<FrameSource> open(int position) override
    {
        if (position != 0)
            return nullptr;
        return std::make_unique<VideoSourceReader>(kNode, 0, std::string(),
                                                   CaptureSize{kWidth, kHeight}, &m_diagnostics);
    }

  private:
    Diagnostics& m_diagnostics;
};

bool contains(const std::vector<std::string>& lines, const std::string& text)
{
    for (const std::string& line : lines)
        if (line.find(text) != std::string::npos)
            return true;
    return false;
}

// A picture, then about a second of recording, then the end of the session:
// the picture and every recorded frame are the camera's, in its order.
TEST(CameraSession, APictureAndARecordingFromTheEmulatedCamera)
{
    ASSERT_NE(std::getenv(kChildMark), nullptr) << "the emulated device was not preloaded";
    TempFolder folder;
    SystemClock clock;
    CapturedDiagnostics diag;
    SessionRequests requests;
    EmulatedCamera camera(diag.diagnostics);
    EventLog log;
    FakeSessionView view;
    FakeFullScreen fullScreen(log);
    WorkerTracker workers;
    FakeCommands commands(requests);
    ControlChannel channel(testsupport::randomLoopbackEndpoint());
    CaptureEngine engine(requests, channel, camera, view, fullScreen, workers, clock,
                         diag.diagnostics);
    engine.setCommands(commands);
    commands.setRecorder(&engine.recorder());
    engine.startCapture({folder.path().string(), "RN01", 0, 1});

    // No worker may outlive what it touches, whatever fails below.
    struct EndSession {
        SessionRequests& requests;
        WorkerTracker& workers;
        ~EndSession()
        {
            requests.endSession.set();
            workers.waitIdle({WorkerTracker::Kind::Capture, WorkerTracker::Kind::Writer},
                             std::chrono::seconds(120));
        }
    } endSession{requests, workers};

    // What the session told, for a failure's message.
    const auto told = [&] {
        std::string text;
        for (const std::string& line : view.warnings())
            text += "\n  warned: " + line;
        for (const std::string& line : diag.errorLines())
            text += "\n  " + line;
        return text;
    };
    ASSERT_TRUE(waitUntil([&] { return view.updates() >= 5; })) << "no live view" << told();
    commands.takePicture();
    ASSERT_TRUE(waitUntil([&] { return view.thumbnails().size() == 1; })) << "no picture" << told();

    commands.record();
    ASSERT_TRUE(waitUntil([&] {
        const RecordStates states = view.states();
        return !states.empty() && states.back() == Recording;
    }));
    const int recordedFrom = view.updates();
    ASSERT_TRUE(waitUntil([&] { return view.updates() >= recordedFrom + 30; }));
    commands.stop();
    ASSERT_TRUE(waitUntil([&] {
        const RecordStates states = view.states();
        return states.size() >= 3 && states[states.size() - 2] == Finishing &&
               states.back() == Idle;
    })) << "the recording did not end"
        << told();
    requests.endSession.set();
    ASSERT_TRUE(workers.waitIdle({WorkerTracker::Kind::Capture, WorkerTracker::Kind::Writer},
                                 std::chrono::seconds(120)));

    const std::vector<Thumbnail> captures = view.thumbnails();
    ASSERT_EQ(captures.size(), 2u);
    ASSERT_EQ(captures[0].kind, CaptureKind::Picture);
    const cv::Mat picture = cv::imread(captures[0].path);
    ASSERT_EQ(picture.size(), cv::Size(kWidth, kHeight));
    EXPECT_TRUE(readSequence(picture).has_value()) << "the picture is not the camera's frame";

    ASSERT_EQ(captures[1].kind, CaptureKind::Recording);
    const std::vector<long long> recorded = decodedSequence(captures[1].path);
    ASSERT_GE(recorded.size(), 20u) << captures[1].path;
    for (std::size_t i = 0; i < recorded.size(); ++i) {
        ASSERT_NE(recorded[i], -1) << "frame " << i << " is not the camera's";
        // A frame the engine dropped on a slow machine keeps its place, and
        // the decoder shows the one before it again there: never an older one.
        if (i > 0) {
            ASSERT_GE(recorded[i], recorded[i - 1]) << "frame " << i << " out of order";
        }
    }
    EXPECT_GT(recorded.back(), recorded.front()) << "the recording is of one frame";
    EXPECT_FALSE(contains(diag.errorLines(), "damaged")) << "the camera's frames are all whole";
}

} // namespace

int main(int argc, char** argv)
{
    if (std::getenv(kChildMark) == nullptr) {
        // Again, with the emulated camera preloaded.
        ::setenv("V4L2EMU",
                 ("node=" + std::to_string(kNode) +
                  ";meta=0;card=Session camera;formats=MJPG 1280x720@30")
                     .c_str(),
                 1);
        ::setenv("LD_PRELOAD", PELMOR_V4L2EMU_PRELOAD, 1);
        ::setenv(kChildMark, "1", 1);
        ::execv("/proc/self/exe", argv);
        std::perror("execv");
        return 1;
    }
    // The programs the test starts (ffmpeg reads the recording back) get
    // neither the emulator nor a sanitizer's runtime.
    ::unsetenv("LD_PRELOAD");
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
