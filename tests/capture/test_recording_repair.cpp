// The in-place repair of recordings a crash cut short: torn tails of every
// kind, in a one-part file and in the last part of a long one, checked frame
// by frame; repairs stopped part-way and done again; what the journal keeps.

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "base/recording_journal.h"
#include "capture/avi_writer.h"
#include "capture/crashed_recording.h"
#include "capture/engine_fakes.h"
#include "capture/recording_repair.h"

using namespace enginetest;
using recording_repair::Outcome;

namespace {

constexpr int kWidth = 1280; // the sequence band's width
constexpr int kHeight = 96;

std::string bytesOf(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeBytes(const fs::path& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Bytes [from, to) of a file.
std::string rangeBytes(const fs::path& path, uint64_t from, uint64_t to)
{
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(from));
    std::string bytes(static_cast<std::size_t>(to - from), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

uint32_t le32At(const std::string& bytes, std::size_t at)
{
    uint32_t value = 0;
    std::memcpy(&value, bytes.data() + at, 4);
    return value;
}

// The extended index as the header gives it, read independently of the
// repair: for each part, the frames its indx entry counts and the entries of
// the ix00 that entry points to, "frames/entries"; then the OpenDML total
// "dmlh=N". Empty when the header has no indx.
std::string extendedIndex(const fs::path& path)
{
    const std::string header = rangeBytes(path, 0, 64 * 1024);
    const std::size_t indx = header.find("indx");
    const std::size_t dmlh = header.find("dmlh");
    if (indx == std::string::npos || dmlh == std::string::npos)
        return {};
    std::string text;
    const uint32_t parts = le32At(header, indx + 12);
    for (uint32_t i = 0; i < parts && i < 256; ++i) {
        const std::size_t entry = indx + 8 + 24 + i * 16;
        uint64_t offset = 0;
        std::memcpy(&offset, header.data() + entry, 8);
        const uint32_t duration = le32At(header, entry + 12);
        const std::string ix = rangeBytes(path, offset, offset + 16);
        const uint32_t entries =
            ix.size() == 16 && ix.compare(0, 4, "ix00") == 0 ? le32At(ix, 12) : 0xFFFFFFFFu;
        text += std::to_string(duration) + "/" + std::to_string(entries) + " ";
    }
    return text + "dmlh=" + std::to_string(le32At(header, dmlh + 8));
}

// The key-frame flag of every frame as the ix00 chunks that the header's
// indx names give it: "K" or "_". (ffprobe's packet flags come from the
// MPEG-4 parser, not from the index.)
std::string indexedKeyFlags(const fs::path& path)
{
    const std::string header = rangeBytes(path, 0, 64 * 1024);
    const std::size_t indx = header.find("indx");
    if (indx == std::string::npos)
        return {};
    std::string flags;
    const uint32_t parts = le32At(header, indx + 12);
    for (uint32_t i = 0; i < parts && i < 256; ++i) {
        uint64_t offset = 0;
        std::memcpy(&offset, header.data() + indx + 8 + 24 + i * 16, 8);
        const std::string head = rangeBytes(path, offset, offset + 32);
        if (head.size() < 32)
            return flags + "?";
        const uint32_t entries = le32At(head, 12);
        const std::string list = rangeBytes(path, offset + 32, offset + 32 + entries * 8ull);
        for (std::size_t e = 0; e + 8 <= list.size(); e += 8)
            flags += (le32At(list, e + 4) & 0x80000000u) ? '_' : 'K';
    }
    return flags;
}

// The frame count the header gives (ffprobe's nb_frames).
std::string headerFrames(const fs::path& path)
{
    std::string text =
        commandOutput("ffprobe -v error -select_streams v:0 -show_entries stream=nb_frames "
                      "-of csv=p=0 '" +
                      path.string() + "' 2>&1");
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

// A recording of frames 1..count as the program writes it; with `crashed`
// the file as it stands after the last sync, without the writer's close.
void record(const fs::path& path, int count, bool crashed)
{
    const fs::path live = path.string() + ".live";
    AviWriter writer;
    ASSERT_TRUE(writer.open(crashed ? live : path, 29.0, cv::Size(kWidth, kHeight)));
    for (int n = 1; n <= count; ++n)
        ASSERT_TRUE(writer.write(numberedFrame(kWidth, kHeight, static_cast<uint32_t>(n))));
    ASSERT_TRUE(writer.sync());
    if (crashed)
        writeBytes(path, bytesOf(live));
    ASSERT_TRUE(writer.release());
    fs::remove(live);
}

// The frame chunks of a one-part file: where each header is, and its size.
std::vector<std::pair<std::size_t, uint32_t>> frameChunks(const std::string& bytes)
{
    std::vector<std::pair<std::size_t, uint32_t>> chunks;
    std::size_t at = bytes.find("movi");
    if (at == std::string::npos)
        return chunks;
    for (at += 4; at + 8 <= bytes.size() && bytes.compare(at, 4, "00dc") == 0;) {
        uint32_t size = 0;
        std::memcpy(&size, bytes.data() + at + 4, 4);
        if (at + 8 + size > bytes.size())
            break;
        chunks.emplace_back(at, size);
        at += 8 + size + (size & 1);
    }
    return chunks;
}

std::string garbage(std::size_t count)
{
    std::mt19937 random(11);
    std::string bytes(count, '\0');
    for (char& c : bytes)
        c = static_cast<char>(random());
    return bytes;
}

// How the crash left the end of the file, relative to the last whole frame
// chunk that was written.
enum class Tear { None, MidHeader, MidFrame, GarbageAfter, GarbageOverLast };

struct TearCase {
    const char* name;
    Tear tear;
    int lost; // whole frames the tear takes
};

const TearCase kTears[] = {
    {"synced up to the last frame", Tear::None, 0},
    {"cut inside the last chunk's header", Tear::MidHeader, 1},
    {"cut inside the last frame", Tear::MidFrame, 1},
    {"garbage where the next chunk header should be", Tear::GarbageAfter, 0},
    {"the last chunk overwritten with garbage", Tear::GarbageOverLast, 1},
};

// Applies a tear to a file whose last chunk starts at `last` with `size`
// bytes of frame.
void tear(const fs::path& path, Tear how, uint64_t last, uint32_t size)
{
    const uint64_t end = fs::file_size(path);
    std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
    switch (how) {
    case Tear::None:
        return;
    case Tear::MidHeader:
        file.close();
        fs::resize_file(path, last + 5);
        return;
    case Tear::MidFrame:
        file.close();
        fs::resize_file(path, last + 8 + size / 2);
        return;
    case Tear::GarbageAfter: {
        file.seekp(static_cast<std::streamoff>(end));
        const std::string junk = garbage(3000);
        file.write(junk.data(), static_cast<std::streamsize>(junk.size()));
        return;
    }
    case Tear::GarbageOverLast: {
        file.seekp(static_cast<std::streamoff>(last));
        const std::string junk = garbage(static_cast<std::size_t>(end - last));
        file.write(junk.data(), static_cast<std::streamsize>(junk.size()));
        return;
    }
    }
}

// Frames of the program's encoder, numbered 1..count in their band, for the
// long files.
void encodedFrames(const fs::path& folder, int count, crashed_recording::Packets& packets)
{
    const fs::path source = folder / "source.avi";
    record(source, count, false);
    crashed_recording::readPackets(source, packets);
    fs::remove(source);
}

} // namespace

// A one-part recording, torn in every way a crash tears it, becomes byte for
// byte the file the writer would have closed with the frames kept.
TEST(RecordingRepairInPlace, AOnePartRecordingBecomesTheFileAFullCloseWrites)
{
    constexpr int kFrames = 30;
    for (const TearCase& c : kTears) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        const fs::path crashed = folder.path() / "crashed.avi";
        const fs::path closed = folder.path() / "closed.avi";
        record(crashed, kFrames, true);
        const auto chunks = frameChunks(bytesOf(crashed));
        ASSERT_EQ(chunks.size(), static_cast<std::size_t>(kFrames));
        tear(crashed, c.tear, chunks.back().first, chunks.back().second);
        const int kept = kFrames - c.lost;
        record(closed, kept, false);

        const recording_repair::Result result = recording_repair::repairRecording(crashed);
        ASSERT_EQ(result.outcome, Outcome::Repaired) << result.reason;
        EXPECT_EQ(result.frames, kept);
        EXPECT_TRUE(bytesOf(crashed) == bytesOf(closed))
            << "the repaired file differs from the closed one (" << fs::file_size(crashed)
            << " bytes against " << fs::file_size(closed) << ")";
        EXPECT_EQ(decodedSequence(crashed), range(1, kept));
        EXPECT_EQ(headerFrames(crashed), std::to_string(kept));

        // Done again on the repaired file, the repair changes nothing.
        const std::string repaired = bytesOf(crashed);
        EXPECT_EQ(recording_repair::repairRecording(crashed).outcome, Outcome::Repaired);
        EXPECT_TRUE(bytesOf(crashed) == repaired) << "a second repair changed the file";
    }
}

// Frames the program had to drop stand in the file as empty chunks, and
// frames of odd size carry a pad byte: the repaired file is the one the
// muxer closes with the same chunks.
TEST(RecordingRepairInPlace, EmptyAndOddSizedFramesAreIndexedAsTheMuxerIndexesThem)
{
    TempFolder folder;
    crashed_recording::Packets packets;
    encodedFrames(folder.path(), 24, packets);
    ASSERT_EQ(packets.data.size(), 24u);
    for (std::size_t i : {3u, 4u, 17u})
        packets.data[i].clear(); // dropped frames
    packets.data[5].resize(packets.data[5].size() | 1u);
    const fs::path crashed = folder.path() / "crashed.avi";
    const fs::path closed = folder.path() / "closed.avi";
    const crashed_recording::Written written =
        crashed_recording::writeCrashed(crashed, packets, 24, 0);
    crashed_recording::writeCrashed(closed, packets, 23, 0, true);
    tear(crashed, Tear::MidFrame, written.chunk.back(), written.size.back());

    const recording_repair::Result result = recording_repair::repairRecording(crashed);
    ASSERT_EQ(result.outcome, Outcome::Repaired) << result.reason;
    EXPECT_EQ(result.frames, 23);
    EXPECT_TRUE(bytesOf(crashed) == bytesOf(closed))
        << "the repaired file differs from the closed one (" << fs::file_size(crashed)
        << " bytes against " << fs::file_size(closed) << ")";
}

// Long recordings: the crash tore the last of two or three RIFF parts. The
// closed parts keep their indexes; the last part is cut after its last
// whole frame and closed; every whole frame plays, in order, none twice.
TEST(RecordingRepairInPlace, ALongRecordingTornInItsLastPartKeepsEveryWholeFrame)
{
    // 4 MiB a frame: a part of about 1 GiB holds 256 frames.
    constexpr std::size_t kFrameBytes = 4u << 20;
    struct Layout {
        const char* name;
        int frames;
        std::size_t parts;
    };
    const Layout layouts[] = {
        {"past the first extended part: the first part closed, the second torn", 330, 2},
        {"inside the second extended part: two parts closed, the third torn", 560, 3},
    };
    TempFolder folder;
    crashed_recording::Packets packets;
    encodedFrames(folder.path(), 560, packets);
    ASSERT_EQ(packets.data.size(), 560u);
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.name);
        const fs::path crashed = folder.path() / "long.avi";
        const crashed_recording::Written written = crashed_recording::writeCrashed(
            crashed, packets, static_cast<std::size_t>(layout.frames), kFrameBytes);
        const std::vector<uint64_t> starts = crashed_recording::partStarts(crashed);
        ASSERT_EQ(starts.size(), layout.parts) << "the crash left the last part open";
        const uint64_t last = written.chunk.back();
        // What the repair may change: the header, the last part's sizes and
        // its end.
        const crashed_recording::Snapshot pristine(
            crashed, {{0, 64 * 1024}, {starts.back(), starts.back() + 24}, {last, UINT64_MAX}});

        for (const TearCase& c : kTears) {
            SCOPED_TRACE(c.name);
            pristine.restore();
            tear(crashed, c.tear, last, written.size.back());
            const int kept = layout.frames - c.lost;

            const recording_repair::Result result = recording_repair::repairRecording(crashed);
            ASSERT_EQ(result.outcome, Outcome::Repaired) << result.reason;
            EXPECT_EQ(result.frames, kept);
            EXPECT_EQ(crashed_recording::partStarts(crashed), starts)
                << "the same parts, each closed";
            EXPECT_EQ(headerFrames(crashed), std::to_string(kept));
            EXPECT_EQ(decodedSequence(crashed), range(1, kept));
            std::string expectedKeys;
            for (int i = 0; i < kept; ++i)
                expectedKeys += packets.key[static_cast<std::size_t>(i)] ? 'K' : '_';
            EXPECT_EQ(indexedKeyFlags(crashed), expectedKeys) << "the indexes mark the key frames";
            // 256 frames fill a part of 1 GiB: the muxer opens the next
            // part with the 257th.
            std::string parts;
            int left = kept;
            for (std::size_t i = 0; i < layout.parts; ++i) {
                const int inPart = i + 1 < layout.parts ? std::min(left, 256) : left;
                parts += std::to_string(inPart) + "/" + std::to_string(inPart) + " ";
                left -= inPart;
            }
            EXPECT_EQ(extendedIndex(crashed), parts + "dmlh=" + std::to_string(kept));

            // Done again on the repaired file, every part is closed and
            // nothing changes.
            const uint64_t size = fs::file_size(crashed);
            const std::string header = rangeBytes(crashed, 0, 64 * 1024);
            const std::string end = rangeBytes(crashed, last - 64, size);
            const recording_repair::Result again = recording_repair::repairRecording(crashed);
            EXPECT_EQ(again.outcome, Outcome::Repaired) << again.reason;
            EXPECT_EQ(again.frames, kept);
            EXPECT_EQ(again.cutBytes, 0);
            EXPECT_EQ(fs::file_size(crashed), size);
            EXPECT_TRUE(rangeBytes(crashed, 0, 64 * 1024) == header) << "the header changed";
            EXPECT_TRUE(rangeBytes(crashed, last - 64, size) == end) << "the end changed";
        }
        pristine.restore();
        fs::remove(crashed);
    }
}

// A repair stopped part-way (another crash, after the cut or after some of
// its writes) and done again at the next start gives the same file as one
// that was never stopped.
TEST(RecordingRepairInPlace, ARepairStoppedPartWayAndDoneAgainGivesTheSameFile)
{
    TempFolder folder;
    {
        SCOPED_TRACE("a one-part recording");
        const fs::path crashed = folder.path() / "short.avi";
        record(crashed, 30, true);
        const auto chunks = frameChunks(bytesOf(crashed));
        ASSERT_FALSE(chunks.empty());
        tear(crashed, Tear::MidFrame, chunks.back().first, chunks.back().second);
        const std::string torn = bytesOf(crashed);
        ASSERT_EQ(recording_repair::repairRecording(crashed).outcome, Outcome::Repaired);
        const std::string whole = bytesOf(crashed);
        int stops = 0;
        for (int stopAt = 0;; ++stopAt) {
            SCOPED_TRACE("stopped before change " + std::to_string(stopAt));
            writeBytes(crashed, torn);
            recording_repair::Observer stopping;
            stopping.mayChange = [stopAt](int change) { return change < stopAt; };
            const recording_repair::Result first =
                recording_repair::repairRecording(crashed, stopping);
            if (first.outcome == Outcome::Repaired)
                break; // no change left to stop before
            ASSERT_EQ(first.outcome, Outcome::Interrupted) << first.reason;
            ++stops;
            if (stopAt == 0) {
                EXPECT_TRUE(bytesOf(crashed) == torn) << "stopped before the cut: untouched";
            }
            const recording_repair::Result again = recording_repair::repairRecording(crashed);
            ASSERT_EQ(again.outcome, Outcome::Repaired) << again.reason;
            EXPECT_EQ(again.frames, 29);
            EXPECT_TRUE(bytesOf(crashed) == whole) << "the resumed repair differs";
        }
        EXPECT_GE(stops, 4) << "the cut, the index and the sizes are each a change";
    }
    {
        SCOPED_TRACE("a recording of two parts");
        crashed_recording::Packets packets;
        encodedFrames(folder.path(), 300, packets);
        const fs::path crashed = folder.path() / "long.avi";
        const crashed_recording::Written written =
            crashed_recording::writeCrashed(crashed, packets, 300, 4u << 20);
        const std::vector<uint64_t> starts = crashed_recording::partStarts(crashed);
        ASSERT_EQ(starts.size(), 2u);
        tear(crashed, Tear::MidHeader, written.chunk.back(), written.size.back());
        const std::vector<std::pair<uint64_t, uint64_t>> changing = {
            {0, 64 * 1024},
            {starts.back(), starts.back() + 24},
            {written.chunk.back() - 64, UINT64_MAX}};
        const crashed_recording::Snapshot torn(crashed, changing);
        ASSERT_EQ(recording_repair::repairRecording(crashed).outcome, Outcome::Repaired);
        const uint64_t wholeSize = fs::file_size(crashed);
        std::vector<std::pair<uint64_t, uint64_t>> repairedRanges = changing;
        repairedRanges.back().second = wholeSize;
        auto rangesOf = [&] {
            std::string bytes;
            for (const auto& [from, to] : repairedRanges)
                bytes += rangeBytes(crashed, from, to);
            return bytes;
        };
        const std::string whole = rangesOf();
        int stops = 0;
        for (int stopAt = 0; stopAt < 12; ++stopAt) {
            SCOPED_TRACE("stopped before change " + std::to_string(stopAt));
            torn.restore();
            recording_repair::Observer stopping;
            stopping.mayChange = [stopAt](int change) { return change < stopAt; };
            if (recording_repair::repairRecording(crashed, stopping).outcome == Outcome::Repaired)
                break;
            ++stops;
            const recording_repair::Result again = recording_repair::repairRecording(crashed);
            ASSERT_EQ(again.outcome, Outcome::Repaired) << again.reason;
            EXPECT_EQ(again.frames, 299);
            EXPECT_EQ(fs::file_size(crashed), wholeSize);
            EXPECT_TRUE(rangesOf() == whole) << "the resumed repair differs";
        }
        EXPECT_GE(stops, 7) << "the cut, the index, the sizes and the header are each a change";
        EXPECT_EQ(decodedSequence(crashed), range(1, 299));
    }
}

// What the journal keeps across starts: a recording on a stick that is not
// plugged in waits for a later start; one whose repairs were cut short
// three times is given up, named once and left as it is; one cut short
// once is repaired.
TEST(RecordingRepairInPlace, TheJournalKeepsWhatALaterStartCanRepair)
{
    TempFolder folder;
    RecordingJournal journal(folder.path() / "recordings.journal");
    const fs::path unplugged = folder.path() / "stick" / "RN1.avi";
    const fs::path givenUp = folder.path() / "given-up.avi";
    const fs::path resumed = folder.path() / "resumed.avi";
    record(givenUp, 13, true);
    record(resumed, 13, true);
    const std::string givenUpBytes = bytesOf(givenUp);
    for (const fs::path& path : {unplugged, givenUp, resumed})
        journal.add(path);
    for (int i = 0; i < 3; ++i)
        journal.markAttempt(givenUp);
    journal.markAttempt(resumed);

    std::vector<fs::path> started;
    const std::vector<recording_repair::Result> results = recording_repair::repairJournalled(
        journal, {}, [&started](const fs::path& path) { started.push_back(path); });
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(started, (std::vector<fs::path>{unplugged, givenUp, resumed}));
    EXPECT_EQ(results[0].outcome, Outcome::Unreachable);
    EXPECT_EQ(recording_repair::reportLine(results[0]), "");
    EXPECT_EQ(results[1].outcome, Outcome::Failed);
    EXPECT_EQ(recording_repair::reportLine(results[1]),
              "Recording could not be repaired: " + givenUp.string());
    EXPECT_TRUE(bytesOf(givenUp) == givenUpBytes) << "a file given up is left as it is";
    EXPECT_EQ(results[2].outcome, Outcome::Repaired) << results[2].reason;
    EXPECT_EQ(decodedSequence(resumed), range(1, 13));
    EXPECT_EQ(journal.entriesWithAttempts(), (std::vector<RecordingJournal::Entry>{{unplugged, 0}}))
        << "only the unplugged stick's recording waits for the next start, its repair not "
           "counted as begun";
    // Many starts without the stick do not give it up.
    for (int start = 0; start < 4; ++start)
        EXPECT_EQ(recording_repair::repairJournalled(journal).at(0).outcome, Outcome::Unreachable);

    // The stick plugged in again: the next start repairs it.
    fs::create_directories(unplugged.parent_path());
    record(unplugged, 13, true);
    const std::vector<recording_repair::Result> later = recording_repair::repairJournalled(journal);
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(later[0].outcome, Outcome::Repaired) << later[0].reason;
    EXPECT_TRUE(journal.entries().empty());
}

// A file with its header but no whole frame, or no AVI at all, cannot be
// repaired; nothing of it changes.
TEST(RecordingRepairInPlace, AFileWithoutAWholeFrameIsLeftAsItIs)
{
    TempFolder folder;
    const fs::path crashed = folder.path() / "crashed.avi";
    record(crashed, 3, true);
    const auto chunks = frameChunks(bytesOf(crashed));
    ASSERT_EQ(chunks.size(), 3u);
    struct Case {
        const char* name;
        std::string bytes;
    };
    const std::string full = bytesOf(crashed);
    const Case cases[] = {
        {"cut inside the first frame", full.substr(0, chunks.front().first + 20)},
        {"cut inside the header", full.substr(0, 300)},
        {"garbage over the first frame",
         full.substr(0, chunks.front().first) + garbage(full.size() - chunks.front().first)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeBytes(crashed, c.bytes);
        const recording_repair::Result result = recording_repair::repairRecording(crashed);
        EXPECT_EQ(result.outcome, Outcome::Failed);
        EXPECT_FALSE(result.reason.empty());
        EXPECT_TRUE(bytesOf(crashed) == c.bytes) << "the file changed";
    }
}

// A recording of more parts than its header's extended index has room for
// cannot be closed: that is found out before the first change, and the file
// stays as it is. (The muxer's header has room for 256 parts, about 256 GiB;
// here, on two small parts, a header with room for two and for one.)
TEST(RecordingRepairInPlace, MorePartsThanTheHeaderIndexesLeaveTheFileAsItIs)
{
    TempFolder folder;
    const fs::path crashed = folder.path() / "crashed.avi";
    record(crashed, 6, true);
    const std::string onePart = bytesOf(crashed);
    struct Case {
        const char* name;
        uint32_t entries;
        Outcome expected;
    };
    const Case cases[] = {
        {"room for both parts", 2, Outcome::Repaired},
        {"room for the first part only", 1, Outcome::Failed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> two = crashed_recording::twoParts(
            std::vector<uint8_t>(onePart.begin(), onePart.end()), 4, c.entries);
        const std::string bytes(two.begin(), two.end());
        writeBytes(crashed, bytes);
        const recording_repair::Result result = recording_repair::repairRecording(crashed);
        EXPECT_EQ(result.outcome, c.expected) << result.reason;
        if (c.expected == Outcome::Repaired) {
            EXPECT_EQ(result.frames, 6);
            EXPECT_EQ(decodedSequence(crashed), range(1, 6));
            EXPECT_EQ(extendedIndex(crashed), "4/4 2/2 dmlh=6");
        } else {
            EXPECT_FALSE(result.reason.empty());
            EXPECT_FALSE(result.tryAgain) << "no later start does better";
            EXPECT_TRUE(bytesOf(crashed) == bytes) << "the file changed";
        }
    }
}
