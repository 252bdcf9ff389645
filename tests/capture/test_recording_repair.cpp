// The in-place repair of recordings a crash cut short: torn tails of every
// kind, in a one-part file and in the last part of a long one, checked frame
// by frame; repairs stopped part-way and done again; what the journal keeps.

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include <sys/stat.h>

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

// A file's bytes with its recording id blanked: two recordings of the same
// frames differ only there.
std::string withoutRecordingId(std::string bytes)
{
    const std::size_t at = bytes.find("pelmor-recording-id ");
    if (at != std::string::npos)
        std::fill_n(bytes.begin() + static_cast<long>(at), 52, '\0');
    return bytes;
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
        EXPECT_TRUE(withoutRecordingId(bytesOf(crashed)) == withoutRecordingId(bytesOf(closed)))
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
    EXPECT_FALSE(results[0].toldBefore);
    EXPECT_EQ(recording_repair::reportLine(results[0]),
              "Recording not repaired yet, its folder is not there: " + unplugged.string());
    EXPECT_EQ(results[1].outcome, Outcome::Failed);
    EXPECT_EQ(recording_repair::reportLine(results[1]),
              "Recording could not be repaired: " + givenUp.string());
    EXPECT_TRUE(bytesOf(givenUp) == givenUpBytes) << "a file given up is left as it is";
    EXPECT_EQ(results[2].outcome, Outcome::Repaired) << results[2].reason;
    EXPECT_EQ(decodedSequence(resumed), range(1, 13));
    EXPECT_EQ(journal.list().entries,
              (std::vector<RecordingJournal::Entry>{{unplugged, 0, {}, true}}))
        << "only the unplugged stick's recording waits for the next start, its repair not "
           "counted as begun, and the operator told once";
    // Many starts without the stick do not give it up; each knows it was told.
    for (int start = 0; start < 4; ++start) {
        const recording_repair::Result again = recording_repair::repairJournalled(journal).at(0);
        EXPECT_EQ(again.outcome, Outcome::Unreachable);
        EXPECT_TRUE(again.toldBefore);
    }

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

namespace {

// A recording the program's writer made under a journal, left as a crash
// leaves it: its entry, with the id the writer gave the file, still in the
// journal.
RecordingJournal::Entry crashUnderJournal(const fs::path& path, RecordingJournal& journal,
                                          int count)
{
    AviWriter writer(&journal);
    EXPECT_TRUE(writer.open(path, 29.0, cv::Size(kWidth, kHeight)));
    for (int n = 1; n <= count; ++n)
        EXPECT_TRUE(writer.write(numberedFrame(kWidth, kHeight, static_cast<uint32_t>(n))));
    EXPECT_TRUE(writer.sync());
    const std::string crashed = bytesOf(path);
    RecordingJournal::Entry entry;
    for (const RecordingJournal::Entry& e : journal.list().entries)
        if (e.recording == path)
            entry = e;
    EXPECT_TRUE(writer.release());
    writeBytes(path, crashed);
    journal.add(path, entry.identity);
    return entry;
}

void writeAt(const fs::path& path, uint64_t at, const std::string& bytes)
{
    std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
    file.seekp(static_cast<std::streamoff>(at));
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string le32Bytes(uint32_t value)
{
    std::string bytes(4, '\0');
    std::memcpy(bytes.data(), &value, 4);
    return bytes;
}

// What libavformat makes of the file through its indexes: the entries of
// the index it loaded (from the header's indx and the ix00 chunks it names,
// or from idx1), and the frame it reads after seeking to frame `target`:
// "entries=N seek=M" (M is -1 when the seek or the read fails).
std::string libavIndex(const fs::path& path, int64_t target)
{
    AVFormatContext* in = nullptr;
    if (avformat_open_input(&in, path.c_str(), nullptr, nullptr) < 0)
        return "cannot open";
    std::string text = "cannot read the stream";
    if (avformat_find_stream_info(in, nullptr) >= 0 && in->nb_streams == 1) {
        AVStream* stream = in->streams[0];
        const int entries = avformat_index_get_entries_count(stream);
        int64_t found = -1;
        AVPacket* packet = av_packet_alloc();
        if (av_seek_frame(in, 0, target, AVSEEK_FLAG_ANY) >= 0 && av_read_frame(in, packet) >= 0)
            found = packet->pts;
        av_packet_free(&packet);
        text = "entries=" + std::to_string(entries) + " seek=" + std::to_string(found);
    }
    avformat_close_input(&in);
    return text;
}

// Where the muxer put the end of the first part of a long recording.
struct FirstPart {
    uint64_t indx = 0;      // the header's indx chunk
    uint64_t moviSize = 0;  // the size of the first movi list
    uint64_t partIndex = 0; // its ix00
    uint64_t legacy = 0;    // its idx1
    uint64_t next = 0;      // the second part's RIFF
};

FirstPart firstPartOf(const fs::path& path)
{
    FirstPart part;
    const std::string header = rangeBytes(path, 0, 64 * 1024);
    part.indx = header.find("indx");
    const std::size_t movi = header.find("movi");
    part.moviSize = movi - 4;
    const uint64_t moviEnd = movi + le32At(header, movi - 4);
    std::memcpy(&part.partIndex, header.data() + part.indx + 32, 8);
    part.legacy = moviEnd + (moviEnd & 1);
    const std::string legacy = rangeBytes(path, part.legacy, part.legacy + 8);
    part.next = part.legacy + 8 + le32At(legacy, 4);
    return part;
}

} // namespace

// The writer names each file with a random id in its header's padding, and
// the journal keeps the id with the file's device and inode.
TEST(RecordingRepairIdentity, TheWriterGivesEveryFileItsOwnIdAndTheJournalKeepsIt)
{
    TempFolder folder;
    RecordingJournal journal(folder.path() / "recordings.journal");
    const fs::path a = folder.path() / "a.avi";
    const fs::path b = folder.path() / "b.avi";
    const RecordingJournal::Entry first = crashUnderJournal(a, journal, 5);
    const RecordingJournal::Entry second = crashUnderJournal(b, journal, 5);
    ASSERT_EQ(first.identity.recordingId.size(), 32u);
    EXPECT_NE(first.identity.recordingId, second.identity.recordingId);
    EXPECT_NE(bytesOf(a).find("pelmor-recording-id " + first.identity.recordingId),
              std::string::npos);
    struct stat info {};
    ASSERT_EQ(::stat(a.c_str(), &info), 0);
    EXPECT_EQ(first.identity.inode, static_cast<std::uint64_t>(info.st_ino));
    EXPECT_EQ(first.identity.device, static_cast<std::uint64_t>(info.st_dev));

    // The id sits in padding that players skip: the repaired file plays whole.
    const std::vector<recording_repair::Result> results =
        recording_repair::repairJournalled(journal);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].outcome, Outcome::Repaired) << results[0].reason;
    EXPECT_EQ(decodedSequence(a), range(1, 5));
    EXPECT_TRUE(journal.entries().empty());
}

