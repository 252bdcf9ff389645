// A recording on the paths a long procedure takes: frames dropped on the
// way keep their places in the file's timeline, a file that reaches the
// largest size its destination allows goes on in the next one, the time
// limit is told, and a file that can no longer be written stops the
// recording at once with the reason. Real files, real mounts, real limits.

#include <csignal>
#include <cstdio>
#include <sstream>

#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/recording_journal.h"
#include "capture/avi_writer.h"
#include "capture/capture_files.h"
#include "capture/engine_fakes.h"
#include "capture/recording_buffers.h"
#include "capture/recording_summary.h"
#include "capture/recording_writer.h"

using namespace enginetest;
using Generation = RecordingBuffers::Generation;
using PutResult = RecordingBuffers::PutResult;

namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 96;

std::string run(const std::string& command)
{
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return out;
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, pipe))
        out += buffer;
    ::pclose(pipe);
    return out;
}

// The time stamp of every packet of the first video stream, in frame
// periods, in file order: an empty chunk shows as a step of more than one.
std::vector<long long> packetPlaces(const fs::path& path)
{
    std::vector<long long> places;
    std::istringstream lines(run("ffprobe -v error -select_streams v:0 -show_entries "
                                 "packet=pts -of csv=p=0 '" +
                                 path.string() + "' 2>/dev/null"));
    std::string line;
    while (std::getline(lines, line))
        if (!line.empty())
            places.push_back(std::stoll(line));
    return places;
}

// The number of chunks the file's header counts (frames and empty ones).
long long headerFrames(const fs::path& path)
{
    const std::string text = run("ffprobe -v error -select_streams v:0 -show_entries "
                                 "stream=nb_frames -of csv=p=0 '" +
                                 path.string() + "' 2>/dev/null");
    try {
        return std::stoll(text);
    } catch (const std::exception&) {
        return -1;
    }
}

// The playing time ffprobe reports for the file, in seconds; -1 if none.
double playingSeconds(const fs::path& path)
{
    const std::string text = run("ffprobe -v error -show_entries format=duration -of csv=p=0 '" +
                                 path.string() + "' 2>/dev/null");
    try {
        return std::stod(text);
    } catch (const std::exception&) {
        return -1.0;
    }
}

// Sensor noise over the numbered frame, so the file grows as on a camera.
cv::Mat noisyFrame(uint32_t n)
{
    cv::Mat frame = numberedFrame(kWidth, kHeight, n);
    cv::Mat noise(frame.size(), frame.type());
    cv::randu(noise, cv::Scalar::all(0), cv::Scalar::all(40));
    cv::Mat lower = frame.rowRange(40, kHeight);
    lower += noise.rowRange(40, kHeight);
    return frame;
}

} // namespace

// --- The timeline ------------------------------------------------------------

// Frames dropped between and after the written ones are empty chunks in
// their places: the file plays for every frame period the recording took,
// and a player shows the previous picture in a dropped frame's place.
TEST(Timeline, DroppedFramesKeepTheirPlacesAsEmptyChunks)
{
    TempFolder folder;
    const fs::path path = folder.path() / "gaps.avi";
    AviWriter writer;
    ASSERT_TRUE(writer.open(path, 30.0, cv::Size(kWidth, kHeight))) << writer.lastError();
    EXPECT_TRUE(writer.skip(4)) << "drops before the first frame";
    for (uint32_t n = 1; n <= 5; ++n)
        ASSERT_TRUE(writer.write(numberedFrame(kWidth, kHeight, n)));
    ASSERT_TRUE(writer.skip(3));
    for (uint32_t n = 9; n <= 30; ++n)
        ASSERT_TRUE(writer.write(numberedFrame(kWidth, kHeight, n)));
    ASSERT_TRUE(writer.skip(2));
    ASSERT_TRUE(writer.release()) << writer.lastError();
    EXPECT_EQ(writer.framesWritten(), 27);
    EXPECT_EQ(writer.framesSkipped(), 5);

    std::vector<long long> places = range(0, 4);
    for (long long n : range(8, 29))
        places.push_back(n);
    EXPECT_EQ(packetPlaces(path), places) << "the frames after a drop moved up";
    EXPECT_EQ(headerFrames(path), 32) << "27 frames and 5 places kept";
    EXPECT_NEAR(playingSeconds(path), 32 / 30.0, 0.5 / 30.0);
    // Decoded at the file's rate, a dropped place repeats a neighbouring
    // picture: a picture per frame period, the written ones in order.
    std::vector<long long> decoded = decodedSequence(path);
    EXPECT_EQ(decoded.size(), 30u) << "one picture per period up to the last written frame";
    decoded.erase(std::unique(decoded.begin(), decoded.end()), decoded.end());
    std::vector<long long> written = range(1, 5);
    for (long long n : range(9, 30))
        written.push_back(n);
    EXPECT_EQ(decoded, written);
}

