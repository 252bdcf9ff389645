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
#include "capture/frame_drawing.h"
#include "capture/recording_buffers.h"
#include "capture/recording_summary.h"
#include "capture/recording_writer.h"
#include "capture/writer_rig.h"

using namespace enginetest;
using Generation = RecordingBuffers::Generation;
using PutResult = RecordingBuffers::PutResult;

namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 96;

// The time stamp of every packet of the first video stream, in frame
// periods, in file order: an empty chunk shows as a step of more than one.
std::vector<long long> packetPlaces(const fs::path& path)
{
    std::vector<long long> places;
    std::istringstream lines(commandOutput("ffprobe -v error -select_streams v:0 -show_entries "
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
    const std::string text = commandOutput("ffprobe -v error -select_streams v:0 -show_entries "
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
    const std::string text =
        commandOutput("ffprobe -v error -show_entries format=duration -of csv=p=0 '" +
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
// thread, a real file with its journal, Stop as the recorder takes it.
class FaultRig : public WriterRig {
  public:
    explicit FaultRig(const fs::path& where)
        : WriterRig(where, where.parent_path() / ("journal-" + std::to_string(::getpid())))
    {
        limits.recordingReserveBytes = 0;
        limits.recordingReserveSeconds = 0.0;
        // The name the writer gives the recording on the fake clock.
        path = folder / ("RN01" + localTimeText(clock.wallTime(), kNameStampFormat) + ".avi");
    }

    // Record: the token, the button, the writer.
    Generation start()
    {
        const Generation g = beginRecording();
        startWriter(g);
        return g;
    }

    // Puts frames 1, 2, ... as the capture loop would (the first with the
    // recording's start), calling `during` before each, until the
    // recording refuses them (its writer ended) or `frames` are put.
    // Returns the number put.
    int feed(Generation g, int frames, const std::function<void(int)>& during = {})
    {
        int n = 1;
        for (; n <= frames; ++n) {
            if (during)
                during(n);
            const VideoFrame frame = noisyFrame(static_cast<uint32_t>(n));
            const PutResult result = n == 1 ? startWith(g, frame) : buffers().put(g, frame);
            if (result == PutResult::Refused)
                break;
            // The capture loop's pace: the writer gets its turns.
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
        return n - 1;
    }

    fs::path path;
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

        FaultRig rig(folder);
        rig.limits.recordingReserveBytes = c.reserveBytes;
        const Generation g = rig.start();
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
// ignored, as a shell's ulimit -f) and the writer's projection of the
// file's room is wrong: the write that passes it fails with EFBIG, which
// stops the recording like any failed write. Run in a child
// process, whose limit ends with it.
TEST(WriteFaults, TheProcesssFileSizeLimitStopsTheRecordingAndSaysWhy)
{
    // The child is this test program started afresh, so no thread of the
    // parent is copied into it by the fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::signal(SIGXFSZ, SIG_IGN);
            rlimit limit{};
            ::getrlimit(RLIMIT_FSIZE, &limit);
            limit.rlim_cur = 3 << 20;
            ::setrlimit(RLIMIT_FSIZE, &limit);
            std::string problems;
            {
                TempFolder folder;
                FaultRig rig(folder.path());
                // A projection of the file's room that is wrong: the write
                // itself must stop the recording.
                rig.limits.largestFileBytes = 1LL << 40;
                const Generation g = rig.start();
                const int put = rig.feed(g, 3000);
                if (!rig.join())
                    problems += "the writer did not end; ";
                if (put >= 3000)
                    problems += "the recording went on past the limit; ";
                if (rig.commands.count("stop") != 1)
                    problems +=
                        "stop asked " + std::to_string(rig.commands.count("stop")) + " times; ";
                if (rig.view.states() != RecordStates{Recording, Finishing, Idle})
                    problems += "the button did not go Recording, Finishing, Idle; ";
                if (rig.view.warning() != "Recording stopped: write error (File too large)")
                    problems += "warning: " + rig.view.warning() + "; ";
                if (rig.journal.entries() != std::vector<fs::path>{rig.path})
                    problems += "the journal does not name the file; ";
            }
            std::fputs(problems.c_str(), stderr);
            std::fflush(stderr);
            std::_Exit(problems.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "^$");
}

// --- The time limit ------------------------------------------------------------

// At 1800 s (on the replaceable clock) the recording ends through Stop, and
// the warning line says so and how to go on; the frames up to then stay.
TEST(TimeLimit, TheRecordingEndsAtTheLimitAndTheOperatorIsTold)
{
    TempFolder folder;
    FaultRig rig(folder.path());
    rig.limits.recordingLimitSeconds = 1800.0;
    const Generation g = rig.start();
    EXPECT_EQ(rig.feed(g, 20), 20);
    ASSERT_TRUE(waitUntil([&] { return rig.buffers().bothEmpty(); }));
    EXPECT_EQ(rig.commands.count("stop"), 0) << "stopped before the limit";
    EXPECT_EQ(rig.view.warning(), "");

    rig.clock.advance(1800.5);
    ASSERT_TRUE(rig.join());
    EXPECT_EQ(rig.commands.count("stop"), 1);
    EXPECT_EQ(rig.view.states(), (RecordStates{Recording, Finishing, Idle}));
    EXPECT_EQ(rig.view.warning(),
              "Recording stopped at the 30-minute limit: press Record to continue");
    EXPECT_EQ(decodedSequence(rig.path), range(1, 20));
    EXPECT_TRUE(rig.journal.entries().empty());
}

// The capture loop draws the warning line on the full-screen view under the
// status line, so the limit's warning reaches an operator who only looks
// there.
TEST(TimeLimit, TheLimitsWarningStandsOnTheFullScreenView)
{
    EngineRig rig;
    // The frames outlive the session: their pixels are freed on this thread,
    // not by whichever of the capture loop and the writer lets go last (an
    // order kept by OpenCV's own reference count, which the thread checker
    // cannot see).
    rig.probe->keepFrames = true;
    rig.limits.recordingLimitSeconds = 1800.0;
    rig.requests.fullScreen.set();
    rig.probe->onRead = [&](int n) {
        if (n == 2)
            rig.commands.record();
        if (n == 30)
            rig.clock.advance(1800.5);
    };
    rig.start();
    ASSERT_TRUE(waitUntil([&] {
        return rig.view.warning() ==
               "Recording stopped at the 30-minute limit: press Record to continue";
    }));
    const std::size_t shownBefore = rig.fullScreen.shown().size();
    ASSERT_TRUE(waitUntil([&] { return rig.fullScreen.shown().size() > shownBefore + 2; }));
    const cv::Mat shown = rig.fullScreen.shown().back();
    const cv::Mat expected = composeFullScreen(
        numberedFrame(rig.probe->width, rig.probe->height, 1), rig.commands.statusLine(),
        "Recording stopped at the 30-minute limit: press Record to continue");
    const cv::Mat withoutWarning = composeFullScreen(
        numberedFrame(rig.probe->width, rig.probe->height, 1), rig.commands.statusLine(), "");
    // The band differs frame by frame; the overlay's rows below it do not.
    const cv::Rect overlay(0, 40, shown.cols, shown.rows - 40);
    EXPECT_EQ(cv::norm(shown(overlay), expected(overlay), cv::NORM_L1), 0.0);
    EXPECT_GT(cv::norm(expected(overlay), withoutWarning(overlay), cv::NORM_L1), 0.0)
        << "the warning draws nothing at this size";
    rig.requests.endSession.set();
    EXPECT_TRUE(rig.waitCaptureEnd() && rig.waitWritersEnd());
}

// --- Dropped frames in a recording --------------------------------------------

// Frames the memory cap dropped while the encoder fell behind keep their
// places: the file plays for frames recorded + dropped, and the summary
// tells the drops.
TEST(Timeline, FramesTheCapDroppedKeepTheirPlacesInTheRecording)
{
    TempFolder folder;
    FaultRig rig(folder.path());
    rig.limits.bufferCapBytes = 10LL * kWidth * kHeight * 3;
    // The writer starts late: the cap fills first.
    RecordingBuffers& buffers = rig.buffers();
    const Generation g = rig.beginRecording();
    ASSERT_EQ(rig.startWith(g, numberedFrame(kWidth, kHeight, 1)), PutResult::Buffered);
    for (uint32_t n = 2; n <= 14; ++n)
        buffers.put(g, numberedFrame(kWidth, kHeight, n)); // 11 to 14 dropped
    EXPECT_EQ(buffers.dropped(), 4);
    rig.startWriter(g);
    ASSERT_TRUE(waitUntil([&] { return buffers.bothEmpty() && buffers.bufferedBytes() == 0; }));
    for (uint32_t n = 15; n <= 20; ++n)
        ASSERT_EQ(buffers.put(g, numberedFrame(kWidth, kHeight, n)), PutResult::Buffered);
    rig.commands.stop();
    ASSERT_TRUE(rig.join());

    EXPECT_EQ(headerFrames(rig.path), 20) << "16 frames and 4 places kept";
    EXPECT_NEAR(playingSeconds(rig.path), 20 / 30.0, 0.5 / 30.0);
    std::vector<long long> places = range(0, 9);
    for (long long n : range(14, 19))
        places.push_back(n);
    EXPECT_EQ(packetPlaces(rig.path), places);
    EXPECT_EQ(rig.view.warning(),
              "Recording incomplete: 4 frames dropped (the encoder fell behind)");
}

// Frames the source lost while the capture loop fell behind, and frames the
// camera never delivered, keep their places too: the file's playing time is
// that of every frame the source made while recording, and the warning line
// names each loss. A jump in the camera's numbering keeps only the places
// the reader counts as lost, and the warning says how far it skipped.
TEST(Timeline, FramesLostBeforeTheLoopKeepTheirPlacesInTheRecording)
{
    struct Case {
        const char* name;
        long long readerLost; // in two parts
        long long atDevice;
        long long numberingSkipped; // beyond what the reader counts as lost
        std::string warning;
    };
    const long long jump = 1LL << 31;
    const Case cases[] = {
        {"the source's queue overflowed", 5, 0, 0, "Recording: 5 frames lost"},
        {"the camera never delivered some frames", 0, 4, 0,
         "Recording: 4 frames lost at the camera (never delivered)"},
        {"both", 5, 4, 0,
         "Recording incomplete: 4 frames lost at the camera (never delivered) and 5 frames lost "
         "(the capture loop fell behind the source)"},
        // The reader counts 2 s of a jump as lost; the rest keeps no place.
        {"the camera's numbering jumped by 2^31", 0, 60, jump - 60,
         "Recording incomplete: 60 frames lost at the camera (never delivered) and the camera's "
         "numbering skipped " +
             std::to_string(jump - 60) + " frames"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EngineRig rig;
        rig.probe->onRead = [&rig, &c](int n) {
            if (n == 2)
                rig.commands.record();
            if (n == 10)
                rig.probe->lost += c.readerLost - c.readerLost / 2;
            if (n == 20)
                rig.probe->lost += c.readerLost / 2;
            if (n == 30) {
                rig.probe->atDevice += c.atDevice;
                rig.probe->numberingSkipped += c.numberingSkipped;
            }
            if (n == 40)
                rig.commands.stop();
        };
        rig.start();
        ASSERT_TRUE(waitUntil([&] {
            const RecordStates states = rig.view.states();
            return states.size() >= 3 && states.back() == Idle;
        }));
        rig.requests.endSession.set();
        ASSERT_TRUE(rig.waitCaptureEnd() && rig.waitWritersEnd());

        std::vector<fs::path> files;
        for (const fs::path& file : rig.filesIn(rig.sessionFolder()))
            if (file.extension() == ".avi")
                files.push_back(file);
        ASSERT_EQ(files.size(), 1u);
        const long long lost = c.readerLost + c.atDevice;
        const long long recorded = static_cast<long long>(packetPlaces(files[0]).size());
        EXPECT_EQ(headerFrames(files[0]), recorded + lost) << "a place kept for each lost frame";
        // 30 fps: the file's rate is the source's nominal one at the first pass.
        EXPECT_NEAR(playingSeconds(files[0]), (recorded + lost) / 30.0, 0.5 / 30.0);
        EXPECT_TRUE(rig.view.warned(c.warning)) << rig.view.warning();
    }
}

// --- Files that may not grow past a limit --------------------------------------

namespace {

void recordBetweenFrames(EngineRig& rig, int recordAt, int stopAt)
{
    rig.probe->onRead = [&rig, recordAt, stopAt](int n) {
        if (n == recordAt)
            rig.commands.record();
        if (n == stopAt)
            rig.commands.stop();
    };
}

// Records frames 2 to 300 (10 s) of a noisy source with the engine and returns the
// problems found with the files it left: a series <name>.avi, <name>_2.avi,
// ... each under `limit` bytes, whole and indexed, each with its thumbnail,
// together every frame once and in order, the recording started and stopped
// once. Empty text when there are none.
std::string recordASeries(EngineRig& rig, long long limit)
{
    std::ostringstream problems;
    rig.probe->noise = true;
    recordBetweenFrames(rig, 2, 300);
    rig.start();
    if (!waitUntil([&] {
            const RecordStates states = rig.view.states();
            return states.size() >= 3 && states.back() == Idle;
        }))
        return "the recording did not end";
    rig.requests.endSession.set();
    if (!rig.waitCaptureEnd() || !rig.waitWritersEnd())
        return "the session did not end";

    std::vector<fs::path> files;
    for (const fs::path& file : rig.filesIn(rig.sessionFolder()))
        if (file.extension() == ".avi")
            files.push_back(file);
    std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
        return a.string().size() != b.string().size() ? a.string().size() < b.string().size()
                                                      : a < b;
    });
    if (files.size() < 2)
        problems << files.size() << " file: no series; ";
    const std::string first = rig.referenceNumber + rig.stamp();
    std::vector<long long> all;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::string expected =
            i == 0 ? first + ".avi" : first + "_" + std::to_string(i + 1) + ".avi";
        if (files[i].filename() != expected)
            problems << "file " << i + 1 << " is " << files[i].filename() << ", not " << expected
                     << "; ";
        const auto size = static_cast<long long>(fs::file_size(files[i]));
        if (size > limit)
            problems << files[i].filename() << " has " << size << " bytes, over " << limit << "; ";
        if (headerFrames(files[i]) != static_cast<long long>(packetPlaces(files[i]).size()))
            problems << files[i].filename() << " is not indexed whole; ";
        const std::vector<long long> frames = decodedSequence(files[i]);
        if (frames.empty())
            problems << files[i].filename() << " holds no frame; ";
        all.insert(all.end(), frames.begin(), frames.end());
    }
    if (all.empty() ||
        all != range(all.front(), all.front() + static_cast<long long>(all.size()) - 1))
        problems << "the frames of the series are not one gap-free run; ";
    std::vector<std::string> thumbnails;
    for (const Thumbnail& each : rig.view.thumbnails())
        if (each.kind == CaptureKind::Recording)
            thumbnails.push_back(each.path);
    std::vector<std::string> names;
    for (const fs::path& file : files)
        names.push_back(file.string());
    if (thumbnails != names)
        problems << thumbnails.size() << " recording thumbnails for " << names.size() << " files; ";
    if (rig.commands.count("record") != 1 || rig.commands.count("stop") != 1)
        problems << "record " << rig.commands.count("record") << " times, stop "
                 << rig.commands.count("stop") << " times; ";
    if (!rig.view.warning().empty())
        problems << "warning: " << rig.view.warning() << "; ";
    return problems.str();
}

} // namespace

// The file-system probe replaced by a limit of 4 MiB (as a FAT stick's
// 4 GiB, which no test can mount here).
TEST(FileLimit, ARecordingGoesOnInTheNextFileBeforeTheDestinationsLimit)
{
    EngineRig rig;
    rig.limits.largestFileBytes = 4LL << 20;
    EXPECT_EQ(recordASeries(rig, 4LL << 20), "");
}

// The process may write files of at most 4 MiB (RLIMIT_FSIZE, SIGXFSZ
// ignored): the probe finds the limit and the recording is a series of
// files below it, none cut by EFBIG. Run in a child process.
TEST(FileLimit, ARecordingGoesOnInTheNextFileBeforeTheProcesssLimit)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::signal(SIGXFSZ, SIG_IGN);
            rlimit limit{};
            ::getrlimit(RLIMIT_FSIZE, &limit);
            limit.rlim_cur = 4 << 20;
            ::setrlimit(RLIMIT_FSIZE, &limit);
            std::string problems;
            {
                EngineRig rig;
                problems = recordASeries(rig, 4LL << 20);
            }
            std::fputs(problems.c_str(), stderr);
            std::fflush(stderr);
            std::_Exit(problems.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "^$");
}

// --- Encoders on every core ------------------------------------------------------

TEST(Encoders, OneEncoderPerCoreFromTwoToEight)
{
    struct Case {
        const char* name;
        unsigned cores;
        int encoders;
    };
    const Case cases[] = {
        {"the core count unknown (0): two", 0, 2},
        {"a single core still overlaps two", 1, 2},
        {"two cores", 2, 2},
        {"six cores", 6, 6},
        {"eight cores", 8, 8},
        {"a 64-core workstation stops at eight", 64, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(AviWriter::encodersForCores(c.cores), c.encoders);
    }

    // A writer left to itself takes this machine's count; one told a
    // number keeps it.
    TempFolder folder;
    AviWriter automatic;
    ASSERT_TRUE(automatic.open(folder.path() / "auto.avi", 30.0, cv::Size(kWidth, kHeight)));
    EXPECT_EQ(automatic.encoderCount(),
              AviWriter::encodersForCores(std::thread::hardware_concurrency()));
    AviWriter three(nullptr, AviWriter::Tuning{3});
    ASSERT_TRUE(three.open(folder.path() / "three.avi", 30.0, cv::Size(kWidth, kHeight)));
    EXPECT_EQ(three.encoderCount(), 3);
}