// After a crash the journal's path may name another file. The id decides:
// a file that is not the recording is left byte for byte as it is, named,
// and given up; one that is (copied back to a new inode, say) is repaired.
TEST(RecordingRepairIdentity, AFileThatIsNoLongerTheRecordingIsLeftAsItIsAndNamed)
{
    TempFolder folder;
    RecordingJournal journal(folder.path() / "recordings.journal");
    const fs::path other = folder.path() / "other.avi";
    crashUnderJournal(other, journal, 4);
    journal.remove(other);
    const std::string otherBytes = bytesOf(other);

    struct Case {
        const char* name;
        std::function<void(const fs::path&)> replace; // what stands at the path after the crash
        Outcome outcome;
        std::string line; // after the path
    };
    const std::string notIt = " is no longer the recording that was interrupted";
    const Case cases[] = {
        {"the file the writer wrote", [](const fs::path&) {}, Outcome::Repaired, ""},
        {"the same file copied to a new inode",
         [](const fs::path& path) {
             const std::string bytes = bytesOf(path);
             fs::remove(path);
             writeBytes(path, bytes);
         },
         Outcome::Repaired, ""},
        {"another crashed recording moved to its path",
         [&](const fs::path& path) {
             fs::copy_file(other, path, fs::copy_options::overwrite_existing);
         },
         Outcome::NotTheRecording, notIt},
        {"a symbolic link to another crashed recording",
         [&](const fs::path& path) {
             fs::remove(path);
             fs::create_symlink(other, path);
         },
         Outcome::NotTheRecording, notIt},
        {"the file with its id wiped, as another writer would leave it",
         [](const fs::path& path) {
             std::string bytes = bytesOf(path);
             const std::size_t at = bytes.find("pelmor-recording-id ");
             ASSERT_NE(at, std::string::npos);
             std::fill_n(bytes.begin() + static_cast<long>(at), 52, '\0');
             writeBytes(path, bytes);
         },
         Outcome::NotTheRecording, notIt},
        {"a FIFO, which must not hold the repair up",
         [](const fs::path& path) {
             fs::remove(path);
             ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
         },
         Outcome::NotTheRecording, notIt},
        {"nothing", [](const fs::path& path) { fs::remove(path); }, Outcome::Missing, ""},
        {"a folder",
         [](const fs::path& path) {
             fs::remove(path);
             fs::create_directory(path);
         },
         Outcome::Unreadable, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = folder.path() / "RN1.avi";
        fs::remove_all(path);
        crashUnderJournal(path, journal, 6);
        c.replace(path);
        const std::vector<recording_repair::Result> results =
            recording_repair::repairJournalled(journal);
        ASSERT_EQ(results.size(), 1u);
        const recording_repair::Result& result = results[0];
        EXPECT_EQ(result.outcome, c.outcome) << result.reason;
        EXPECT_TRUE(journal.entries().empty()) << "named once, then out of the journal";
        EXPECT_TRUE(bytesOf(other) == otherBytes) << "the other recording changed";
        const std::string line = recording_repair::reportLine(result);
        switch (c.outcome) {
        case Outcome::Repaired:
            EXPECT_EQ(decodedSequence(path), range(1, 6));
            EXPECT_EQ(line, "Recovered recording: " + path.string());
            break;
        case Outcome::NotTheRecording:
            EXPECT_EQ(line, "Recording not repaired: " + path.string() + notIt);
            break;
        case Outcome::Missing:
            EXPECT_EQ(line, "Recording not found, not repaired: " + path.string());
            break;
        default:
            EXPECT_EQ(line, "Recording could not be read, not repaired: " + path.string() + " (" +
                                result.reason + ")");
            EXPECT_FALSE(result.reason.empty());
            break;
        }
        fs::remove_all(path);
    }
}

// Entries written before files carried an id are repaired as before, with
// the same checks of what stands at the path.
TEST(RecordingRepairIdentity, EntriesWithoutAnIdAreRepairedButNeverThroughASymlink)
{
    TempFolder folder;
    RecordingJournal journal(folder.path() / "recordings.journal");
    const fs::path plain = folder.path() / "plain.avi";
    const fs::path target = folder.path() / "target.avi";
    const fs::path link = folder.path() / "link.avi";
    record(plain, 7, true);
    record(target, 7, true);
    const std::string targetBytes = bytesOf(target);
    fs::create_symlink(target, link);
    journal.add(plain);
    journal.add(link);
    const std::vector<recording_repair::Result> results =
        recording_repair::repairJournalled(journal);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].outcome, Outcome::Repaired) << results[0].reason;
    EXPECT_EQ(decodedSequence(plain), range(1, 7));
    EXPECT_EQ(results[1].outcome, Outcome::NotTheRecording);
    EXPECT_TRUE(bytesOf(target) == targetBytes);
}

