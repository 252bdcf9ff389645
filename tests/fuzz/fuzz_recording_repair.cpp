// The repair of crashed recordings on damaged files: the input is written to
// a file (on tmpfs where there is one) and repaired in place. After each
// repair:
//   - a file the repair calls repaired is one libavformat reads with as many
//     frames as the repair counted (where the repair read them all: see
//     below), and a second repair leaves it as it is;
//   - a file it could not repair is byte for byte the input;
//   - no byte changed but those the repair owns: the torn tail from the cut
//     on, and the header fields the close fills in (found here by reading the
//     input on its own, not by asking the repair).
// A broken rule aborts, which libFuzzer reports with the input.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include "capture/recording_repair.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

void check(bool holds, const char* what)
{
    if (!holds) {
        std::fprintf(stderr, "fuzz_recording_repair: %s\n", what);
        std::abort();
    }
}

uint32_t le32(const Bytes& b, uint64_t at)
{
    return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
           static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

bool isId(const Bytes& b, uint64_t at, const char* id)
{
    return at + 4 <= b.size() && std::equal(id, id + 4, b.begin() + static_cast<long>(at));
}

uint64_t padded(uint64_t size)
{
    return size + (size & 1);
}

// The byte ranges [from, to) of the input that the repair may rewrite.
struct Owned {
    std::vector<std::pair<uint64_t, uint64_t>> ranges;

    void add(uint64_t from, uint64_t to) { ranges.emplace_back(from, to); }
    bool holds(uint64_t at) const
    {
        for (const auto& [from, to] : ranges)
            if (at >= from && at < to)
                return true;
        return false;
    }
};

constexpr uint32_t kOpen = 0xFFFFFFFFu;

void ownStreamList(const Bytes& b, uint64_t from, uint64_t end, Owned& owned)
{
    for (uint64_t at = from; at + 8 <= end;) {
        const uint64_t size = le32(b, at + 4);
        if (at + 8 + size > end)
            return;
        if (isId(b, at, "strh"))
            owned.add(at + 8 + 32, at + 8 + 40); // dwLength, dwSuggestedBufferSize
        else if (isId(b, at, "indx") || isId(b, at, "JUNK"))
            owned.add(at, at + 8 + size); // the extended index, used or not
        at += 8 + padded(size);
    }
}

// What the repair may change, read from the input alone: the AVI layout the
// program's muxer writes (see recording_repair.cpp), walked the plain way.
Owned ownedBytes(const Bytes& b)
{
    Owned owned;
    const uint64_t n = b.size();
    // Each RIFF part's size, and an AVIX part's movi list size.
    for (uint64_t at = 0; at + 8 <= n && isId(b, at, "RIFF");) {
        owned.add(at + 4, at + 8);
        if (at > 0)
            owned.add(at + 16, at + 20);
        const uint32_t size = le32(b, at + 4);
        if (size == kOpen)
            break;
        at += 8 + padded(size);
    }
    // Where a crash tore the first part's close, its sizes cannot be
    // followed to the next part: the repair finds that part where its ix00
    // and idx1 end, closes the first part (its sizes, an idx1 rebuilt in
    // place) and goes on. So every later part's header, found by its
    // fourccs, and every idx1 chunk are the repair's too.
    for (uint64_t at = 12; at + 20 <= n; at += 2) {
        if (isId(b, at, "RIFF") && isId(b, at + 8, "AVIX")) {
            owned.add(at + 4, at + 8);
            owned.add(at + 16, at + 20);
        } else if (isId(b, at, "idx1")) {
            owned.add(at + 4,
                      std::min<uint64_t>(n, at + 8 + static_cast<uint64_t>(le32(b, at + 4))));
        }
    }
    if (n < 24 || !isId(b, 12, "LIST") || !isId(b, 20, "hdrl"))
        return owned;
    const uint64_t hdrlEnd = 20 + static_cast<uint64_t>(le32(b, 16));
    if (hdrlEnd <= n) {
        for (uint64_t at = 24; at + 12 <= hdrlEnd;) {
            const uint64_t size = le32(b, at + 4);
            if (at + 8 + size > hdrlEnd)
                break;
            if (isId(b, at, "avih")) {
                owned.add(at + 8 + 16, at + 8 + 20); // dwTotalFrames
            } else if (isId(b, at, "LIST") && isId(b, at + 8, "strl")) {
                ownStreamList(b, at + 12, at + 8 + size, owned);
            } else if ((isId(b, at, "JUNK") || isId(b, at, "LIST")) && isId(b, at + 8, "odml")) {
                owned.add(at, at + 4);             // JUNK becomes LIST
                owned.add(at + 20, at + 8 + size); // the dmlh body
            }
            at += 8 + padded(size);
        }
    }
    // The first movi list's size, and the first part's idx1 after the list,
    // up to the part's end: rebuilt in place when the crash tore it.
    for (uint64_t at = padded(hdrlEnd); at + 12 <= n;) {
        if (isId(b, at, "LIST") && isId(b, at + 8, "movi")) {
            owned.add(at + 4, at + 8);
            const uint64_t moviEnd = at + 8 + static_cast<uint64_t>(le32(b, at + 4));
            const uint64_t riffEnd = 8 + static_cast<uint64_t>(le32(b, 4));
            if (le32(b, at + 4) != kOpen && le32(b, 4) != kOpen)
                owned.add(padded(moviEnd), std::min(riffEnd, n));
            break;
        }
        const uint64_t size = le32(b, at + 4);
        if (size == kOpen)
            break;
        at += 8 + padded(size);
    }
    return owned;
}

// Whether the chunks of [from, end) nest exactly, lists within lists, each
// of an even size as the writer makes them.
bool nests(const Bytes& b, uint64_t from, uint64_t end)
{
    uint64_t at = from;
    while (at < end) {
        if (at + 8 > end)
            return false;
        const uint64_t size = le32(b, at + 4);
        if (size % 2 != 0 || at + 8 + size > end)
            return false;
        if (isId(b, at, "LIST") && (size < 4 || !nests(b, at + 12, at + 8 + size)))
            return false;
        at += 8 + size;
    }
    return at == end;
}

// Whether the header, everything before the first movi list, is laid out as
// the writer lays it out: every chunk nests exactly in its list. A reader
// that walks a header differently from the repair (one that does not pad an
// odd chunk, or reads a list's children past its end) is then sure to see
// the same chunks.
bool plainHeader(const Bytes& b)
{
    if (b.size() < 12 || !isId(b, 0, "RIFF") || !isId(b, 8, "AVI "))
        return false;
    for (uint64_t at = 12; at + 12 <= b.size();) {
        if (isId(b, at, "LIST") && isId(b, at + 8, "movi"))
            return true;
        const uint64_t size = le32(b, at + 4);
        if (size % 2 != 0 || at + 8 + size > b.size())
            return false;
        if (isId(b, at, "LIST") && (size < 4 || !nests(b, at + 12, at + 8 + size)))
            return false;
        at += 8 + size;
    }
    return false;
}

// The empty chunks among the frames of the first movi list before `end`,
// read from the input alone: chunks of the first chunk's id, one after the
// other.
long long emptyChunks(const Bytes& b, uint64_t end)
{
    uint64_t at = 12;
    while (at + 12 <= b.size() && !(isId(b, at, "LIST") && isId(b, at + 8, "movi"))) {
        const uint64_t size = le32(b, at + 4);
        if (size == kOpen)
            return 0;
        at += 8 + padded(size);
    }
    at += 12;
    if (at + 8 > b.size())
        return 0;
    const uint32_t id = le32(b, at);
    long long empty = 0;
    for (; at + 8 <= end && le32(b, at) == id; at += 8 + padded(le32(b, at + 4)))
        empty += le32(b, at + 4) == 0 ? 1 : 0;
    return empty;
}

Bytes readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const fs::path& path, const uint8_t* data, std::size_t size)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    check(out.good(), "cannot write the input file");
}

