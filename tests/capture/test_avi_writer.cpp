// The recording's file writer and the repair of a recording a crash left
// open, both checked on real files through ffprobe and ffmpeg.

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <opencv2/videoio.hpp>

extern "C" {
#include <libavutil/error.h>
}

#include "base/recording_journal.h"
#include "capture/avi_writer.h"
#include "capture/engine_fakes.h"
#include "capture/frame_pixels.h"
#include "capture/recording_buffers.h"
#include "capture/recording_repair.h"
#include "sources/sequence_band.h"

using namespace enginetest;

namespace {

// "key=value" lines of ffprobe for the first video stream.
std::string streamText(const fs::path& path)
{
    return commandOutput("ffprobe -v error -select_streams v:0 -show_entries "
                         "stream=codec_name,codec_tag_string,width,height,pix_fmt,r_frame_rate,"
                         "avg_frame_rate,time_base,nb_frames -of default=noprint_wrappers=1 '" +
                         path.string() + "' 2>&1");
}

// The key-frame flag of every packet, in order: "K" or "_".
std::string keyFlags(const fs::path& path)
{
    std::string flags;
    std::istringstream lines(commandOutput("ffprobe -v error -select_streams v:0 -show_entries "
                                           "packet=flags -of csv=p=0 '" +
                                           path.string() + "' 2>/dev/null"));
    std::string line;
    while (std::getline(lines, line))
        flags += line.empty() ? '?' : line[0];
    return flags;
}

std::string expectedKeyFlags(int frames)
{
    std::string flags;
    for (int i = 0; i < frames; ++i)
        flags += i % 12 == 0 ? 'K' : '_';
    return flags;
}

std::string bytesOf(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Sensor-like frames: a lit scene with detail (gradients and edges that
// move), the sequence band, and fresh noise in every frame, so that the
// encoder's rate control sets the file's size as it does on a camera.
std::vector<cv::Mat> noisyFrames(int width, int height, int count)
{
    std::vector<cv::Mat> frames;
    cv::RNG random(7);
    for (int n = 1; n <= count; ++n) {
        cv::Mat frame(height, width, CV_8UC3);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                frame.at<cv::Vec3b>(y, x) =
                    cv::Vec3b(static_cast<uchar>((x + 3 * n) % 256), static_cast<uchar>(y % 256),
                              static_cast<uchar>(((x / 16 + y / 16 + n) % 2) * 160 + 40));
        cv::Mat noise(height, width, CV_16SC3);
        random.fill(noise, cv::RNG::NORMAL, 0, 8);
        cv::Mat noisy;
        cv::add(frame, noise, noisy, cv::noArray(), CV_8UC3);
        stampSequence(noisy, static_cast<uint32_t>(n));
        frames.push_back(noisy);
    }
    return frames;
}

} // namespace

TEST(AviWriter, ThePlanKeepsTheRateRuleAndBitRateOfTheProgramsFiles)
{
    struct Case {
        const char* name;
        double fps;
        cv::Size size;
        AviWriter::Plan expected;
    };
    const Case cases[] = {
        {"1080p at 29 fps: twice fps x width x height",
         29.0,
         {1920, 1080},
         {1920, 1080, 1, 29, 120268800}},
        {"29.97 fps takes the time base 100/2997",
         29.97,
         {1280, 720},
         {1280, 720, 100, 2997, 55240704}},
        {"4K at 59 fps", 59.0, {3840, 2160}, {3840, 2160, 1, 59, 978739200}},
        {"an odd size loses its last column and row",
         25.0,
         {1281, 721},
         {1280, 720, 1, 25, 46080000}},
        {"8K at 60 fps stops at the largest bit rate",
         60.0,
         {7680, 4320},
         {7680, 4320, 1, 60, 2147483647}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const AviWriter::Plan plan = AviWriter::plan(c.fps, c.size);
        EXPECT_EQ(plan.width, c.expected.width);
        EXPECT_EQ(plan.height, c.expected.height);
        EXPECT_EQ(plan.timeBaseNum, c.expected.timeBaseNum);
        EXPECT_EQ(plan.timeBaseDen, c.expected.timeBaseDen);
        EXPECT_EQ(plan.bitRate, c.expected.bitRate);
    }
}

// The file is the one OpenCV's writer made for the program before: same
// stream description, key frames, and (from the same bit rate) a size within
// a few per cent, on one encoder thread and on two.
TEST(AviWriter, WritesTheSameFileAsTheEarlierWriter)
{
    TempFolder folder;
    const int width = 1280;
    const int height = 240;
    const std::vector<cv::Mat> frames = noisyFrames(width, height, 30);

    const fs::path earlier = folder.path() / "earlier.avi";
    {
        cv::VideoWriter writer(earlier.string(), cv::CAP_FFMPEG,
                               cv::VideoWriter::fourcc('D', 'I', 'V', 'X'), 29.97,
                               cv::Size(width, height));
        ASSERT_TRUE(writer.isOpened());
        for (const cv::Mat& frame : frames)
            writer.write(frame);
    }
    for (int encoders : {1, 2, 3}) {
        SCOPED_TRACE("encoders side by side: " + std::to_string(encoders));
        const fs::path ours = folder.path() / ("ours" + std::to_string(encoders) + ".avi");
        AviWriter writer(nullptr, AviWriter::Tuning{encoders});
        ASSERT_TRUE(writer.open(ours, 29.97, cv::Size(width, height))) << writer.lastError();
        for (const cv::Mat& frame : frames)
            ASSERT_TRUE(writer.write(frame)) << writer.lastError();
        ASSERT_TRUE(writer.release()) << writer.lastError();

        EXPECT_EQ(streamText(ours), streamText(earlier));
        EXPECT_NE(streamText(ours).find("codec_tag_string=DIVX"), std::string::npos);
        EXPECT_EQ(keyFlags(ours), keyFlags(earlier));
        EXPECT_EQ(decodedSequence(ours), range(1, 30));
        const double ratio =
            static_cast<double>(fs::file_size(ours)) / static_cast<double>(fs::file_size(earlier));
        EXPECT_NEAR(ratio, 1.0, 0.05) << fs::file_size(ours) << " vs " << fs::file_size(earlier);
    }
}

// The encoders take turns by runs of 12 frames and finish at their own pace;
// the file must still hold every frame once, in order, with a key frame at
// the start of every run, whether the writer syncs mid-run or not at all.
TEST(AviWriter, KeepsTheFramesInOrderAcrossTheEncodersRunsAndSyncs)
{
    TempFolder folder;
    struct Case {
        const char* name;
        int encoders;
        int syncEvery; // 0: never
    };
    const Case cases[] = {
        {"two encoders, no sync", 2, 0},
        {"two encoders, a sync every 7 frames", 2, 7},
        {"three encoders, a sync every 12 frames", 3, 12},
    };
    constexpr int kFrames = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = folder.path() / (std::string(c.name) + ".avi");
        AviWriter writer(nullptr, AviWriter::Tuning{c.encoders});
        ASSERT_TRUE(writer.open(path, 30.0, cv::Size(1280, 96))) << writer.lastError();
        for (int n = 1; n <= kFrames; ++n) {
            ASSERT_TRUE(writer.write(numberedFrame(1280, 96, static_cast<uint32_t>(n))))
                << writer.lastError();
            if (c.syncEvery > 0 && n % c.syncEvery == 0) {
                ASSERT_TRUE(writer.sync()) << writer.lastError();
            }
        }
        EXPECT_LE(writer.framesWritten(), kFrames);
        ASSERT_TRUE(writer.release()) << writer.lastError();
        EXPECT_EQ(writer.framesWritten(), kFrames) << "every frame reached the muxer";
        EXPECT_EQ(decodedSequence(path), range(1, kFrames));
        EXPECT_EQ(keyFlags(path), expectedKeyFlags(kFrames));
    }
}

// A camera's I420 frames go to the encoders as they are: the file holds the
// same pictures as from BGR, and the bytes the encoders hold are counted
// while they hold them (the recording's memory cap includes them) and given
// back once the file is complete.
TEST(AviWriter, CameraFramesInI420AreEncodedAsTheyAreAndCountedWhileHeld)
{
    TempFolder folder;
    const int width = 1280, height = 240;
    const std::vector<cv::Mat> frames = noisyFrames(width, height, 40);
    const long long frameBytes = width * height * 3 / 2;

    const fs::path fromBgr = folder.path() / "bgr.avi";
    {
        AviWriter writer(nullptr, AviWriter::Tuning{2});
        ASSERT_TRUE(writer.open(fromBgr, 30.0, cv::Size(width, height)));
        for (const cv::Mat& frame : frames)
            ASSERT_TRUE(writer.write(frame)) << writer.lastError();
        ASSERT_TRUE(writer.release());
    }
    const fs::path fromI420 = folder.path() / "i420.avi";
    std::atomic<long long> held{0};
    long long mostHeld = 0;
    {
        AviWriter::Tuning tuning{2};
        tuning.heldBytes = &held;
        AviWriter writer(nullptr, tuning);
        ASSERT_TRUE(writer.open(fromI420, 30.0, cv::Size(width, height)));
        for (const cv::Mat& frame : frames) {
            const VideoFrame i420 = frame_pixels::i420FromBgr(frame);
            ASSERT_EQ(i420.layout, PixelLayout::I420);
            ASSERT_TRUE(writer.write(i420)) << writer.lastError();
            mostHeld = std::max(mostHeld, held.load());
            EXPECT_EQ(held.load() % frameBytes, 0) << "whole frames only";
        }
        ASSERT_TRUE(writer.release());
    }
    EXPECT_GT(mostHeld, 0) << "the encoders' frames were never counted";
    EXPECT_LE(mostHeld, 2 * 12 * frameBytes) << "more than a run per encoder held";
    EXPECT_EQ(held.load(), 0) << "bytes still counted after the file was completed";

    EXPECT_EQ(decodedSequence(fromI420), range(1, 40));
    EXPECT_EQ(streamText(fromI420), streamText(fromBgr));
    cv::VideoCapture a(fromBgr.string()), b(fromI420.string());
    for (int n = 1; n <= 40; ++n) {
        cv::Mat pictureA, pictureB;
        ASSERT_TRUE(a.read(pictureA) && b.read(pictureB));
        if (n % 10 == 0) {
            EXPECT_GT(cv::PSNR(pictureA, pictureB), 35.0) << "frame " << n;
        }
    }
}

// The frames the encoders hold count against the buffers' cap together with
// the buffered ones.
TEST(RecordingBuffers, FramesTheEncodersHoldCountAgainstTheCap)
{
    const cv::Mat frame(48, 64, CV_8UC3, cv::Scalar::all(90));
    const long long frameBytes = 48 * 64 * 3;
    RecordingBuffers buffers(4 * frameBytes);
    const RecordingBuffers::Generation g = buffers.openToken();
    buffers.encoderHeldBytes() += 2 * frameBytes;
    EXPECT_EQ(buffers.bufferedBytes(), 2 * frameBytes);
    EXPECT_EQ(buffers.put(g, frame), RecordingBuffers::PutResult::Buffered);
    EXPECT_EQ(buffers.put(g, frame), RecordingBuffers::PutResult::Buffered);
    EXPECT_EQ(buffers.put(g, frame), RecordingBuffers::PutResult::Dropped)
        << "the cap ignored what the encoders hold";
    buffers.encoderHeldBytes() -= 2 * frameBytes; // encoded
    EXPECT_EQ(buffers.put(g, frame), RecordingBuffers::PutResult::Buffered);
}

TEST(AviWriter, RefusesWhatItCannotWriteAndKeepsTheFileUsable)
{
    TempFolder folder;
    RecordingJournal journal(folder.path() / "recordings.journal");

    struct Open {
        const char* name;
        fs::path path;
        double fps;
        cv::Size size;
    };
    const Open refused[] = {
        {"a folder that does not exist", folder.path() / "missing" / "x.avi", 30.0, {64, 48}},
        {"a rate of 0", folder.path() / "rate0.avi", 0.0, {64, 48}},
        {"a size of 1 x 1", folder.path() / "tiny.avi", 30.0, {1, 1}},
    };
    for (const Open& c : refused) {
        SCOPED_TRACE(c.name);
        AviWriter writer(&journal);
        EXPECT_FALSE(writer.open(c.path, c.fps, c.size));
        EXPECT_FALSE(writer.isOpened());
        EXPECT_FALSE(writer.lastError().empty());
        EXPECT_FALSE(fs::exists(c.path));
        EXPECT_TRUE(journal.entries().empty());
        EXPECT_FALSE(writer.write(numberedFrame(64, 48, 1)));
    }

    // An odd size is written one column and one row smaller; a frame of
    // another size or type is refused and the next good one still goes in.
    const fs::path path = folder.path() / "odd.avi";
    AviWriter writer(&journal);
    ASSERT_TRUE(writer.open(path, 30.0, cv::Size(1281, 97)));
    EXPECT_EQ(journal.entries(), std::vector<fs::path>{path}) << "journalled while open";
    EXPECT_TRUE(writer.write(numberedFrame(1281, 97, 1)));
    EXPECT_FALSE(writer.write(numberedFrame(1280, 96, 2)));
    cv::Mat gray(97, 1281, CV_8UC1, cv::Scalar(0));
    EXPECT_FALSE(writer.write(gray));
    EXPECT_TRUE(writer.write(numberedFrame(1281, 97, 3)));
    EXPECT_TRUE(writer.sync());
    EXPECT_TRUE(writer.release());
    EXPECT_FALSE(writer.release()) << "a second release";
    EXPECT_TRUE(journal.entries().empty()) << "a complete file leaves the journal";
    EXPECT_EQ(decodedSequence(path), (std::vector<long long>{1, 3}));
    EXPECT_NE(streamText(path).find("width=1280\nheight=96"), std::string::npos)
        << streamText(path);
}

// A file is complete only when every step of its end succeeded. A failure
// of the encoders' flush, of the muxer on the last frames, or of the places
// of frames dropped at the end makes release() say so and what failed, and
// leaves the file in the journal for the repair; the index is still
// written, so the frames muxed before the failure play.
TEST(AviWriter, AnEndThatLosesFramesIsNotCalledComplete)
{
    struct Case {
        const char* name;
        std::function<int(int encoder, long long frame)> beforeEncode;
        std::function<int(long long pts)> beforeMux;
        long long droppedAtTheEnd;
        std::string error;
        long long framesInFile;
    };
    const Case cases[] = {
        {"the encoders' flush fails",
         [](int, long long frame) { return frame < 0 ? AVERROR(EIO) : 0; },
         {},
         0,
         "the encoder failed on",
         30},
        {"the muxer refuses the frames from the 21st on",
         {},
         [](long long pts) { return pts >= 20 ? AVERROR(EINVAL) : 0; },
         0,
         "cannot write a frame to",
         20},
        {"the places of the frames dropped at the end cannot be written",
         {},
         [](long long pts) { return pts >= 30 ? AVERROR(EINVAL) : 0; },
         3,
         "cannot keep the places of the last dropped frames in",
         30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        RecordingJournal journal(folder.path() / "recordings.journal");
        const fs::path path = folder.path() / "end.avi";
        AviWriter::Tuning tuning{2};
        tuning.beforeEncode = c.beforeEncode;
        tuning.beforeMux = c.beforeMux;
        AviWriter writer(&journal, tuning);
        ASSERT_TRUE(writer.open(path, 30.0, cv::Size(1280, 96))) << writer.lastError();
        // The muxer may refuse a frame here already, or only at the end.
        for (uint32_t n = 1; n <= 30; ++n)
            writer.write(numberedFrame(1280, 96, n));
        writer.skip(c.droppedAtTheEnd);

        EXPECT_FALSE(writer.release()) << "called complete";
        EXPECT_TRUE(writer.failed());
        EXPECT_EQ(writer.lastError().rfind(c.error + " " + path.string() + ": ", 0), 0u)
            << writer.lastError();
        EXPECT_EQ(journal.entries(), std::vector<fs::path>{path})
            << "the file left the journal; the repair would not see it";
        EXPECT_EQ(writer.framesWritten(), c.framesInFile);
        EXPECT_EQ(decodedSequence(path), range(1, c.framesInFile));
        EXPECT_NE(streamText(path).find("nb_frames=" + std::to_string(c.framesInFile)),
                  std::string::npos)
            << "no index: " << streamText(path);
    }
}

// A journal that cannot be written (its folder is a regular file, which
// stops root too) does not stop the recording: the writer tells why, and
// the file is written whole. A journal written, or none, tells nothing.
TEST(AviWriter, AJournalThatCannotBeWrittenIsToldAndTheRecordingGoesOn)
{
    TempFolder folder;
    const fs::path notAFolder = folder.path() / "settings";
    std::ofstream(notAFolder) << "a file where the journal's folder should be";
    RecordingJournal unwritable(notAFolder / "recordings.journal");
    const fs::path path = folder.path() / "unjournalled.avi";
    {
        AviWriter writer(&unwritable);
        ASSERT_TRUE(writer.open(path, 30.0, cv::Size(1280, 96))) << writer.lastError();
        EXPECT_NE(writer.journalError().find("recordings.journal"), std::string::npos)
            << writer.journalError();
        EXPECT_NE(writer.journalError().find("Not a directory"), std::string::npos)
            << writer.journalError();
        for (uint32_t n = 1; n <= 30; ++n)
            ASSERT_TRUE(writer.write(numberedFrame(1280, 96, n))) << writer.lastError();
        EXPECT_TRUE(writer.release()) << writer.lastError();
    }
    EXPECT_EQ(decodedSequence(path), range(1, 30));
    EXPECT_NE(streamText(path).find("nb_frames=30"), std::string::npos) << streamText(path);

    RecordingJournal writable(folder.path() / "recordings.journal");
    RecordingJournal disabled{fs::path()};
    struct Case {
        const char* name;
        RecordingJournal* journal;
    };
    const Case cases[] = {
        {"a journal that can be written", &writable},
        {"a journal that keeps nothing", &disabled},
        {"no journal", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AviWriter writer(c.journal);
        ASSERT_TRUE(writer.open(folder.path() / "journalled.avi", 30.0, cv::Size(64, 48)));
        EXPECT_EQ(writer.journalError(), "");
        EXPECT_TRUE(writer.release()) << writer.lastError();
    }
}

// What a SIGKILL or a power cut after the last sync leaves: the file's bytes
// as synced, without the writer's end. The repair makes it whole.
TEST(RecordingRepair, AFileLeftOpenBecomesACompleteIndexedRecording)
{
    struct Case {
        const char* name;
        long long cutBytes; // taken off the end, as a torn last write
        int frames;
    };
    const Case cases[] = {
        {"synced up to the last frame", 0, 30},
        {"the last frame torn by the power cut", 5, 29},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        RecordingJournal journal(folder.path() / "recordings.journal");
        const fs::path live = folder.path() / "live.avi";
        const fs::path crashed = folder.path() / "RN120261217050000.avi";
        AviWriter writer(&journal);
        ASSERT_TRUE(writer.open(live, 29.0, cv::Size(1280, 96)));
        for (uint32_t n = 1; n <= 30; ++n)
            ASSERT_TRUE(writer.write(numberedFrame(1280, 96, n)));
        ASSERT_TRUE(writer.sync());
        std::string bytes = bytesOf(live);
        bytes.resize(bytes.size() - static_cast<std::size_t>(c.cutBytes));
        std::ofstream(crashed, std::ios::binary) << bytes;
        writer.release();
        journal.add(crashed);

        const std::vector<recording_repair::Result> results =
            recording_repair::repairJournalled(journal);
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].outcome, recording_repair::Outcome::Repaired) << results[0].reason;
        EXPECT_EQ(results[0].frames, c.frames);
        EXPECT_EQ(recording_repair::reportLine(results[0]),
                  "Recovered recording: " + crashed.string());
        EXPECT_TRUE(journal.entries().empty());
        EXPECT_FALSE(fs::exists(crashed.string() + ".repairing"));

        EXPECT_EQ(decodedSequence(crashed), range(1, c.frames));
        EXPECT_NE(streamText(crashed).find("nb_frames=" + std::to_string(c.frames)),
                  std::string::npos)
            << "the header counts the frames: " << streamText(crashed);
        EXPECT_NE(streamText(crashed).find("codec_tag_string=DIVX"), std::string::npos);
        EXPECT_EQ(keyFlags(crashed), expectedKeyFlags(c.frames)) << "the index marks key frames";
    }
}

TEST(RecordingRepair, WhatCannotBeRepairedIsLeftAsItIsAndNamed)
{
    TempFolder folder;
    RecordingJournal journal(folder.path() / "recordings.journal");
    const fs::path garbage = folder.path() / "garbage.avi";
    const fs::path empty = folder.path() / "empty.avi";
    const fs::path gone = folder.path() / "gone.avi";
    std::ofstream(garbage, std::ios::binary) << "not a video at all";
    std::ofstream(empty, std::ios::binary).flush();
    for (const fs::path& path : {garbage, empty, gone})
        journal.add(path);

    const std::vector<recording_repair::Result> results =
        recording_repair::repairJournalled(journal);
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0].outcome, recording_repair::Outcome::Failed);
    EXPECT_EQ(recording_repair::reportLine(results[0]),
              "Recording could not be repaired: " + garbage.string());
    EXPECT_FALSE(results[0].reason.empty());
    EXPECT_EQ(bytesOf(garbage), "not a video at all");
    EXPECT_EQ(results[1].outcome, recording_repair::Outcome::Failed);
    EXPECT_TRUE(fs::exists(empty));
    EXPECT_EQ(results[2].outcome, recording_repair::Outcome::Missing);
    EXPECT_EQ(recording_repair::reportLine(results[2]),
              "Recording not found, not repaired: " + gone.string())
        << "a recording no longer there is named, once";
    EXPECT_TRUE(journal.entries().empty()) << "each start repairs a recording once";
    EXPECT_FALSE(fs::exists(garbage.string() + ".repairing"));
}
