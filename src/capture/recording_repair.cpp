#include "capture/recording_repair.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
}

#include "base/recording_journal.h"
#include "capture/avi_writer.h"

namespace fs = std::filesystem;

namespace recording_repair {

namespace {

std::string avError(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// Without its index an AVI has no key-frame flags, and a demuxer calls every
// packet a key frame. MPEG-4 says it in the picture header: the two bits
// after the start code 00 00 01 B6 are 0 for an intra picture.
bool isIntraPicture(const AVPacket& packet)
{
    const uint8_t* data = packet.data;
    for (int i = 0; i + 4 < packet.size; ++i) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && data[i + 3] == 0xB6)
            return (data[i + 4] >> 6) == 0;
    }
    return false;
}

bool syncPath(const fs::path& path, int flags)
{
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

struct Contexts {
    AVFormatContext* in = nullptr;
    AVFormatContext* out = nullptr;
    AVPacket* packet = nullptr;

    ~Contexts()
    {
        av_packet_free(&packet);
        avformat_close_input(&in);
        if (out) {
            avio_closep(&out->pb);
            avformat_free_context(out);
        }
    }
};

// Copies the video packets of `source` into a new AVI at `target`; the
// number of frames copied, or the reason it failed.
std::string copyPackets(const fs::path& source, const fs::path& target, long long& frames)
{
    Contexts c;
    int status = avformat_open_input(&c.in, source.c_str(), av_find_input_format("avi"), nullptr);
    if (status < 0)
        return "not a readable AVI file (" + avError(status) + ")";
    int videoIndex = -1;
    for (unsigned i = 0; i < c.in->nb_streams; ++i) {
        if (c.in->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
            videoIndex = static_cast<int>(i);
            break;
        }
    }
    if (videoIndex < 0)
        return "no video stream";
    const AVStream* input = c.in->streams[videoIndex];

    status = avformat_alloc_output_context2(&c.out, nullptr, "avi", target.c_str());
    if (status < 0 || !c.out)
        return "cannot set up the AVI muxer";
    AVStream* output = avformat_new_stream(c.out, nullptr);
    c.packet = av_packet_alloc();
    if (!output || !c.packet)
        return "out of memory";
    status = avcodec_parameters_copy(output->codecpar, input->codecpar);
    if (status < 0)
        return "cannot copy the stream description";
    output->time_base = input->time_base;
    output->avg_frame_rate = input->avg_frame_rate;
    output->r_frame_rate = input->r_frame_rate;
    status = avio_open(&c.out->pb, target.c_str(), AVIO_FLAG_WRITE);
    if (status < 0)
        return "cannot create " + target.string() + " (" + avError(status) + ")";
    status = avformat_write_header(c.out, nullptr);
    if (status < 0)
        return "cannot write the header (" + avError(status) + ")";

    frames = 0;
    int64_t next = 0;
    while (av_read_frame(c.in, c.packet) >= 0) {
        // A chunk cut off by the crash is left out rather than copied torn.
        const bool usable = c.packet->stream_index == videoIndex && c.packet->size > 0 &&
                            !(c.packet->flags & AV_PKT_FLAG_CORRUPT);
        if (usable) {
            c.packet->flags = isIntraPicture(*c.packet) ? AV_PKT_FLAG_KEY : 0;
            if (c.packet->dts == AV_NOPTS_VALUE)
                c.packet->dts = next;
            if (c.packet->pts == AV_NOPTS_VALUE)
                c.packet->pts = c.packet->dts;
            next = c.packet->dts + 1;
            av_packet_rescale_ts(c.packet, input->time_base, output->time_base);
            c.packet->stream_index = 0;
            c.packet->pos = -1;
            status = av_write_frame(c.out, c.packet);
            if (status < 0) {
                av_packet_unref(c.packet);
                return "cannot write " + target.string() + " (" + avError(status) + ")";
            }
            ++frames;
        }
        av_packet_unref(c.packet);
    }
    if (frames == 0)
        return "no frame in the file";
    status = av_write_trailer(c.out);
    if (status < 0)
        return "cannot complete " + target.string() + " (" + avError(status) + ")";
    status = avio_closep(&c.out->pb);
    if (status < 0 || !syncPath(target, O_RDONLY))
        return "cannot write " + target.string();
    return {};
}

} // namespace

Result repairRecording(const fs::path& path)
{
    AviWriter::quietLibraryLog();
    Result result;
    result.path = path;
    std::error_code error;
    if (!fs::is_regular_file(path, error)) {
        result.outcome = Outcome::Missing;
        return result;
    }
    const fs::path repaired = path.string() + ".repairing";
    result.reason = copyPackets(path, repaired, result.frames);
    if (result.reason.empty() && ::rename(repaired.c_str(), path.c_str()) != 0)
        result.reason = "cannot rename over it: " + std::string(std::strerror(errno));
    if (!result.reason.empty()) {
        fs::remove(repaired, error);
        result.outcome = Outcome::Failed;
        return result;
    }
    syncPath(path.parent_path().empty() ? fs::path(".") : path.parent_path(),
             O_RDONLY | O_DIRECTORY);
    result.outcome = Outcome::Repaired;
    return result;
}

std::vector<Result> repairJournalled(RecordingJournal& journal)
{
    std::vector<Result> results;
    for (const fs::path& path : journal.entries()) {
        results.push_back(repairRecording(path));
        journal.remove(path);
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
        break;
    }
    return {};
}

} // namespace recording_repair
