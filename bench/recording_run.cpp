// dropped_frames: a headless recording of the 1080p30 real-time test pattern
// through the real capture loop, frame buffers and recording writer, in a
// child process of its own (its peak resident memory, read from getrusage,
// is told beside it). The parent decodes the recording and checks the
// sequence band of every frame for gaps and repeats.

#include "recording_run.h"

#include <fstream>
#include <iostream>
#include <map>
#include <thread>

#include <libyuv/convert_argb.h>
#include <opencv2/core.hpp>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "bench_session.h"
#include "sources/sequence_band.h"

namespace fs = std::filesystem;

namespace {

// Decodes every picture of an AVI's first video stream with FFmpeg and hands
// it over as BGR. Empty chunks (a dropped frame's place) carry no picture.
// OpenCV's own reader is not used: it would load OpenCV's image codecs, and
// with them a dozen libraries the program never loads, into the memory that
// the camera sessions measure.
template <typename Each> void forEachPicture(const fs::path& avi, Each each)
{
    AVFormatContext* in = nullptr;
    if (avformat_open_input(&in, avi.c_str(), nullptr, nullptr) < 0)
        return;
    AVCodecContext* decoder = nullptr;
    AVPacket* packet = av_packet_alloc();
    AVFrame* picture = av_frame_alloc();
    const int index = avformat_find_stream_info(in, nullptr) >= 0
                          ? av_find_best_stream(in, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0)
                          : -1;
    const AVCodec* codec =
        index >= 0 ? avcodec_find_decoder(in->streams[index]->codecpar->codec_id) : nullptr;
    if (codec && packet && picture && (decoder = avcodec_alloc_context3(codec)) &&
        avcodec_parameters_to_context(decoder, in->streams[index]->codecpar) >= 0 &&
        avcodec_open2(decoder, codec, nullptr) >= 0) {
        auto drain = [&] {
            while (avcodec_receive_frame(decoder, picture) >= 0) {
                if (picture->format == AV_PIX_FMT_YUV420P) {
                    // libyuv's RGB24 is B, G, R in memory.
                    cv::Mat bgr(picture->height, picture->width, CV_8UC3);
                    libyuv::I420ToRGB24(picture->data[0], picture->linesize[0], picture->data[1],
                                        picture->linesize[1], picture->data[2],
                                        picture->linesize[2], bgr.data, static_cast<int>(bgr.step),
                                        picture->width, picture->height);
                    each(bgr);
                } else {
                    each(cv::Mat());
                }
                av_frame_unref(picture);
            }
        };
        while (av_read_frame(in, packet) >= 0) {
            if (packet->stream_index == index && packet->size > 0 &&
                avcodec_send_packet(decoder, packet) >= 0)
                drain();
            av_packet_unref(packet);
        }
        avcodec_send_packet(decoder, nullptr);
        drain();
    }
    avcodec_free_context(&decoder);
    av_frame_free(&picture);
    av_packet_free(&packet);
    avformat_close_input(&in);
}

} // namespace

SequenceCheck checkSequence(const fs::path& avi)
{
    SequenceCheck check;
    std::optional<uint32_t> previous;
    forEachPicture(avi, [&](const cv::Mat& frame) {
        ++check.frames;
        const std::optional<uint32_t> sequence = frame.empty() ? std::nullopt : readSequence(frame);
        if (!sequence) {
            ++check.unreadable;
            return;
        }
        if (check.first < 0)
            check.first = *sequence;
        check.last = *sequence;
        if (previous) {
            if (*sequence <= *previous)
                ++check.repeated;
            else
                check.lost += *sequence - *previous - 1;
        }
        previous = sequence;
    });
    return check;
}

std::map<std::string, std::string> readReport(const fs::path& log)
{
    std::map<std::string, std::string> report;
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        const auto colon = line.find(": ");
        if (line.rfind("report.", 0) == 0 && colon != std::string::npos)
            report[line.substr(7, colon - 7)] = line.substr(colon + 2);
    }
    return report;
}

int runRecordingChild(const fs::path& folder, double seconds)
{
    auto session = std::make_unique<BenchSession>();
    if (!session->beginOrReport(folder))
        return 2;
    session->commands().record();
    const double start = bench::nowSeconds();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double stoppedAt = bench::nowSeconds();
    session->stopAndWaitForWriter(std::chrono::seconds(300));
    const double writtenAt = bench::nowSeconds();
    session->endOrExit();

    const fs::path avi = bench::lastFileIn(folder, ".avi");
    std::cout << "report.avi: " << avi.string() << "\n"
              << "report.recorded_seconds: " << bench::fixed(stoppedAt - start, 2) << "\n"
              << "report.drain_seconds: " << bench::fixed(writtenAt - stoppedAt, 2) << "\n"
              << "report.buffer_dropped: " << session->bufferDropped() << "\n"
              << "report.vmhwm_bytes: " << bench::ownPeakRss() << "\n"
              << "report.warning: " << session->view().warning() << std::endl;
    return avi.empty() ? 4 : 0;
}

int runRecording(const std::string& self, const fs::path& folder, double seconds)
{
    std::error_code error;
    fs::remove_all(folder, error);
    fs::create_directories(folder, error);
    const fs::path log = folder.parent_path() / (folder.filename().string() + "-child.log");
    const bench::ChildRun run = bench::runChild(
        {self, "--record-60s", folder.string(), "--seconds", bench::fixed(seconds, 0)},
        log.string());
    const std::map<std::string, std::string> report = readReport(log);
    const auto value = [&report](const std::string& key) {
        const auto found = report.find(key);
        return found == report.end() ? std::string() : found->second;
    };
    if (run.status != 0 || value("avi").empty()) {
        const std::string reason = !value("error").empty()
                                       ? value("error")
                                       : "the recording child ended with status " +
                                             std::to_string(run.status) + ", see " + log.string();
        bench::figure("dropped_frames", "n/a (" + reason + ")");
        return 1;
    }

    // The smooth pattern keeps the buffers nearly empty: the process's
    // memory without frames waiting (the product's figure is the camera
    // session's recording_peak_rss).
    bench::detail("peak resident memory: " + bench::fixed(run.peakRssBytes / bench::kMiB, 1) +
                  " MiB (smooth pattern, BGR frames fed to the engine)");
    bench::detail("writer still draining after Stop: " + value("drain_seconds") +
                  " s; frames dropped by the buffer cap: " + value("buffer_dropped") +
                  (value("warning").empty() ? std::string() : "; warning: " + value("warning")));

    const fs::path avi = value("avi");
    const SequenceCheck check = checkSequence(avi);
    if (check.frames == 0) {
        bench::figure("dropped_frames",
                      "n/a (no frame could be decoded from " + avi.string() + ")");
        return 1;
    }
    const long long count = check.lost + check.repeated + check.unreadable;
    bench::figure("dropped_frames",
                  std::to_string(count) + " frames (" + std::to_string(check.lost) + " lost, " +
                      std::to_string(check.repeated) + " repeated, " +
                      std::to_string(check.unreadable) + " unreadable; " +
                      std::to_string(check.frames) + " frames read back, sequence " +
                      std::to_string(check.first) + ".." + std::to_string(check.last) + ")");
    std::error_code removeError;
    fs::remove_all(folder, removeError);
    return 0;
}
