#include "capture/recording_repair.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/recording_journal.h"

namespace fs = std::filesystem;

namespace recording_repair {

namespace {

// The layout the AVI muxer (libavformat) gives the program's recordings:
//   RIFF 'AVI ' { LIST 'hdrl' { avih, LIST 'strl' { strh, strf, indx (JUNK
//   until the first part closes) }, JUNK 'odml' (LIST 'odml' with dmlh once
//   the file has two parts) }, LIST INFO, JUNK, LIST 'movi' { 00dc ... [ix00] },
//   idx1 }
//   RIFF 'AVIX' { LIST 'movi' { 00dc ... ix00 } } ...
// A list or part still open carries the size 0xFFFFFFFF. The muxer closes a
// part when it passes 1 GiB: its ix00 at the end of its movi, the idx1 after
// the first part's movi, the sizes, and the part's entry in the header's
// indx. At the end of the recording it does the same for the last part (a
// one-part file gets only the idx1), then writes the frame counts.

constexpr uint32_t kOpen = 0xFFFFFFFFu;
constexpr uint32_t kKeyFrame = 0x10;      // idx1: AVIIF_KEYFRAME
constexpr uint32_t kNotKey = 0x80000000u; // ix00: the size's top bit
constexpr int kHeadBytes = 128;           // read of a frame's start, for its picture type
constexpr uint32_t kMaxFrameBytes = 1u << 30;
// After a frame smaller than this the next headers are read 1 MiB at a time.
constexpr uint32_t kSmallFrameBytes = 64 * 1024;
constexpr std::size_t kReadWindowBytes = 1 << 20;
constexpr int kSuperIndexEntryBytes = 16;

uint32_t fourcc(const char* text)
{
    return static_cast<uint32_t>(static_cast<unsigned char>(text[0])) |
           static_cast<uint32_t>(static_cast<unsigned char>(text[1])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(text[2])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(text[3])) << 24;
}

uint32_t le32(const unsigned char* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

uint64_t le64(const unsigned char* p)
{
    return le32(p) | static_cast<uint64_t>(le32(p + 4)) << 32;
}

void put32(std::vector<unsigned char>& out, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

void put16(std::vector<unsigned char>& out, uint16_t value)
{
    out.push_back(static_cast<unsigned char>(value));
    out.push_back(static_cast<unsigned char>(value >> 8));
}

void put64(std::vector<unsigned char>& out, uint64_t value)
{
    put32(out, static_cast<uint32_t>(value));
    put32(out, static_cast<uint32_t>(value >> 32));
}

uint64_t padded(uint64_t size)
{
    return size + (size & 1);
}

// Thrown while the file is read (nothing written yet): it cannot be
// repaired, and stays as it is.
struct Unrepairable {
    std::string reason;
};

// An error of the disk while reading (the stick pulled out during the
// repair): nothing written, and a later start may do better.
struct ReadFailed {
    std::string reason;
};

// Thrown once writing has begun: the file is partly repaired.
struct WriteFailed {
    std::string reason;
};

// Stopped by the observer, as a crash would stop it.
struct Stopped {};

struct Frame {
    uint64_t position; // of the chunk header
    uint32_t size;
    bool key;
};

// One RIFF part of the file.
struct RiffPart {
    uint64_t start = 0; // of "RIFF"
    uint64_t movi = 0;  // of the fourcc 'movi': the base of the index offsets
    uint32_t frames = 0;
    uint32_t largest = 0;
    uint64_t indexPosition = 0; // its ix00 chunk
    uint32_t indexBytes = 0;    // the ix00 chunk, header included
};

// Where the header keeps what the close fills in.
struct Header {
    uint64_t moviOfFirst = 0;
    uint64_t avihFrames = 0; // avih dwTotalFrames
    uint64_t strhLength = 0; // strh dwLength; dwSuggestedBufferSize follows
    uint64_t superIndex = 0; // the fourcc of the indx (JUNK until used)
    uint32_t superIndexCapacity = 0;
    uint64_t odml = 0;     // the fourcc of the odml list (JUNK until used)
    uint32_t videoTag = 0; // '00dc'
};

class File {
  public:
    File(int fd, uint64_t size) : m_fd(fd), m_size(size) {}
    uint64_t size() const { return m_size; }

    // Reads up to `count` bytes at `at`; fewer at the end of the file.
    std::size_t read(uint64_t at, unsigned char* into, std::size_t count) const
    {
        std::size_t done = 0;
        while (done < count && at + done < m_size) {
            const ssize_t n =
                ::pread(m_fd, into + done, count - done, static_cast<off_t>(at + done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                throw ReadFailed{std::string("cannot read it: ") + std::strerror(errno)};
            if (n == 0)
                break;
            done += static_cast<std::size_t>(n);
        }
        return done;
    }

    // Reads through a buffer of `window` bytes: where chunks lie close
    // together (small frames), one read serves many headers instead of one
    // disk access each.
    std::size_t readNear(uint64_t at, unsigned char* into, std::size_t count, std::size_t window)
    {
        if (at < m_bufferAt || at + count > m_bufferAt + m_buffer.size()) {
            m_buffer.resize(std::max(count, window));
            m_buffer.resize(read(at, m_buffer.data(), m_buffer.size()));
            m_bufferAt = at;
        }
        // Here m_bufferAt <= at: the buffer holds `at` onwards, up to its end.
        const uint64_t held = m_bufferAt + m_buffer.size() - at;
        const auto got = static_cast<std::size_t>(std::min<uint64_t>(count, held));
        std::memcpy(into, m_buffer.data() + (at - m_bufferAt), got);
        return got;
    }

    bool readWhole(uint64_t at, unsigned char* into, std::size_t count) const
    {
        return at + count <= m_size && read(at, into, count) == count;
    }

    void write(uint64_t at, const std::vector<unsigned char>& bytes) const
    {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::pwrite(m_fd, bytes.data() + done, bytes.size() - done,
                                       static_cast<off_t>(at + done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                throw WriteFailed{std::string("cannot write it: ") + std::strerror(errno)};
            done += static_cast<std::size_t>(n);
        }
    }

    void cut(uint64_t size)
    {
        if (::ftruncate(m_fd, static_cast<off_t>(size)) != 0)
            throw WriteFailed{std::string("cannot cut its torn end: ") + std::strerror(errno)};
        m_size = size;
    }

    void sync() const
    {
        if (::fdatasync(m_fd) != 0)
            throw WriteFailed{std::string("cannot sync it: ") + std::strerror(errno)};
    }

  private:
    int m_fd;
    uint64_t m_size;
    std::vector<unsigned char> m_buffer;
    uint64_t m_bufferAt = 0;
};

// MPEG-4 says in the picture header whether a frame is a key frame: the two
// bits after the start code 00 00 01 B6 are 0 for an intra picture. A key
// frame's stream headers come before it, well within kHeadBytes.
bool isIntraPicture(const unsigned char* data, std::size_t size)
{
    for (std::size_t i = 0; i + 4 < size; ++i) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && data[i + 3] == 0xB6)
            return (data[i + 4] >> 6) == 0;
    }
    return false;
}

class Repair {
  public:
    Repair(File& file, const Observer& observer) : m_file(file), m_observer(observer) {}

    // The frames in the repaired file.
    long long run()
    {
        readHeader();
        readParts();
        // The header's extended index must have an entry for every part,
        // else the close cannot be finished: known before the first change.
        const std::size_t parts = m_parts.size() + (m_open ? 1 : 0);
        if (parts > 1 && parts > m_header.superIndexCapacity)
            throw Unrepairable{"more parts than its header can index"};
        // Nothing has been written so far: from here on the file changes.
        closeLastPart();
        writeHeader();
        m_file.sync();
        progress(1.0);
        long long frames = 0;
        for (const RiffPart& part : m_parts)
            frames += part.frames;
        return frames;
    }

    long long cutBytes() const { return m_cutBytes; }

  private:
    void progress(double done) const
    {
        if (m_observer.progress)
            m_observer.progress(done);
    }

    // Each change to the file is announced first; a test may stop there.
    void change()
    {
        if (m_observer.mayChange && !m_observer.mayChange(m_changes))
            throw Stopped{};
        ++m_changes;
    }

    struct ChunkHeader {
        uint32_t id = 0;
        uint32_t size = 0;
        uint32_t type = 0; // a list's or RIFF's type; 0 when unread
    };

    std::optional<ChunkHeader> chunkAt(uint64_t at, bool withType) const
    {
        unsigned char bytes[12];
        const std::size_t want = withType ? 12 : 8;
        if (!m_file.readWhole(at, bytes, want))
            return std::nullopt;
        ChunkHeader header{le32(bytes), le32(bytes + 4), withType ? le32(bytes + 8) : 0};
        return header;
    }

    // The first part's header: the stream's place for its counts and its
    // extended index, and where the frames begin.
    void readHeader()
    {
        const auto riff = chunkAt(0, true);
        if (!riff || riff->id != fourcc("RIFF") || riff->type != fourcc("AVI "))
            throw Unrepairable{"not an AVI file"};
        const auto hdrl = chunkAt(12, true);
        if (!hdrl || hdrl->id != fourcc("LIST") || hdrl->type != fourcc("hdrl") ||
            hdrl->size == kOpen || 20 + static_cast<uint64_t>(hdrl->size) > m_file.size())
            throw Unrepairable{"its header is incomplete"};
        const uint64_t hdrlEnd = 20 + static_cast<uint64_t>(hdrl->size);
        int streams = 0;
        for (uint64_t at = 24; at + 8 <= hdrlEnd;) {
            const auto chunk = chunkAt(at, true);
            if (!chunk || at + 8 + chunk->size > hdrlEnd)
                throw Unrepairable{"its header is damaged"};
            if (chunk->id == fourcc("avih")) {
                m_header.avihFrames = at + 8 + 16;
            } else if (chunk->id == fourcc("LIST") && chunk->type == fourcc("strl")) {
                ++streams;
                readStreamList(at + 12, at + 8 + chunk->size);
            } else if ((chunk->id == fourcc("JUNK") || chunk->id == fourcc("LIST")) &&
                       chunk->type == fourcc("odml")) {
                m_header.odml = at;
            }
            at += 8 + padded(chunk->size);
        }
        if (streams != 1 || !m_header.strhLength || !m_header.avihFrames)
            throw Unrepairable{"not a recording of one video stream"};
        if (!m_header.superIndex || !m_header.odml)
            throw Unrepairable{"its header has no room for the extended index"};
        // After the header: an INFO list and padding, then the frames.
        for (uint64_t at = hdrlEnd + (hdrlEnd & 1);;) {
            const auto chunk = chunkAt(at, true);
            if (!chunk)
                throw Unrepairable{"no frame in the file"};
            if (chunk->id == fourcc("LIST") && chunk->type == fourcc("movi")) {
                m_header.moviOfFirst = at + 8;
                return;
            }
            if (chunk->size == kOpen || at + 8 + chunk->size > m_file.size())
                throw Unrepairable{"no frame in the file"};
            at += 8 + padded(chunk->size);
        }
    }

    void readStreamList(uint64_t from, uint64_t end)
    {
        for (uint64_t at = from; at + 8 <= end;) {
            const auto chunk = chunkAt(at, true);
            if (!chunk || at + 8 + chunk->size > end)
                throw Unrepairable{"its stream header is damaged"};
            if (chunk->id == fourcc("strh")) {
                if (chunk->type != fourcc("vids") || chunk->size < 40)
                    throw Unrepairable{"not a video recording"};
                m_header.strhLength = at + 8 + 32;
            } else if ((chunk->id == fourcc("JUNK") || chunk->id == fourcc("indx")) &&
                       chunk->size >= 24) {
                unsigned char head[24];
                if (!m_file.readWhole(at + 8, head, sizeof head))
                    throw Unrepairable{"its stream header is damaged"};
                // wLongsPerEntry 4, an index of indexes
                if (head[0] == 4 && head[1] == 0 && head[3] == 0) {
                    m_header.superIndex = at;
                    m_header.superIndexCapacity = (chunk->size - 24) / kSuperIndexEntryBytes;
                    m_header.videoTag = le32(head + 8);
                }
            }
            at += 8 + padded(chunk->size);
        }
    }

    // Walks the RIFF parts: those the muxer closed are checked against their
    // own index; the last, open one is read chunk by chunk.
    void readParts()
    {
        uint64_t start = 0;
        uint64_t movi = m_header.moviOfFirst;
        for (;;) {
            RiffPart part;
            part.start = start;
            part.movi = movi;
            if (readClosedPart(part, m_parts.empty())) {
                m_parts.push_back(part);
                const auto riff = chunkAt(start, false);
                start = start + 8 + padded(riff->size);
                if (start >= m_file.size()) {
                    m_cutAt = m_file.size();
                    return;
                }
                // The next part's own header; torn, it goes with the tail.
                const auto next = chunkAt(start, true);
                const auto list = chunkAt(start + 12, true);
                if (!next || !list || next->id != fourcc("RIFF") || next->type != fourcc("AVIX") ||
                    list->id != fourcc("LIST") || list->type != fourcc("movi")) {
                    m_cutAt = start;
                    return;
                }
                movi = start + 20;
                continue;
            }
            readOpenPart(part);
            return;
        }
    }

    // A part the muxer closed: its sizes fit the file and its index is
    // whole. Fills in its frames and its index's place.
    bool readClosedPart(RiffPart& part, bool first)
    {
        const auto riff = chunkAt(part.start, false);
        const auto movi = chunkAt(part.movi - 8, false);
        if (!riff || !movi || riff->size == kOpen || movi->size == kOpen)
            return false;
        const uint64_t riffEnd = part.start + 8 + static_cast<uint64_t>(riff->size);
        const uint64_t moviEnd = part.movi + static_cast<uint64_t>(movi->size);
        if (riffEnd > m_file.size() || moviEnd > riffEnd)
            return false;
        // A closed part's ix00 ends its movi list: the header's indx says
        // where it starts.
        const std::size_t number = m_parts.size();
        if (readPartIndex(part, number, moviEnd))
            return !first || hasLegacyIndex(part, moviEnd, riffEnd, true);
        // No ix00: only the one part of a one-part file, with its idx1.
        if (!first)
            return false;
        return hasLegacyIndex(part, moviEnd, riffEnd, false);
    }

    // Reads the ix00 that the header's indx names for part `number`, if it
    // is whole and belongs to this part's movi list.
    bool readPartIndex(RiffPart& part, std::size_t number, uint64_t moviEnd)
    {
        unsigned char head[8];
        if (!m_file.readWhole(m_header.superIndex, head, 8) || le32(head) != fourcc("indx") ||
            number >= m_header.superIndexCapacity)
            return false;
        unsigned char entry[kSuperIndexEntryBytes];
        if (!m_file.readWhole(m_header.superIndex + 8 + 24 + number * kSuperIndexEntryBytes, entry,
                              sizeof entry))
            return false;
        const uint64_t at = le64(entry);
        const uint32_t bytes = le32(entry + 8);
        if (at < part.movi || bytes < 32 || at + bytes != moviEnd)
            return false;
        unsigned char ix[32];
        if (!m_file.readWhole(at, ix, sizeof ix) || le32(ix) != fourcc("ix00") ||
            le32(ix + 4) != bytes - 8 || ix[8] != 2 || ix[10] != 0 || ix[11] != 1 ||
            le32(ix + 16) != m_header.videoTag || le64(ix + 20) != part.movi)
            return false;
        const uint32_t count = le32(ix + 12);
        if (static_cast<uint64_t>(count) * 8 + 24 != bytes - 8)
            return false;
        std::vector<unsigned char> entries(static_cast<std::size_t>(count) * 8);
        if (!entries.empty() && !m_file.readWhole(at + 32, entries.data(), entries.size()))
            return false;
        uint64_t previous = 0;
        for (uint32_t i = 0; i < count; ++i) {
            const uint64_t offset = le32(&entries[i * 8]);
            const uint32_t size = le32(&entries[i * 8 + 4]) & ~kNotKey;
            // Each frame after the previous one and before the index.
            if (offset < previous || part.movi + offset + size > at)
                return false;
            previous = offset + size;
            part.largest = std::max(part.largest, size);
        }
        part.frames = count;
        part.indexPosition = at;
        part.indexBytes = bytes;
        return true;
    }

    // The idx1 after the first part's movi: whole, and ending the part.
    // With `counted`, the part's frames are known from its ix00 already and
    // must match.
    bool hasLegacyIndex(RiffPart& part, uint64_t moviEnd, uint64_t riffEnd, bool counted)
    {
        const uint64_t at = padded(moviEnd);
        const auto idx1 = chunkAt(at, false);
        if (!idx1 || idx1->id != fourcc("idx1") || idx1->size % 16 != 0 ||
            at + 8 + idx1->size != riffEnd)
            return false;
        const uint32_t count = idx1->size / 16;
        if (counted)
            return count == part.frames;
        if (count == 0)
            return false;
        std::vector<unsigned char> entries(idx1->size);
        if (!m_file.readWhole(at + 8, entries.data(), entries.size()))
            return false;
        uint64_t previous = 0;
        for (uint32_t i = 0; i < count; ++i) {
            const unsigned char* entry = &entries[i * 16];
            const uint64_t offset = le32(entry + 8);
            const uint32_t size = le32(entry + 12);
            if (le32(entry) != m_header.videoTag || offset < previous ||
                part.movi + offset + 8 + size > moviEnd)
                return false;
            previous = offset + 8 + size;
            part.largest = std::max(part.largest, size);
        }
        part.frames = count;
        return true;
    }

    // The open part: every whole frame chunk from the start of its movi
    // list, up to a chunk that runs past the end of the file, garbage where
    // a chunk header should be, or an index of an earlier, cut-short repair.
    void readOpenPart(RiffPart& part)
    {
        const uint64_t from = part.movi + 4;
        const uint64_t span = m_file.size() > from ? m_file.size() - from : 1;
        uint64_t at = from;
        unsigned char bytes[8 + kHeadBytes];
        std::size_t window = 0;
        for (;;) {
            const std::size_t got = m_file.readNear(at, bytes, sizeof bytes, window);
            if (got < 8)
                break;
            const uint32_t id = le32(bytes);
            const uint32_t size = le32(bytes + 4);
            if (id != m_header.videoTag || size > kMaxFrameBytes ||
                at + 8 + padded(size) > m_file.size())
                break;
            const std::size_t head = std::min<std::size_t>(got - 8, size);
            m_frames.push_back({at, size, size > 0 && isIntraPicture(bytes + 8, head)});
            part.largest = std::max(part.largest, size);
            at += 8 + padded(size);
            window = size < kSmallFrameBytes ? kReadWindowBytes : 0;
            if (m_frames.size() % 256 == 0)
                progress(0.9 * static_cast<double>(at - from) / static_cast<double>(span));
        }
        if (m_frames.empty() && m_parts.empty())
            throw Unrepairable{"no frame in the file"};
        if (m_frames.size() >= kNotKey / 8)
            throw Unrepairable{"too many frames in one part"};
        part.frames = static_cast<uint32_t>(m_frames.size());
        m_cutAt = m_frames.empty() ? part.start : at;
        if (!m_frames.empty())
            m_open = part;
    }

    // Cuts the torn tail and writes the open part's index and sizes.
    void closeLastPart()
    {
        m_cutBytes = static_cast<long long>(m_file.size() - m_cutAt);
        change();
        if (m_cutAt != m_file.size())
            m_file.cut(m_cutAt);
        if (!m_open)
            return;
        RiffPart& part = *m_open;
        const bool only = m_parts.empty();
        std::vector<unsigned char> index;
        if (only) {
            // A one-part file: the legacy index after the movi list.
            put32(index, fourcc("idx1"));
            put32(index, static_cast<uint32_t>(m_frames.size() * 16));
            for (const Frame& frame : m_frames) {
                put32(index, m_header.videoTag);
                put32(index, frame.key ? kKeyFrame : 0);
                put32(index, static_cast<uint32_t>(frame.position - part.movi));
                put32(index, frame.size);
            }
        } else {
            part.indexPosition = m_cutAt;
            part.indexBytes = static_cast<uint32_t>(32 + m_frames.size() * 8);
            put32(index, fourcc("ix00"));
            put32(index, part.indexBytes - 8);
            put16(index, 2); // wLongsPerEntry
            index.push_back(0);
            index.push_back(1); // an index of chunks
            put32(index, static_cast<uint32_t>(m_frames.size()));
            put32(index, m_header.videoTag);
            put64(index, part.movi);
            put32(index, 0);
            for (const Frame& frame : m_frames) {
                put32(index, static_cast<uint32_t>(frame.position + 8 - part.movi));
                put32(index, frame.size | (frame.key ? 0 : kNotKey));
            }
        }
        change();
        m_file.write(m_cutAt, index);
        // The index is on the disk before the sizes say the part is closed:
        // after a power cut the part is either open (and read again) or whole.
        m_file.sync();
        const uint64_t end = m_cutAt + index.size();
        const uint64_t moviEnd = only ? m_cutAt : end;
        std::vector<unsigned char> size;
        put32(size, static_cast<uint32_t>(moviEnd - part.movi));
        change();
        m_file.write(part.movi - 4, size);
        size.clear();
        put32(size, static_cast<uint32_t>(end - part.start - 8));
        change();
        m_file.write(part.start + 4, size);
        m_parts.push_back(part);
        progress(0.95);
    }

    // The frame counts and, for a file of several parts, the extended index
    // and the OpenDML header, as the muxer leaves them at the end.
    void writeHeader()
    {
        long long total = 0;
        uint32_t largest = 0;
        for (const RiffPart& part : m_parts) {
            total += part.frames;
            largest = std::max(largest, part.largest);
        }
        const auto frames = static_cast<uint32_t>(total);
        std::vector<unsigned char> bytes;
        if (m_parts.size() > 1) {
            if (m_parts.size() > m_header.superIndexCapacity)
                throw WriteFailed{"more parts than its header can index"};
            put32(bytes, fourcc("indx"));
            put32(bytes, 24 + m_header.superIndexCapacity * kSuperIndexEntryBytes);
            put16(bytes, 4);
            bytes.push_back(0);
            bytes.push_back(0);
            put32(bytes, static_cast<uint32_t>(m_parts.size()));
            put32(bytes, m_header.videoTag);
            put32(bytes, 0);
            put32(bytes, 0);
            put32(bytes, 0);
            for (const RiffPart& part : m_parts) {
                put64(bytes, part.indexPosition);
                put32(bytes, part.indexBytes);
                put32(bytes, part.frames);
            }
            change();
            m_file.write(m_header.superIndex, bytes);
            bytes.clear();
            put32(bytes, fourcc("LIST"));
            change();
            m_file.write(m_header.odml, bytes);
            bytes.clear();
            put32(bytes, frames);
            change();
            m_file.write(m_header.odml + 8 + 12, bytes); // dmlh dwTotalFrames
        }
        // avih counts the frames when the first part was closed: all of a
        // one-part file; in a longer one, the muxer counts the frame whose
        // write opened the second part too.
        bytes.clear();
        put32(bytes, m_parts.size() > 1 ? m_parts.front().frames + 1 : frames);
        change();
        m_file.write(m_header.avihFrames, bytes);
        bytes.clear();
        put32(bytes, frames);  // dwLength
        put32(bytes, largest); // dwSuggestedBufferSize: the largest frame
        change();
        m_file.write(m_header.strhLength, bytes);
    }

    File& m_file;
    const Observer& m_observer;
    Header m_header;
    std::vector<RiffPart> m_parts; // closed
    std::optional<RiffPart> m_open;
    std::vector<Frame> m_frames; // of the open part
    uint64_t m_cutAt = 0;
    long long m_cutBytes = 0;
    int m_changes = 0;
};

struct Descriptor {
    int fd = -1;
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

} // namespace

Result repairRecording(const fs::path& path, const Observer& observer)
{
    Result result;
    result.path = path;
    std::error_code error;
    const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    if (!fs::is_directory(folder, error)) {
        result.outcome = Outcome::Unreachable;
        result.reason = "its folder is not there";
        return result;
    }
    if (!fs::is_regular_file(path, error)) {
        result.outcome = Outcome::Missing;
        return result;
    }
    Descriptor file;
    file.fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    struct stat info {};
    if (file.fd < 0 || ::fstat(file.fd, &info) != 0) {
        result.reason = std::string("cannot open it: ") + std::strerror(errno);
        return result;
    }
    File avi(file.fd, static_cast<uint64_t>(info.st_size));
    Repair repair(avi, observer);
    try {
        result.frames = repair.run();
        result.cutBytes = repair.cutBytes();
        result.outcome = Outcome::Repaired;
    } catch (const Unrepairable& failure) {
        result.reason = failure.reason;
    } catch (const ReadFailed& failure) {
        result.reason = failure.reason;
        result.tryAgain = true;
    } catch (const WriteFailed& failure) {
        result.reason = failure.reason;
        result.cutBytes = repair.cutBytes();
        result.tryAgain = true;
    } catch (const Stopped&) {
        result.outcome = Outcome::Interrupted;
        result.reason = "stopped before it was done";
    }
    return result;
}

std::vector<Result> repairJournalled(RecordingJournal& journal, const Observer& observer,
                                     const std::function<void(const fs::path&)>& starting)
{
    constexpr int kMostAttempts = 3;
    std::vector<Result> results;
    for (const RecordingJournal::Entry& entry : journal.entriesWithAttempts()) {
        if (starting)
            starting(entry.recording);
        Result result;
        std::error_code error;
        const fs::path folder =
            entry.recording.parent_path().empty() ? fs::path(".") : entry.recording.parent_path();
        if (!fs::is_directory(folder, error)) {
            // Not counted as a repair begun: the stick may stay out for
            // many starts.
            result.path = entry.recording;
            result.outcome = Outcome::Unreachable;
            result.reason = "its folder is not there";
        } else if (entry.attempts >= kMostAttempts) {
            result.path = entry.recording;
            result.reason = "its repair was cut short " + std::to_string(entry.attempts) + " times";
        } else {
            // Marked before the first change, so a repair cut short by a
            // crash is done again at the next start.
            journal.markAttempt(entry.recording);
            result = repairRecording(entry.recording, observer);
        }
        // A repair that failed on an error of the disk (the stick pulled
        // out during it, a write error) may succeed at a later start; the
        // count of repairs begun ends the tries.
        const bool later = result.outcome == Outcome::Unreachable ||
                           result.outcome == Outcome::Interrupted || result.tryAgain;
        if (!later)
            journal.remove(entry.recording);
        results.push_back(result);
    }
    return results;
}

std::string reportLine(const Result& result)
{
    switch (result.outcome) {
    case Outcome::Repaired:
        return "Recovered recording: " + result.path.string();
    case Outcome::Failed:
        return "Recording could not be repaired: " + result.path.string();
    case Outcome::Missing:
    case Outcome::Unreachable:
    case Outcome::Interrupted:
        break;
    }
    return {};
}

} // namespace recording_repair
