#pragma once
// Recordings as a crash leaves them, made quickly for the repair's tests and
// benchmark. The frames are the program's own (AviWriter's packets, read back
// from a small file); a long recording is made by handing them, padded with
// zeros, to the same AVI muxer the program writes with, so the file has the
// layout of a real one of that length (RIFF parts of about 1 GiB, each
// closed with its index) while only a few hundred small frames are encoded.
// MPEG-4 decoders ignore the bytes after a picture. The muxer is stopped
// without its trailer, as a crash stops it.

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace crashed_recording {

struct Packets {
    AVCodecParameters* codec = nullptr;
    AVRational timeBase{1, 30};
    std::vector<std::vector<uint8_t>> data;
    std::vector<bool> key;

    Packets() = default;
    Packets(const Packets&) = delete;
    Packets& operator=(const Packets&) = delete;
    ~Packets() { avcodec_parameters_free(&codec); }
};

// The video packets of an AVI file, in order.
inline void readPackets(const std::filesystem::path& path, Packets& packets)
{
    AVFormatContext* in = nullptr;
    if (avformat_open_input(&in, path.c_str(), nullptr, nullptr) < 0)
        throw std::runtime_error("cannot open " + path.string());
    avformat_find_stream_info(in, nullptr);
    AVStream* stream = in->streams[0];
    packets.codec = avcodec_parameters_alloc();
    avcodec_parameters_copy(packets.codec, stream->codecpar);
    packets.timeBase = stream->time_base;
    AVPacket* packet = av_packet_alloc();
    while (av_read_frame(in, packet) >= 0) {
        packets.data.emplace_back(packet->data, packet->data + packet->size);
        packets.key.push_back((packet->flags & AV_PKT_FLAG_KEY) != 0);
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    avformat_close_input(&in);
}

// Where each frame's chunk header is in a written file.
struct Written {
    std::vector<uint64_t> chunk;
    std::vector<uint32_t> size;
};

// Writes `count` frames, frame i being packet i % packets (each run of
// packets starts with a key frame), each padded with zeros to at least
// `paddedBytes`, then stops as a crash would: everything written is in the
// file, nothing of the muxer's close. With `close`, the muxer closes the file
// as a normal stop does.
inline Written writeCrashed(const std::filesystem::path& path, const Packets& packets,
                            std::size_t count, std::size_t paddedBytes, bool close = false)
{
    AVFormatContext* out = nullptr;
    if (avformat_alloc_output_context2(&out, nullptr, "avi", path.c_str()) < 0)
        throw std::runtime_error("no AVI muxer");
    AVStream* stream = avformat_new_stream(out, nullptr);
    avcodec_parameters_copy(stream->codecpar, packets.codec);
    stream->codecpar->codec_tag = MKTAG('D', 'I', 'V', 'X');
    stream->time_base = packets.timeBase;
    stream->avg_frame_rate = av_inv_q(packets.timeBase);
    if (avio_open(&out->pb, path.c_str(), AVIO_FLAG_WRITE) < 0 ||
        avformat_write_header(out, nullptr) < 0)
        throw std::runtime_error("cannot write " + path.string());
    Written written;
    AVPacket* packet = av_packet_alloc();
    std::vector<uint8_t> buffer;
    for (std::size_t i = 0; i < count; ++i) {
        const std::vector<uint8_t>& data = packets.data[i % packets.data.size()];
        buffer.assign(std::max(data.size(), paddedBytes) + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        std::memcpy(buffer.data(), data.data(), data.size());
        const int size = static_cast<int>(std::max(data.size(), paddedBytes));
        av_new_packet(packet, size);
        std::memcpy(packet->data, buffer.data(), static_cast<std::size_t>(size));
        packet->pts = packet->dts = static_cast<int64_t>(i);
        packet->duration = 1;
        packet->flags = packets.key[i % packets.data.size()] ? AV_PKT_FLAG_KEY : 0;
        packet->stream_index = 0;
        av_packet_rescale_ts(packet, packets.timeBase, stream->time_base);
        if (av_write_frame(out, packet) < 0)
            throw std::runtime_error("cannot write a frame to " + path.string());
        const uint64_t end = static_cast<uint64_t>(avio_tell(out->pb));
        written.chunk.push_back(end - 8 - static_cast<uint64_t>(size + (size & 1)));
        written.size.push_back(static_cast<uint32_t>(size));
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    if (close && av_write_trailer(out) < 0)
        throw std::runtime_error("cannot close " + path.string());
    avio_closep(&out->pb); // flushes what the muxer wrote
    avformat_free_context(out);
    return written;
}

// Saved byte ranges of a file, written back later: a big crashed file is
// made once and repaired several times.
class Snapshot {
  public:
    Snapshot(const std::filesystem::path& path, std::vector<std::pair<uint64_t, uint64_t>> ranges)
        : m_path(path), m_size(std::filesystem::file_size(path))
    {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        for (const auto& [from, to] : ranges) {
            std::vector<uint8_t> bytes(static_cast<std::size_t>(std::min(to, m_size) - from));
            if (::pread(fd, bytes.data(), bytes.size(), static_cast<off_t>(from)) !=
                static_cast<ssize_t>(bytes.size()))
                throw std::runtime_error("cannot read " + path.string());
            m_saved.emplace_back(from, std::move(bytes));
        }
        ::close(fd);
    }

    // The file as it was, provided every byte that changed is in the ranges.
    void restore() const
    {
        const int fd = ::open(m_path.c_str(), O_WRONLY | O_CLOEXEC);
        if (::ftruncate(fd, static_cast<off_t>(m_size)) != 0)
            throw std::runtime_error("cannot restore " + m_path.string());
        for (const auto& [from, bytes] : m_saved)
            if (::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(from)) !=
                static_cast<ssize_t>(bytes.size()))
                throw std::runtime_error("cannot restore " + m_path.string());
        ::close(fd);
    }

  private:
    std::filesystem::path m_path;
    uint64_t m_size;
    std::vector<std::pair<uint64_t, std::vector<uint8_t>>> m_saved;
};

// The start of each RIFF part whose size is written (closed), and of the
// one after them.
inline std::vector<uint64_t> partStarts(const std::filesystem::path& path)
{
    std::vector<uint64_t> starts;
    const uint64_t size = std::filesystem::file_size(path);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    uint64_t at = 0;
    unsigned char header[8];
    while (at + 8 <= size && ::pread(fd, header, 8, static_cast<off_t>(at)) == 8 &&
           std::memcmp(header, "RIFF", 4) == 0) {
        starts.push_back(at);
        uint32_t riff = 0;
        std::memcpy(&riff, header + 4, 4);
        if (riff == 0xFFFFFFFFu)
            break;
        at += 8 + riff + (riff & 1);
    }
    ::close(fd);
    return starts;
}

namespace detail {

inline uint32_t le32(const std::vector<uint8_t>& b, std::size_t at)
{
    return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
           static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

inline void put32(std::vector<uint8_t>& b, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

inline void set32(std::vector<uint8_t>& b, std::size_t at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        b[at + static_cast<std::size_t>(i)] = static_cast<uint8_t>(value >> (8 * i));
}

} // namespace detail

// A small recording of two RIFF parts as a crash in its second part leaves
// it, made from a crashed one-part file (`onePart`, as the writer's last
// sync left it): its first `inFirst` frames stay in the first part, closed
// the way the muxer closes a part when it passes 1 GiB (the part's ix00 at
// the end of its movi list, the idx1, the sizes, the part's entry in the
// header's indx), the others go into an open AVIX part. The muxer makes
// parts of 1 GiB; this layout is the same at a few kilobytes. With
// `superIndexEntries`, the header's indx is made to hold that many entries
// (its chunk shrinks; the bytes freed become a JUNK chunk).
inline std::vector<uint8_t> twoParts(const std::vector<uint8_t>& onePart, std::size_t inFirst,
                                     uint32_t superIndexEntries = 0)
{
    using detail::le32;
    using detail::put32;
    using detail::set32;
    const std::string text(onePart.begin(), onePart.end());
    const std::size_t moviList = text.find("LIST\xff\xff\xff\xffmovi");
    if (moviList == std::string::npos)
        throw std::runtime_error("no open movi list");
    const std::size_t movi = moviList + 8; // the base of the index offsets
    // The indx of the stream list, still JUNK: the first JUNK of the header
    // whose body starts as an index of indexes does.
    std::size_t indx = 0;
    for (std::size_t at = text.find("JUNK"); at != std::string::npos && at < moviList;
         at = text.find("JUNK", at + 4))
        if (onePart[at + 8] == 4 && onePart[at + 9] == 0) {
            indx = at;
            break;
        }
    if (indx == 0)
        throw std::runtime_error("no extended index in the header");
    const uint32_t videoTag = le32(onePart, indx + 8 + 8);
    struct Chunk {
        std::size_t at;
        uint32_t size;
    };
    std::vector<Chunk> frames;
    for (std::size_t at = movi + 4; at + 8 <= onePart.size() && le32(onePart, at) == videoTag &&
                                    at + 8 + le32(onePart, at + 4) <= onePart.size();
         at += 8 + le32(onePart, at + 4) + (le32(onePart, at + 4) & 1))
        frames.push_back({at, le32(onePart, at + 4)});
    if (inFirst == 0 || inFirst >= frames.size())
        throw std::runtime_error("both parts need frames");
    const auto chunkBytes = [&](const Chunk& c) {
        const std::size_t end = c.at + 8 + c.size + (c.size & 1);
        return std::vector<uint8_t>(onePart.begin() + static_cast<long>(c.at),
                                    onePart.begin() + static_cast<long>(end));
    };
    const auto key = [&](const Chunk& c) {
        for (std::size_t i = c.at + 8; i + 4 < c.at + 8 + c.size; ++i)
            if (onePart[i] == 0 && onePart[i + 1] == 0 && onePart[i + 2] == 1 &&
                onePart[i + 3] == 0xB6)
                return (onePart[i + 4] >> 6) == 0;
        return false;
    };

    std::vector<uint8_t> out(onePart.begin(), onePart.begin() + static_cast<long>(movi + 4));
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < inFirst; ++i) {
        at.push_back(out.size());
        const std::vector<uint8_t> chunk = chunkBytes(frames[i]);
        out.insert(out.end(), chunk.begin(), chunk.end());
    }
    const std::size_t ix00 = out.size();
    const auto ix00Bytes = static_cast<uint32_t>(32 + 8 * inFirst);
    put32(out, 0x30307869); // "ix00"
    put32(out, ix00Bytes - 8);
    out.push_back(2); // wLongsPerEntry
    out.push_back(0);
    out.push_back(0);
    out.push_back(1); // an index of chunks
    put32(out, static_cast<uint32_t>(inFirst));
    put32(out, videoTag);
    put32(out, static_cast<uint32_t>(movi));
    put32(out, 0);
    put32(out, 0);
    for (std::size_t i = 0; i < inFirst; ++i) {
        put32(out, static_cast<uint32_t>(at[i] + 8 - movi));
        put32(out, frames[i].size | (key(frames[i]) ? 0 : 0x80000000u));
    }
    const std::size_t moviEnd = out.size();
    set32(out, moviList + 4, static_cast<uint32_t>(moviEnd - movi));
    put32(out, 0x31786469); // "idx1"
    put32(out, static_cast<uint32_t>(16 * inFirst));
    for (std::size_t i = 0; i < inFirst; ++i) {
        put32(out, videoTag);
        put32(out, key(frames[i]) ? 0x10 : 0);
        put32(out, static_cast<uint32_t>(at[i] - movi));
        put32(out, frames[i].size);
    }
    set32(out, 4, static_cast<uint32_t>(out.size() - 8));

    // The part's entry in the header's indx.
    std::memcpy(&out[indx], "indx", 4);
    if (superIndexEntries) {
        const uint32_t size = le32(out, indx + 4);
        const uint32_t kept = 24 + 16 * superIndexEntries;
        if (kept + 8 > size)
            throw std::runtime_error("the indx has no room to give");
        set32(out, indx + 4, kept);
        std::memcpy(&out[indx + 8 + kept], "JUNK", 4);
        set32(out, indx + 8 + kept + 4, size - kept - 8);
    }
    set32(out, indx + 8 + 4, 1); // nEntriesInUse
    set32(out, indx + 8 + 24, static_cast<uint32_t>(ix00));
    set32(out, indx + 8 + 28, 0);
    set32(out, indx + 8 + 32, ix00Bytes);
    set32(out, indx + 8 + 36, static_cast<uint32_t>(inFirst));

    // The open second part.
    for (const char* id : {"RIFF", "\xff\xff\xff\xff", "AVIX", "LIST", "\xff\xff\xff\xff", "movi"})
        out.insert(out.end(), id, id + 4);
    for (std::size_t i = inFirst; i < frames.size(); ++i) {
        const std::vector<uint8_t> chunk = chunkBytes(frames[i]);
        out.insert(out.end(), chunk.begin(), chunk.end());
    }
    return out;
}

} // namespace crashed_recording