// The video frames libavformat reads from the file; -1 when it cannot open it.
// The frames as the file holds them: no parser joins or splits a damaged
// picture's bytes.
long long framesRead(const fs::path& path)
{
    AVFormatContext* context = avformat_alloc_context();
    context->flags |= AVFMT_FLAG_NOPARSE | AVFMT_FLAG_NOFILLIN;
    if (avformat_open_input(&context, path.c_str(), av_find_input_format("avi"), nullptr) < 0)
        return -1;
    long long frames = 0;
    AVPacket* packet = av_packet_alloc();
    while (av_read_frame(context, packet) >= 0) {
        if (context->streams[packet->stream_index]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO)
            ++frames;
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    avformat_close_input(&context);
    return frames;
}

fs::path scratchPath()
{
    const fs::path folder =
        fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    return folder / ("pelmor-fuzz-repair-" + std::to_string(::getpid()) + ".avi");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    av_log_set_level(AV_LOG_QUIET);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const fs::path path = scratchPath();
    writeFile(path, data, size);
    const Bytes input(data, data + size);

    const recording_repair::Result result = recording_repair::repairRecording(path);
    const Bytes output = readFile(path);
    if (result.outcome != recording_repair::Outcome::Repaired) {
        check(result.outcome == recording_repair::Outcome::Failed, "an outcome other than failed");
        check(output == input, "a file that was not repaired was changed");
        fs::remove(path);
        return 0;
    }

    check(result.cutBytes >= 0 && static_cast<uint64_t>(result.cutBytes) <= size,
          "the cut lies outside the file");
    const uint64_t cutAt = size - static_cast<uint64_t>(result.cutBytes);
    check(output.size() >= cutAt, "the repair took more than the torn tail");
    const Owned owned = ownedBytes(input);
    for (uint64_t at = 0; at < cutAt; ++at)
        if (output[at] != input[at] && !owned.holds(at)) {
            std::fprintf(stderr, "byte %llu changed\n", static_cast<unsigned long long>(at));
            check(false, "a byte the repair does not own changed");
        }

    // A repaired file is complete: repairing it again changes nothing.
    const recording_repair::Result again = recording_repair::repairRecording(path);
    check(again.outcome == recording_repair::Outcome::Repaired, "a repaired file fails a repair");
    check(again.frames == result.frames && again.cutBytes == 0,
          "a second repair counts other frames or cuts");
    check(readFile(path) == output, "a second repair changed the file");

    // The count is checked where the repair read every frame, and where
    // the header is one a reader walks the same way. A part the writer
    // closed is taken on its own index: by design the repair reads none of
    // its frames (its time follows the open part), so damage inside it is no
    // fault of the repair; so is damage to the layout of the header, which a
    // crash does not touch (the repair only finds its fields in it).
    if (le32(input, 4) != kOpen || !plainHeader(input)) {
        fs::remove(path);
        return 0;
    }
    // An empty chunk keeps the place of a frame the writer dropped: the
    // repair counts it, a reader gives no packet for it.
    const long long frames = framesRead(path) + emptyChunks(input, cutAt);
    if (frames != result.frames)
        std::fprintf(stderr, "repair counted %lld frames, libavformat read %lld\n", result.frames,
                     frames);
    check(frames == result.frames, "libavformat reads another number of frames");

    fs::remove(path);
    return 0;
}