namespace {

// The capture side played by the test, the recording writer on its own
// thread, a real file with its journal, the commands following the record
// button as the controller does (Stop turns flags.record off).
class WriterRig {
  public:
    explicit WriterRig(fs::path folder)
        : folder(std::move(folder)), commands(flags, view), warning(view),
          journal(this->folder.parent_path() / ("journal-" + std::to_string(::getpid())))
    {
        limits.recordingLimitSeconds = 1e12;
        limits.recordingReserveBytes = 0;
        limits.recordingReserveSeconds = 0.0;
    }
    ~WriterRig()
    {
        if (m_thread.joinable()) {
            flags.record.reset();
            m_buffers->closeOpenToken();
            m_thread.join();
        }
        std::error_code ignored;
        fs::remove(journal.file(), ignored);
    }

    RecordingBuffers& buffers()
    {
        if (!m_buffers)
            m_buffers = std::make_unique<RecordingBuffers>(limits.bufferCapBytes);
        return *m_buffers;
    }

    // Record: the button, the token, the file in the slot, the writer.
    Generation start(const std::string& name)
    {
        view.setRecordButton(Recording);
        const Generation g = buffers().openToken();
        flags.record.set("recordyes");
        path = folder / name;
        auto writer = std::make_shared<AviWriter>(&journal);
        EXPECT_TRUE(writer->open(path, 30.0, cv::Size(kWidth, kHeight))) << writer->lastError();
        RecordingBuffers::Recording recording(writer, path);
        recording.largestFileBytes = largestFileBytes;
        recording.continuation = continuation;
        EXPECT_TRUE(buffers().fillSlot(g, std::move(recording), 30));
        m_thread = std::thread([this, g] {
            const WriterContext context{buffers(), warning,          flags, commands, view,
                                        clock,     diag.diagnostics, limits};
            runRecordingWriter(context, g);
            m_done = true;
        });
        return g;
    }

