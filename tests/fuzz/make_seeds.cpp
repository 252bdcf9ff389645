// Makes the seed corpora of the fuzz targets in tests/fuzz/corpus (run once,
// the output is committed): fuzz_make_seeds <corpus folder>.
//   fuzz_recording_repair: small recordings of the program's writer (32x24,
//     a few frames) as a crash leaves them, torn at several points, one with
//     garbage after its last frame, one closed normally, and two-part ones
//     (crashed_recording::twoParts);
//   fuzz_mjpg_frame: small JPEGs (4:2:0, 4:2:2, grey; even and odd sizes)
//     and raw YUYV and NV12 frames, behind the claimed format and size;
//   fuzz_capture_format: a few driver tables (discrete, stepwise, continuous);
//   fuzz_settings: settings files as the program writes them and as hands
//     edit them.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <turbojpeg.h>

#include "capture/avi_writer.h"
#include "capture/crashed_recording.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

void save(const fs::path& path, const Bytes& bytes)
{
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

Bytes load(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

cv::Mat picture(int width, int height, int n)
{
    cv::Mat bgr(height, width, CV_8UC3, cv::Scalar(40 + 9 * n, 120, 200 - 7 * n));
    cv::rectangle(bgr, cv::Rect(n % width, 2, width / 3, height / 2), cv::Scalar(250, 20, 90), -1);
    return bgr;
}

// A recording of `count` frames; `crashed` gets the file as it stood after
// the last sync, `closed` the file the writer's close left.
void record(const fs::path& folder, int count, Bytes& crashed, Bytes& closed)
{
    const fs::path path = folder / "recording.avi";
    AviWriter writer;
    if (!writer.open(path, 25.0, cv::Size(32, 24)))
        throw std::runtime_error("cannot open the writer");
    for (int n = 0; n < count; ++n)
        writer.write(VideoFrame(picture(32, 24, n)));
    writer.sync();
    crashed = load(path);
    writer.release();
    closed = load(path);
    fs::remove(path);
}

Bytes head(const Bytes& bytes, std::size_t size)
{
    return Bytes(bytes.begin(), bytes.begin() + static_cast<long>(std::min(size, bytes.size())));
}

void recordingSeeds(const fs::path& corpus, const fs::path& scratch)
{
    const fs::path out = corpus / "fuzz_recording_repair";
    Bytes crashed, closed;
    record(scratch, 5, crashed, closed);
    save(out / "crashed-5", crashed);
    save(out / "closed-5", closed);
    save(out / "torn-in-last-frame", head(crashed, crashed.size() - 37));
    save(out / "torn-in-chunk-header", head(crashed, crashed.size() - 3));
    Bytes garbage = crashed;
    for (int i = 0; i < 40; ++i)
        garbage.push_back(static_cast<uint8_t>(i * 37));
    save(out / "garbage-tail", garbage);
    Bytes longer, longerClosed;
    record(scratch, 14, longer, longerClosed);
    save(out / "crashed-14", longer);
    save(out / "torn-14", head(longer, longer.size() * 3 / 4));
    const std::size_t movi = std::string(crashed.begin(), crashed.end()).find("movi");
    save(out / "no-frame", head(crashed, movi + 4));
    // Two parts, the second open (the muxer's layout at a few kilobytes).
    const Bytes two = crashed_recording::twoParts(longer, 8);
    save(out / "two-parts", two);
    save(out / "two-parts-torn", head(two, two.size() - 29));
    const std::size_t avix = std::string(two.begin(), two.end()).find("AVIX");
    save(out / "two-parts-torn-in-second-header", head(two, avix + 6));
    save(out / "two-parts-one-index-entry", crashed_recording::twoParts(longer, 8, 1));
}

Bytes claim(int format, int width, int height, int bytesPerLine, const Bytes& buffer)
{
    Bytes bytes{static_cast<uint8_t>(format),           static_cast<uint8_t>(width),
                static_cast<uint8_t>(width >> 8),       static_cast<uint8_t>(height),
                static_cast<uint8_t>(height >> 8),      static_cast<uint8_t>(bytesPerLine),
                static_cast<uint8_t>(bytesPerLine >> 8)};
    bytes.insert(bytes.end(), buffer.begin(), buffer.end());
    return bytes;
}

Bytes jpeg(int width, int height, int subsampling)
{
    const cv::Mat bgr = picture(width, height, 3);
    tjhandle encoder = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    if (tjCompress2(encoder, bgr.data, width, static_cast<int>(bgr.step), height, TJPF_BGR, &out,
                    &size, subsampling, 60, 0) != 0)
        throw std::runtime_error("cannot compress");
    Bytes bytes(out, out + size);
    tjFree(out);
    tjDestroy(encoder);
    return bytes;
}

void frameSeeds(const fs::path& corpus)
{
    const fs::path out = corpus / "fuzz_mjpg_frame";
    struct Shape {
        int width, height, subsampling;
        const char* name;
    };
    for (const Shape& s :
         {Shape{16, 16, TJSAMP_420, "jpeg-420-16x16"}, Shape{32, 24, TJSAMP_420, "jpeg-420-32x24"},
          Shape{48, 32, TJSAMP_422, "jpeg-422-48x32"}, Shape{16, 8, TJSAMP_422, "jpeg-422-16x8"},
          Shape{17, 9, TJSAMP_420, "jpeg-420-odd-17x9"},
          Shape{24, 16, TJSAMP_GRAY, "jpeg-grey-24x16"},
          Shape{16, 16, TJSAMP_444, "jpeg-444-16x16"}})
        save(out / s.name, claim(0, s.width, s.height, 0, jpeg(s.width, s.height, s.subsampling)));
    // Padded like a UVC buffer: zeros after the end marker.
    Bytes padded = jpeg(16, 16, TJSAMP_420);
    padded.resize(padded.size() + 64, 0);
    save(out / "jpeg-padded", claim(1, 16, 16, 0, padded));
    Bytes yuyv(8 * 2 * 4);
    for (std::size_t i = 0; i < yuyv.size(); ++i)
        yuyv[i] = static_cast<uint8_t>(i * 11);
    save(out / "yuyv-8x4", claim(4, 8, 4, 16, yuyv));
    Bytes nv12(8 * 4 * 3 / 2, 0x80);
    save(out / "nv12-8x4", claim(6, 8, 4, 0, nv12));
}

// The driver tables of fuzz_capture_format, as its reader reads them.
class Table {
  public:
    Table& byte(int v)
    {
        bytes.push_back(static_cast<uint8_t>(v));
        return *this;
    }
    Table& u16(int v) { return byte(v & 0xFF).byte(v >> 8); }
    Table& value(int v) { return byte(0).u16(v); }
    Bytes bytes;
};

void formatSeeds(const fs::path& corpus)
{
    const fs::path out = corpus / "fuzz_capture_format";
    // MJPG: 1920x1080 and 1280x720 at 30 and 60 fps; YUYV: 640x480 at 30.
    Table discrete;
    discrete.u16(1920).u16(1080);
    discrete.byte(0).byte(0).byte(2);
    discrete.value(1920).value(1080).byte(2).byte(0).value(1).value(30).byte(0).value(1).value(60);
    discrete.value(1280).value(720).byte(1).byte(0).value(1001).value(30000);
    discrete.byte(1).byte(0).byte(1).value(640).value(480).byte(1).byte(0).value(1).value(30);
    save(out / "discrete", discrete.bytes);
    // NV12: a stepwise size range with a stepwise interval range.
    Table stepwise;
    stepwise.u16(1000).u16(700);
    stepwise.byte(2).byte(1).value(160).value(120).value(1920).value(1080).value(16).value(8);
    stepwise.byte(1).byte(1).value(1).value(120).value(1).value(5).value(1).value(600);
    stepwise.byte(1).byte(1).value(1).value(120).value(1).value(5).value(1).value(600);
    save(out / "stepwise", stepwise.bytes);
    // YUYV: a continuous size range with a continuous interval range; H264 too.
    Table continuous;
    continuous.u16(640).u16(480);
    continuous.byte(1).byte(2).value(1).value(1).value(4096).value(2160);
    continuous.byte(1).byte(2).value(1).value(100).value(1).value(2);
    continuous.byte(1).byte(2).value(1).value(100).value(1).value(2);
    continuous.byte(6).byte(0).byte(1).value(640).value(480).byte(0);
    save(out / "continuous", continuous.bytes);
}

Bytes text(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

void settingsSeeds(const fs::path& corpus)
{
    const fs::path out = corpus / "fuzz_settings";
    save(out / "fresh",
         text("[DEFAULT]\r\nrefstr = RN01\r\npath = \r\nfootpedaltype = 0\r\n"
              "version = Ver. 2.6.8\r\nresolution = 1920x1080\r\nvoice = 0\r\n\r\n"));
    save(out / "hand-edited",
         text("\xEF\xBB\xBF# settings\n[DEFAULT]\nRefStr: RN02\n  Path = /media/stick/rec \n"
              "; the pedal\nFootPedalType=2\nresolution=1280x720\n[other]\nkey = a = b\r"));
    save(out / "problems", text("early = 1\n[DEFAULT]\npath = a\nPATH = b\nno kind here\n"
                                "[DEFAULT]\nvoice = 1\n[x]y]\n[]\n"));
    save(out / "resolution", text("640x480"));
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::cerr << "usage: fuzz_make_seeds <corpus folder>\n";
        return 2;
    }
    const fs::path corpus = argv[1];
    const fs::path scratch = fs::temp_directory_path() / "pelmor-fuzz-seeds";
    fs::create_directories(scratch);
    recordingSeeds(corpus, scratch);
    frameSeeds(corpus);
    formatSeeds(corpus);
    settingsSeeds(corpus);
    fs::remove_all(scratch);
    return 0;
}