// A journal that cannot count a repair begun does not let the repair run: a
// file that brought the program down would do so at every start.
TEST(RecordingRepairIdentity, NoRepairWhenTheJournalCannotCountIt)
{
    TempFolder folder;
    const fs::path journalFolder = folder.path() / "settings";
    fs::create_directories(journalFolder);
    RecordingJournal journal(journalFolder / "recordings.journal");
    const fs::path crashed = folder.path() / "crashed.avi";
    record(crashed, 5, true);
    const std::string before = bytesOf(crashed);
    journal.add(crashed);
    // The temporary file cannot be made: a folder stands in its place.
    fs::create_directories(journalFolder / "recordings.journal.tmp");
    const std::vector<recording_repair::Result> results =
        recording_repair::repairJournalled(journal);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].outcome, Outcome::Postponed);
    EXPECT_EQ(recording_repair::reportLine(results[0])
                  .rfind("Recording not repaired yet: " + crashed.string() + " (", 0),
              0u);
    EXPECT_TRUE(bytesOf(crashed) == before);
    fs::remove(journalFolder / "recordings.journal.tmp");
    EXPECT_EQ(journal.entries(), (std::vector<fs::path>{crashed})) << "kept for the next start";
}

// The crash came as the muxer closed the first part at 1 GiB: of the
// part's ix00, its idx1, its list sizes and its entry in the header's indx,
// the disk kept any subset. Every frame stays, the first GiB reachable
// through the extended index; what survived of the close is written again
// as the muxer wrote it.
TEST(RecordingRepairAtAPartBoundary, WhatTheCrashLeftOfAClosedPartIsCompleted)
{
    // 4 MiB a frame: the muxer closes the first part of about 1 GiB after
    // 256 frames; the second is left open with 4.
    constexpr std::size_t kFrameBytes = 4u << 20;
    constexpr int kFrames = 260;
    TempFolder folder;
    crashed_recording::Packets packets;
    encodedFrames(folder.path(), kFrames, packets);
    const fs::path crashed = folder.path() / "long.avi";
    crashed_recording::writeCrashed(crashed, packets, kFrames, kFrameBytes);
    const std::vector<uint64_t> starts = crashed_recording::partStarts(crashed);
    ASSERT_EQ(starts.size(), 2u);
    const FirstPart first = firstPartOf(crashed);
    ASSERT_NE(first.indx, std::string::npos);
    ASSERT_EQ(first.next, starts[1]);
    // What the muxer wrote when it closed the first part.
    const std::string closedSizes =
        rangeBytes(crashed, 4, 8) + rangeBytes(crashed, first.moviSize, first.moviSize + 4);
    const std::string closedIndexes = rangeBytes(crashed, first.partIndex, first.next);
    // What the repair may change: the header and the file from the first
    // part's end on (the second part goes when its header is torn).
    const std::vector<std::pair<uint64_t, uint64_t>> changing = {
        {0, 64 * 1024}, {first.partIndex - 64, UINT64_MAX}};
    const crashed_recording::Snapshot pristine(crashed, changing);

    // The pages of the close that the disk may not have kept.
    const auto loseEntry = [&] {
        writeAt(crashed, first.indx, "JUNK");
        writeAt(crashed, first.indx + 12, le32Bytes(0));          // nEntriesInUse
        writeAt(crashed, first.indx + 32, std::string(16, '\0')); // its entry
    };
    const auto tearLegacy = [&] { writeAt(crashed, first.legacy, std::string(2048, '\0')); };
    const auto openSizes = [&] {
        writeAt(crashed, 4, le32Bytes(0xFFFFFFFFu));
        writeAt(crashed, first.moviSize, le32Bytes(0xFFFFFFFFu));
    };
    struct Case {
        const char* name;
        bool entryLost;
        bool legacyTorn;
        bool sizesOpen;
    };
    const Case cases[] = {
        {"the indx entry lost, the idx1 whole", true, false, false},
        {"the indx entry whole, the idx1 torn", false, true, false},
        {"the indx entry lost and the idx1 torn", true, true, false},
        {"both whole, the list sizes still open", false, false, true},
        {"only the ix00 kept", true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pristine.restore();
        if (c.entryLost)
            loseEntry();
        if (c.legacyTorn)
            tearLegacy();
        if (c.sizesOpen)
            openSizes();

        const recording_repair::Result result = recording_repair::repairRecording(crashed);
        ASSERT_EQ(result.outcome, Outcome::Repaired) << result.reason;
        EXPECT_EQ(result.frames, kFrames);
        EXPECT_EQ(crashed_recording::partStarts(crashed), starts) << "the same parts, each closed";
        EXPECT_TRUE(rangeBytes(crashed, first.partIndex, first.next) == closedIndexes)
            << "the first part's ix00 and idx1 are the muxer's";
        EXPECT_EQ(rangeBytes(crashed, 4, 8) +
                      rangeBytes(crashed, first.moviSize, first.moviSize + 4),
                  closedSizes);
        EXPECT_EQ(extendedIndex(crashed), "256/256 4/4 dmlh=260");
        EXPECT_EQ(headerFrames(crashed), std::to_string(kFrames));
        EXPECT_EQ(libavIndex(crashed, 100), "entries=260 seek=100")
            << "the first GiB is reached through the index";
        EXPECT_EQ(decodedSequence(crashed), range(1, kFrames));

        const std::string header = rangeBytes(crashed, 0, 64 * 1024);
        const recording_repair::Result again = recording_repair::repairRecording(crashed);
        EXPECT_EQ(again.outcome, Outcome::Repaired) << again.reason;
        EXPECT_EQ(again.frames, kFrames);
        EXPECT_TRUE(rangeBytes(crashed, 0, 64 * 1024) == header) << "a second repair changed it";
    }

    {
        SCOPED_TRACE("the first part's ix00 and idx1 lost, the second part's header torn");
        pristine.restore();
        tearLegacy();
        writeAt(crashed, first.partIndex, std::string(32 + 256 * 8, '\0'));
        writeAt(crashed, starts[1], std::string(24, '\0'));
        const recording_repair::Result result = recording_repair::repairRecording(crashed);
        ASSERT_EQ(result.outcome, Outcome::Repaired) << result.reason;
        EXPECT_EQ(result.frames, 256);
        EXPECT_EQ(fs::file_size(crashed), first.partIndex + 8 + 256 * 16)
            << "a one-part file: its frames, then its idx1";
        const std::string indx = rangeBytes(crashed, first.indx, first.indx + 48);
        EXPECT_EQ(indx.substr(0, 4), "JUNK") << "the header's indx names no cut ix00";
        EXPECT_EQ(le32At(indx, 12), 0u);
        EXPECT_EQ(indx.substr(32, 16), std::string(16, '\0'));
        EXPECT_EQ(headerFrames(crashed), "256");
        EXPECT_EQ(libavIndex(crashed, 100), "entries=256 seek=100");
        EXPECT_EQ(decodedSequence(crashed), range(1, 256));
    }
    {
        SCOPED_TRACE("the first part closed, the second part's header torn");
        pristine.restore();
        writeAt(crashed, starts[1], std::string(24, '\0'));
        const recording_repair::Result result = recording_repair::repairRecording(crashed);
        ASSERT_EQ(result.outcome, Outcome::Repaired) << result.reason;
        EXPECT_EQ(result.frames, 256);
        EXPECT_EQ(fs::file_size(crashed), starts[1]);
        EXPECT_EQ(extendedIndex(crashed).substr(0, 8), "256/256 ")
            << "the indx names the first part's ix00, which stays";
        EXPECT_EQ(headerFrames(crashed), "256");
        EXPECT_EQ(libavIndex(crashed, 100), "entries=256 seek=100");
        EXPECT_EQ(decodedSequence(crashed), range(1, 256));
    }
    // Files the repair cannot make whole: a header with no room for the
    // second part's entry; a first part that lost both its ix00 and its
    // indx entry (its frames are known from its idx1, but no entry could
    // point at an index of them). Neither changes.
    const auto shrinkIndx = [&] {
        const uint32_t indxSize = le32At(rangeBytes(crashed, first.indx, first.indx + 8), 4);
        writeAt(crashed, first.indx + 4, le32Bytes(24 + 16));
        writeAt(crashed, first.indx + 8 + 40, "JUNK" + le32Bytes(indxSize - 40 - 8));
    };
    const auto loseEntryAndPartIndex = [&] {
        loseEntry();
        writeAt(crashed, first.partIndex, std::string(32 + 256 * 8, '\0'));
    };
    const std::pair<const char*, std::function<void()>> unrepairable[] = {
        {"the header's indx with room for one part", shrinkIndx},
        {"the first part's ix00 and indx entry lost", loseEntryAndPartIndex},
    };
    for (const auto& [name, damage] : unrepairable) {
        SCOPED_TRACE(name);
        pristine.restore();
        damage();
        const uint64_t size = fs::file_size(crashed);
        std::string before;
        for (const auto& [from, to] : changing)
            before += rangeBytes(crashed, from, std::min(to, size));
        const recording_repair::Result result = recording_repair::repairRecording(crashed);
        EXPECT_EQ(result.outcome, Outcome::Failed);
        EXPECT_FALSE(result.reason.empty());
        std::string after;
        for (const auto& [from, to] : changing)
            after += rangeBytes(crashed, from, std::min(to, size));
        EXPECT_EQ(fs::file_size(crashed), size);
        EXPECT_TRUE(after == before) << "the file changed";
    }

    // Stopped before each of its changes and done again, the repair of the
    // boundary gives the file of a repair never stopped.
    pristine.restore();
    loseEntry();
    tearLegacy();
    openSizes();
    const crashed_recording::Snapshot torn(crashed, changing);
    ASSERT_EQ(recording_repair::repairRecording(crashed).outcome, Outcome::Repaired);
    const uint64_t wholeSize = fs::file_size(crashed);
    std::vector<std::pair<uint64_t, uint64_t>> repairedRanges = changing;
    repairedRanges.back().second = wholeSize;
    const auto rangesOf = [&] {
        std::string bytes;
        for (const auto& [from, to] : repairedRanges)
            bytes += rangeBytes(crashed, from, to);
        return bytes;
    };
    const std::string whole = rangesOf();
    int stops = 0;
    for (int stopAt = 0; stopAt < 20; ++stopAt) {
        SCOPED_TRACE("stopped before change " + std::to_string(stopAt));
        torn.restore();
        recording_repair::Observer stopping;
        stopping.mayChange = [stopAt](int change) { return change < stopAt; };
        if (recording_repair::repairRecording(crashed, stopping).outcome == Outcome::Repaired)
            break;
        ++stops;
        const recording_repair::Result again = recording_repair::repairRecording(crashed);
        ASSERT_EQ(again.outcome, Outcome::Repaired) << again.reason;
        EXPECT_EQ(again.frames, kFrames);
        EXPECT_EQ(fs::file_size(crashed), wholeSize);
        EXPECT_TRUE(rangesOf() == whole) << "the resumed repair differs";
    }
    EXPECT_GE(stops, 10) << "the first part's idx1 and sizes, the last part's index and sizes, "
                            "and the header are each a change";
}

// A header whose chunks are too short for what the repair writes into them
// (the frame counts of avih, strh and dmlh) would have the next chunk
// overwritten: such a file is not repaired, and not one byte of it changes.
// Each crafted chunk is shortened with the rest of its room made a JUNK
// chunk, so the header still reads as a whole.
TEST(RecordingRepairOfCraftedFiles, AHeaderChunkTooShortForItsCountLeavesTheFileAsItIs)
{
    TempFolder folder;
    const fs::path crashed = folder.path() / "crashed.avi";
    record(crashed, 5, true);
    const std::string full = bytesOf(crashed);
    // Shortens the chunk whose fourcc is at `at` to `size` bytes.
    const auto shortened = [&full](std::size_t at, uint32_t size) {
        const uint32_t was = le32At(full, at + 4);
        std::string bytes = full;
        bytes.replace(at + 4, 4, le32Bytes(size));
        bytes.replace(at + 8 + size, 8, "JUNK" + le32Bytes(was - size - 8));
        return bytes;
    };
    const std::size_t avih = full.find("avih");
    const std::size_t strh = full.find("strh");
    const std::size_t odml = full.find("odml") - 8; // its JUNK chunk
    ASSERT_EQ(le32At(full, avih + 4), 56u);
    ASSERT_EQ(le32At(full, strh + 4), 56u);
    ASSERT_EQ(full.compare(odml + 12, 4, "dmlh"), 0);
    std::string dmlhEmpty = full;
    dmlhEmpty.replace(odml + 16, 4, le32Bytes(0));
    struct Case {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        {"avih ends before its frame count", shortened(avih, 16)},
        {"avih ends inside its frame count", shortened(avih, 18)},
        {"strh ends before its length", shortened(strh, 32)},
        {"strh ends before its buffer size", shortened(strh, 36)},
        {"the odml list ends after dmlh's header", shortened(odml, 12)},
        {"dmlh holds no frame count", dmlhEmpty},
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

// A part of empty chunks, each a frame as far as the chunk headers tell, is
// counted as it is read: one frame more than a part may hold and the file
// is refused as it is, before its list of frames fills memory; at the limit
// it is repaired.
TEST(RecordingRepairOfCraftedFiles, APartOfMoreFramesThanAnyRecordingHoldsIsRefused)
{
    TempFolder folder;
    const fs::path crashed = folder.path() / "crashed.avi";
    record(crashed, 1, true);
    const std::string full = bytesOf(crashed);
    const auto chunks = frameChunks(full);
    ASSERT_EQ(chunks.size(), 1u);
    const std::string head = full.substr(0, chunks.front().first);
    std::string empty = "00dc" + le32Bytes(0);
    std::string chunksOfLimit;
    chunksOfLimit.reserve(std::size_t{recording_repair::kMostFramesInAPart} * 8 + 8);
    for (uint32_t i = 0; i < recording_repair::kMostFramesInAPart; ++i)
        chunksOfLimit += empty;

    const std::string tooMany = head + chunksOfLimit + empty;
    writeBytes(crashed, tooMany);
    const recording_repair::Result refused = recording_repair::repairRecording(crashed);
    EXPECT_EQ(refused.outcome, Outcome::Failed);
    EXPECT_FALSE(refused.reason.empty());
    EXPECT_TRUE(bytesOf(crashed) == tooMany) << "the file changed";

    writeBytes(crashed, head + chunksOfLimit);
    const recording_repair::Result repaired = recording_repair::repairRecording(crashed);
    ASSERT_EQ(repaired.outcome, Outcome::Repaired) << repaired.reason;
    EXPECT_EQ(repaired.frames, recording_repair::kMostFramesInAPart);
    EXPECT_EQ(fs::file_size(crashed),
              head.size() + std::size_t{recording_repair::kMostFramesInAPart} * (8 + 16) + 8)
        << "the frames, then their idx1";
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
