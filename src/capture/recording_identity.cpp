/*
 * Stores and finds a text id in the padding chunk an AVI file has before its frames. Writing and
 * reading both load the start of the file and let paddingAt locate the chunk, so they agree on the
 * place; 0 can stand for no place because a real one lies past the 12-byte RIFF header. File
 * access is by explicit offset, which leaves the descriptor's position where it was.
 */
#include "capture/recording_identity.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <vector>

#include <sys/random.h>
#include <unistd.h>

namespace recording_identity {

namespace {

constexpr char kMarker[] = "pelmor-recording-id ";
// The terminating NUL is left out, so marker and id together take 20 + 32 = 52 bytes.
constexpr std::size_t kMarkerBytes = sizeof kMarker - 1;
constexpr std::size_t kIdDigits = 32;
// The muxer's header, its metadata and its padding lie well within this.
constexpr std::size_t kHeaderWindow = 64 * 1024;

uint32_t le32(const unsigned char* p)
{
    // Each byte is widened before its shift, so a high top byte never lands in an int's sign bit;
    // the hex bytes 34 01 00 00 give 0x134.
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

bool isTag(const unsigned char* p, const char* tag)
{
    return std::memcmp(p, tag, 4) == 0;
}

std::vector<unsigned char> readHeader(int fd)
{
    std::vector<unsigned char> bytes(kHeaderWindow);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n =
            ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw std::system_error(errno, std::generic_category(), "cannot read its header");
        // End of file: a short file gives a short vector, and paddingAt checks its bounds against
        // that size.
        if (n == 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    bytes.resize(done);
    return bytes;
}

// Where the data of the top-level JUNK chunk between the header list and
// the frames begins, if it has room for an id; 0 when there is none.
std::size_t paddingAt(const std::vector<unsigned char>& header)
{
    if (header.size() < 12 || !isTag(header.data(), "RIFF") || !isTag(header.data() + 8, "AVI "))
        return 0;
    std::size_t at = 12;
    while (at + 12 <= header.size()) {
        const unsigned char* chunk = header.data() + at;
        const uint64_t size = le32(chunk + 4);
        if (isTag(chunk, "LIST") && isTag(chunk + 8, "movi"))
            return 0; // the frames begin: no padding before them
        // The chunk's stated size is not enough: it may run past the bytes read, and
        // readFromHeader relies on all 52 being in the vector.
        if (isTag(chunk, "JUNK") && size >= kMarkerBytes + kIdDigits &&
            at + 8 + kMarkerBytes + kIdDigits <= header.size())
            return at + 8;
        // An odd-sized chunk is followed by one pad byte: size 53 at offset 12 leads to 12 + 8 +
        // 53 + 1 = 74.
        at += 8 + size + (size & 1);
    }
    return 0;
}

bool isId(const std::string& text)
{
    return text.size() == kIdDigits &&
           text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

} // namespace

std::string newRecordingId()
{
    std::array<unsigned char, kIdDigits / 2> random{};
    std::size_t done = 0;
    while (done < random.size()) {
        const ssize_t n = ::getrandom(random.data() + done, random.size() - done, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw std::system_error(errno, std::generic_category(), "no random id");
        done += static_cast<std::size_t>(n);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string id;
    for (unsigned char byte : random) {
        // High half first, two digits a byte: 0xa7 becomes "a7", so 16 bytes fill the 32 digits.
        id += kHex[byte >> 4];
        id += kHex[byte & 15];
    }
    return id;
}

std::string writeIntoHeader(int fd, const std::string& id)
{
    if (!isId(id))
        return "not a recording id";
    std::size_t at = 0;
    try {
        // A failed read is returned as text like the other failures here, not passed on as an
        // exception.
        at = paddingAt(readHeader(fd));
    } catch (const std::system_error& error) {
        return error.what();
    }
    if (at == 0)
        return "the file's header has no room for its id";
    const std::string text = kMarker + id;
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n =
            ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(at + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::string("cannot write its id: ") + std::strerror(errno);
        done += static_cast<std::size_t>(n);
    }
    return {};
}

std::optional<std::string> readFromHeader(int fd)
{
    const std::vector<unsigned char> header = readHeader(fd);
    const std::size_t at = paddingAt(header);
    if (at == 0 || std::memcmp(header.data() + at, kMarker, kMarkerBytes) != 0)
        return std::nullopt;
    const std::string id(reinterpret_cast<const char*>(header.data() + at + kMarkerBytes),
                         kIdDigits);
    // The marker alone is not enough: unless 32 lower-case hex digits follow it, the file counts
    // as having no id.
    if (!isId(id))
        return std::nullopt;
    return id;
}

} // namespace recording_identity