    // Puts frames 1, 2, ... as the capture loop would, calling `during`
    // before each, until the recording refuses them (its writer ended) or
    // `frames` are put. Returns the number put.
    int feed(Generation g, int frames, const std::function<void(int)>& during = {})
    {
        int n = 1;
        for (; n <= frames; ++n) {
            if (during)
                during(n);
            if (buffers().put(g, noisyFrame(static_cast<uint32_t>(n))) == PutResult::Refused)
                break;
            // The capture loop's pace: the writer gets its turns.
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
        return n - 1;
    }

    bool join()
    {
        if (!waitUntil([this] { return m_done.load(); }))
            return false;
        m_thread.join();
        return true;
    }

    fs::path folder;
    fs::path path;
    long long largestFileBytes = 0;
    std::function<RecordingBuffers::Recording(const cv::Mat&)> continuation;
    FakeClock clock;
    CapturedDiagnostics diag;
    ControlFlags flags;
    FakeSessionView view;
    FakeCommands commands;
    WarningLine warning;
    CaptureLimits limits;
    RecordingJournal journal;

  private:
    std::unique_ptr<RecordingBuffers> m_buffers;
    std::thread m_thread;
    std::atomic<bool> m_done{false};
};

bool runningAsRoot()
{
    return ::geteuid() == 0;
}

// A tmpfs of `size` at `target`, unmounted (lazily) when dropped.
class TmpfsMount {
  public:
    TmpfsMount(const fs::path& target, const std::string& size) : m_target(target)
    {
        fs::create_directories(target);
        const std::string options = "size=" + size;
        m_mounted = ::mount("tmpfs", target.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~TmpfsMount() { unmount(); }
    bool mounted() const { return m_mounted; }
    // As a pulled stick: the path no longer leads to the file system.
    void unmount()
    {
        if (m_mounted)
            ::umount2(m_target.c_str(), MNT_DETACH);
        m_mounted = false;
    }

  private:
    fs::path m_target;
    bool m_mounted = false;
};

// Another program fills the file system at `folder` until `leaveBytes` are
// free (0: to the last byte).
void fillFromAnotherProcess(const fs::path& folder, long long leaveBytes)
{
    const long long free = capture_files::freeBytes(folder);
    const long long fill = std::max(0LL, free - leaveBytes);
    const std::string command =
        leaveBytes == 0 ? "cat /dev/zero > '" + (folder / "filler").string() + "' 2>/dev/null"
                        : "head -c " + std::to_string(fill) + " /dev/zero > '" +
                              (folder / "filler").string() + "' 2>/dev/null";
    [[maybe_unused]] const int status = std::system(command.c_str());
}

} // namespace

// --- Write faults ----------------------------------------------------------------

// Each fault ends the recording at once as Stop does (one stop, the button
// back to Idle), says why in the warning line, and leaves the file either
// whole and indexed or named in the journal for the repair; no frame after
// the fault is counted as written.
TEST(WriteFaults, AFileThatCannotBeWrittenStopsTheRecordingAndSaysWhy)
{
    if (!runningAsRoot())
        GTEST_SKIP() << "needs root to mount file systems (the CI runs as root)";
    enum class FileState { WholeAndIndexed, InTheJournal, Gone };
    struct Case {
        const char* name;
        long long reserveBytes; // the free space the recording keeps
        std::function<void(const fs::path& mountPoint, const fs::path& folder, TmpfsMount&)> fault;
        std::string warning;
        FileState file;
    };
    const Case cases[] = {
        {"another program fills the disk below the recording's reserve", 8LL << 20,
         [](const fs::path& mountPoint, const fs::path&, TmpfsMount&) {
             fillFromAnotherProcess(mountPoint, 4LL << 20);
         },
         "Recording stopped: disk full", FileState::WholeAndIndexed},
        {"another program fills the disk to the last byte", 0,
         [](const fs::path& mountPoint, const fs::path&, TmpfsMount&) {
             fillFromAnotherProcess(mountPoint, 0);
         },
         "Recording stopped: the disk is full", FileState::InTheJournal},
        {"the session folder is removed", 0,
         [](const fs::path&, const fs::path& folder, TmpfsMount&) { fs::remove_all(folder); },
         "Recording stopped: the destination is no longer available", FileState::Gone},
        {"the destination is unmounted as a pulled stick", 0,
         [](const fs::path&, const fs::path&, TmpfsMount& mount) { mount.unmount(); },
         "Recording stopped: the destination is no longer available", FileState::Gone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder root;
        const fs::path mountPoint = root.path() / "stick";
        TmpfsMount mount(mountPoint, "64m");
        ASSERT_TRUE(mount.mounted());
        const fs::path folder = mountPoint / "RN0120210302140509";
        fs::create_directories(folder);

        WriterRig rig(folder);
        rig.limits.recordingReserveBytes = c.reserveBytes;
        const Generation g = rig.start("RN0120210302140509.avi");
        const int put = rig.feed(g, 3000, [&](int n) {
            if (n == 90)
                c.fault(mountPoint, folder, mount);
        });
        ASSERT_TRUE(rig.join());
        EXPECT_LT(put, 3000) << "the recording went on after the fault";

        EXPECT_EQ(rig.commands.count("stop"), 1);
        EXPECT_EQ(rig.view.states(), (RecordStates{Recording, Finishing, Idle}));
        EXPECT_EQ(rig.view.warning(), c.warning);
        EXPECT_TRUE(rig.view.warned(c.warning));
        const std::vector<fs::path> journalled = rig.journal.entries();
        switch (c.file) {
        case FileState::WholeAndIndexed: {
            EXPECT_TRUE(journalled.empty());
            const std::vector<long long> frames = decodedSequence(rig.path);
            ASSERT_FALSE(frames.empty());
            EXPECT_EQ(frames, range(1, static_cast<long long>(frames.size())));
            break;
        }
        case FileState::InTheJournal:
            EXPECT_EQ(journalled, std::vector<fs::path>{rig.path});
            EXPECT_TRUE(fs::exists(rig.path));
            break;
        case FileState::Gone:
            EXPECT_FALSE(fs::exists(rig.path));
            break;
        }
    }
}

// The process may write files of at most 3 MiB (RLIMIT_FSIZE, SIGXFSZ
// ignored, as a shell's ulimit -f): the write that passes it fails with
// EFBIG, which stops the recording like any failed write. Run in a child
// process, whose limit ends with it.
TEST(WriteFaults, TheProcesssFileSizeLimitStopsTheRecordingAndSaysWhy)
{
    TempFolder folder;
    const fs::path journalled = folder.path() / "journalled.txt";
    EXPECT_EXIT(
        {
            std::signal(SIGXFSZ, SIG_IGN);
            rlimit limit{};
            ::getrlimit(RLIMIT_FSIZE, &limit);
            limit.rlim_cur = 3 << 20;
            ::setrlimit(RLIMIT_FSIZE, &limit);
            WriterRig rig(folder.path());
            const Generation g = rig.start("RN0120210302140509.avi");
            const int put = rig.feed(g, 3000);
            std::string problems;
            if (!rig.join())
                problems += "the writer did not end; ";
            if (put >= 3000)
                problems += "the recording went on past the limit; ";
            if (rig.commands.count("stop") != 1)
                problems += "stop asked " + std::to_string(rig.commands.count("stop")) + " times; ";
            if (rig.view.states() != RecordStates{Recording, Finishing, Idle})
                problems += "the button did not go Recording, Finishing, Idle; ";
            if (rig.view.warning() != "Recording stopped: write error (File too large)")
                problems += "warning: " + rig.view.warning() + "; ";
            if (rig.journal.entries() != std::vector<fs::path>{rig.path})
                problems += "the journal does not name the file; ";
            std::fputs(problems.c_str(), stderr);
            std::fflush(stderr);
            std::_Exit(problems.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "^$");
}
