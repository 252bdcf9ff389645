// An emulated V4L2 capture device, loaded with LD_PRELOAD into the camera
// build for its end-to-end tests and benchmarks on machines without a camera.
//
// It makes /dev/videoN (and, with meta=1, a metadata-only /dev/video(N+1))
// appear in directory listings and stat calls, and answers the open, ioctl,
// mmap, select/poll and close calls made on them the way a UVC camera or an
// HDMI capture card does: formats, discrete and stepwise sizes and frame
// intervals to enumerate, S_FMT/TRY_FMT to the nearest offered size, S_PARM to
// the nearest offered rate, memory-mapped buffers streamed at the configured
// rate. Every frame carries the sequence band of the test pattern, numbered
// by the device (a frame the device had no free buffer for is a gap).
//
// What the frames show is as hard to encode as a real sensor's output:
// natural-looking colour under fresh Gaussian sensor noise (sigma 12 per
// colour channel). Eight such frames are prepared when a stream starts,
// already in the stream's pixel format (and, for MJPG, encoded), so that a
// frame costs the device only a copy and the band: the program's reader and
// encoder, not the emulation, are what a benchmark measures. The first frame
// comes once they are ready, or after 0.3 s with the rest made one after each
// frame (a busy machine at 4K); the log tells their size ("prepared 8 frames
// of ..."), since they count in the process's memory.
//
// The descriptor handed out for a node is an eventfd (semaphore mode) that
// holds one count per filled buffer, so select() and poll() work on it
// natively; poll additionally reports POLLERR once the node is gone.
//
// Configuration: the environment variable V4L2EMU, ';'-separated key=value;
// several devices (two identical cameras on two ports) separated by '|',
// each with its own node, card and bus:
//   node=0                 N of /dev/videoN
//   card=Emulated Camera   the card name QUERYCAP reports
//   meta=1                 a metadata-only node N+1 beside the capture node
//   formats=YUYV 640x480@30 1280x720@10/5,MJPG 1920x1080@30,NV12 640x480-3840x2160+16+8@30
//                          formats by ','; sizes by ' '; rates by '/';
//                          a rate "29.97" or "59.94" is NTSC's (1001/30000,
//                          1001/60000); "c1-120" a continuous range of
//                          1 to 120 fps;
//                          a size "WxH-WxH+sx+sy" is stepwise
//   unplug_after=N         unplugged after N frames (0: never)
//   busy=1                 in use by another program (EBUSY on S_FMT,
//                          REQBUFS and STREAMON)
//   half_rate=1            frames come at half the rate the device reports
//   size_change_after=N:WxH  after N frames the input changes to WxH: the
//                          stream fails (EIO) and only WxH is offered from
//                          then on
//   usr2=size              SIGUSR2 changes the input size (as size_change_after,
//                          whose WxH it takes) instead of toggling busy
//   log=/path              appends one line per request the program made
//   bus=usb-0000:00:14.0-1 the bus_info QUERYCAP reports (default usb-emu-N)
//   short_every=N          every Nth frame is short (half its bytes; an MJPG
//                          frame loses its end marker)
//   empty_every=N          every Nth frame has no bytes
//   error_every=N          every Nth frame carries V4L2_BUF_FLAG_ERROR
//   corrupt_every=N        every Nth MJPG frame is no decodable JPEG (its first
//                          marker replaced), start and end markers intact
//   enospc=1               STREAMON fails with ENOSPC (not enough USB
//                          bandwidth); usr2=enospc toggles it
//   sequence_jump=N:J      after N frames of a stream the device's frame
//                          numbers jump ahead by J (a counter that glitches;
//                          no frame is lost)
//   silent_after=N:S       after N frames the device sends nothing for S
//                          seconds (a capture card whose cable is pulled)
//   stride=P               lines of P pixels (bytesperline = P * bytes per
//                          pixel) for a narrower picture: padded rows
//   field=interlaced       S_FMT answers with interlaced fields only
//   content=plain          the uncompressed formats show a grey ramp with a
//                          moving block instead of the noisy picture (cheap
//                          to encode; a test that reads the picture's pixels
//                          can tell padding from picture); MJPG stays noisy
// Formats besides YUYV, UYVY, NV12 and MJPG: GREY, Y16 (grey ramps and the
// band), and any other FourCC (H264, HEVC) listed but never streamed.
//   signals=0              this device ignores SIGUSR1 and SIGUSR2
// SIGUSR1 toggles unplugged/plugged back in, SIGUSR2 toggles busy.
//
// The emulation's state is process-wide by nature (it stands in for the
// kernel), so it lives in objects reached through devices().

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csetjmp>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <jpeglib.h>
#include <opencv2/core.hpp>

#include "sources/sequence_band.h"

namespace {

// --- The real libc functions. ------------------------------------------------

template <typename F> F real(const char* name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

using OpenFn = int (*)(const char*, int, ...);
using OpenatFn = int (*)(int, const char*, int, ...);
using CloseFn = int (*)(int);
using IoctlFn = int (*)(int, unsigned long, ...);
using MmapFn = void* (*)(void*, size_t, int, int, int, off_t);
using PollFn = int (*)(struct pollfd*, nfds_t, int);
using StatFn = int (*)(const char*, struct stat*);
using FstatFn = int (*)(int, struct stat*);
using FstatatFn = int (*)(int, const char*, struct stat*, int);
using Stat64Fn = int (*)(const char*, struct stat64*);
using Fstat64Fn = int (*)(int, struct stat64*);
using Fstatat64Fn = int (*)(int, const char*, struct stat64*, int);
// glibc's older stat entry points, with a version first: ThreadSanitizer's
// stat and fstat call these, not the ones above.
using XstatFn = int (*)(int, const char*, struct stat*);
using Fxstat64Fn = int (*)(int, int, struct stat64*);
using FxstatFn = int (*)(int, int, struct stat*);
using Xstat64Fn = int (*)(int, const char*, struct stat64*);
using ReaddirFn = struct dirent* (*)(DIR*);
using ClosedirFn = int (*)(DIR*);

struct Real {
    OpenFn open = real<OpenFn>("open");
    OpenFn open64 = real<OpenFn>("open64");
    OpenatFn openat = real<OpenatFn>("openat");
    OpenatFn openat64 = real<OpenatFn>("openat64");
    CloseFn close = real<CloseFn>("close");
    IoctlFn ioctl = real<IoctlFn>("ioctl");
    MmapFn mmap = real<MmapFn>("mmap");
    MmapFn mmap64 = real<MmapFn>("mmap64");
    PollFn poll = real<PollFn>("poll");
    StatFn stat = real<StatFn>("stat");
    Stat64Fn stat64 = real<Stat64Fn>("stat64");
    StatFn lstat = real<StatFn>("lstat");
    Stat64Fn lstat64 = real<Stat64Fn>("lstat64");
    FstatFn fstat = real<FstatFn>("fstat");
    Fstat64Fn fstat64 = real<Fstat64Fn>("fstat64");
    FstatatFn fstatat = real<FstatatFn>("fstatat");
    Fstatat64Fn fstatat64 = real<Fstatat64Fn>("fstatat64");
    XstatFn xstat = real<XstatFn>("__xstat");
    Xstat64Fn xstat64 = real<Xstat64Fn>("__xstat64");
    XstatFn lxstat = real<XstatFn>("__lxstat");
    Xstat64Fn lxstat64 = real<Xstat64Fn>("__lxstat64");
    FxstatFn fxstat = real<FxstatFn>("__fxstat");
    Fxstat64Fn fxstat64 = real<Fxstat64Fn>("__fxstat64");
    ReaddirFn readdir = real<ReaddirFn>("readdir");
    ReaddirFn readdir64 = real<ReaddirFn>("readdir64");
    ClosedirFn closedir = real<ClosedirFn>("closedir");
};

const Real& libc()
{
    static const Real functions;
    return functions;
}

// --- Configuration. ----------------------------------------------------------

struct SizeOffer {
    bool stepwise = false;
    uint32_t width = 0, height = 0;       // discrete size, or the minimum
    uint32_t maxWidth = 0, maxHeight = 0; // stepwise only
    uint32_t stepWidth = 1, stepHeight = 1;
    std::vector<uint32_t> rates; // thousandths of frames per second, as given
    bool continuous = false;     // rates: a continuous range minFps to maxFps
    uint32_t minFps = 0, maxFps = 0;

    bool holds(uint32_t w, uint32_t h) const
    {
        if (!stepwise)
            return w == width && h == height;
        return w >= width && w <= maxWidth && h >= height && h <= maxHeight &&
               (w - width) % stepWidth == 0 && (h - height) % stepHeight == 0;
    }
};

struct FormatOffer {
    uint32_t fourcc = 0;
    std::vector<SizeOffer> sizes;
};

uint32_t fourccOf(const std::string& text)
{
    if (text.size() != 4)
        return 0;
    return v4l2_fourcc(text[0], text[1], text[2], text[3]);
}

std::string fourccText(uint32_t code)
{
    std::string text(4, ' ');
    for (int i = 0; i < 4; ++i)
        text[static_cast<size_t>(i)] = static_cast<char>((code >> (8 * i)) & 0xFF);
    return text;
}

bool parseSize(const std::string& text, SizeOffer& size)
{
    const size_t at = text.find('@');
    if (at == std::string::npos)
        return false;
    std::stringstream rates(text.substr(at + 1));
    for (std::string rate; std::getline(rates, rate, '/');) {
        unsigned low = 0, high = 0;
        if (std::sscanf(rate.c_str(), "c%u-%u", &low, &high) == 2 && low > 0 && high >= low) {
            size.continuous = true;
            size.minFps = low;
            size.maxFps = high;
            size.rates.push_back(high * 1000);
        } else if (!rate.empty()) {
            size.rates.push_back(static_cast<uint32_t>(std::lround(std::stod(rate) * 1000.0)));
        }
    }
    const std::string dims = text.substr(0, at);
    unsigned w = 0, h = 0, w2 = 0, h2 = 0, sx = 1, sy = 1;
    if (std::sscanf(dims.c_str(), "%ux%u-%ux%u+%u+%u", &w, &h, &w2, &h2, &sx, &sy) == 6) {
        size = {true,
                w,
                h,
                w2,
                h2,
                std::max(1u, sx),
                std::max(1u, sy),
                size.rates,
                size.continuous,
                size.minFps,
                size.maxFps};
        return !size.rates.empty();
    }
    if (std::sscanf(dims.c_str(), "%ux%u", &w, &h) == 2) {
        size.width = w;
        size.height = h;
        return !size.rates.empty();
    }
    return false;
}

struct Config {
    int node = 0;
    std::string card = "Emulated Camera";
    bool meta = true;
    std::vector<FormatOffer> formats;
    long unplugAfter = 0;
    bool busy = false;
    bool halfRate = false;
    long sizeChangeAfter = 0;
    uint32_t changeWidth = 0, changeHeight = 0;
    bool usr2ChangesSize = false;
    bool usr2TogglesEnospc = false;
    std::string log;
    std::string bus;
    long shortEvery = 0, emptyEvery = 0, errorEvery = 0, corruptEvery = 0;
    bool enospc = false;
    long silentAfter = 0;
    double silentSeconds = 0.0;
    long sequenceJumpAfter = 0;
    uint32_t sequenceJump = 0;
    uint32_t stride = 0;
    bool interlaced = false;
    bool signals = true;
    bool plainContent = false;
};

Config parseConfig(const char* text)
{
    Config config;
    config.formats.push_back(
        {V4L2_PIX_FMT_YUYV, {SizeOffer{false, 640, 480, 0, 0, 1, 1, {30000}, false, 0, 0}}});
    if (!text)
        return config;
    std::stringstream items(text);
    for (std::string item; std::getline(items, item, ';');) {
        const size_t eq = item.find('=');
        if (eq == std::string::npos)
            continue;
        const std::string key = item.substr(0, eq);
        const std::string value = item.substr(eq + 1);
        if (key == "node")
            config.node = std::stoi(value);
        else if (key == "card")
            config.card = value;
        else if (key == "meta")
            config.meta = value == "1";
        else if (key == "unplug_after")
            config.unplugAfter = std::stol(value);
        else if (key == "busy")
            config.busy = value == "1";
        else if (key == "half_rate")
            config.halfRate = value == "1";
        else if (key == "log")
            config.log = value;
        else if (key == "usr2") {
            config.usr2ChangesSize = value == "size";
            config.usr2TogglesEnospc = value == "enospc";
        } else if (key == "bus")
            config.bus = value;
        else if (key == "signals")
            config.signals = value != "0";
        else if (key == "short_every")
            config.shortEvery = std::stol(value);
        else if (key == "empty_every")
            config.emptyEvery = std::stol(value);
        else if (key == "error_every")
            config.errorEvery = std::stol(value);
        else if (key == "corrupt_every")
            config.corruptEvery = std::stol(value);
        else if (key == "enospc")
            config.enospc = value == "1";
        else if (key == "stride")
            config.stride = static_cast<uint32_t>(std::stoul(value));
        else if (key == "field")
            config.interlaced = value == "interlaced";
        else if (key == "content")
            config.plainContent = value == "plain";
        else if (key == "silent_after") {
            long n = 0;
            double seconds = 0.0;
            if (std::sscanf(value.c_str(), "%ld:%lf", &n, &seconds) == 2) {
                config.silentAfter = n;
                config.silentSeconds = seconds;
            }
        } else if (key == "sequence_jump") {
            long n = 0;
            unsigned long jump = 0;
            if (std::sscanf(value.c_str(), "%ld:%lu", &n, &jump) == 2) {
                config.sequenceJumpAfter = n;
                config.sequenceJump = static_cast<uint32_t>(jump);
            }
        } else if (key == "size_change_after") {
            unsigned w = 0, h = 0;
            long n = 0;
            if (std::sscanf(value.c_str(), "%ld:%ux%u", &n, &w, &h) == 3) {
                config.sizeChangeAfter = n;
                config.changeWidth = w;
                config.changeHeight = h;
            }
        } else if (key == "formats") {
            config.formats.clear();
            std::stringstream formats(value);
            for (std::string format; std::getline(formats, format, ',');) {
                std::stringstream words(format);
                std::string name;
                words >> name;
                FormatOffer offer{fourccOf(name), {}};
                for (std::string word; words >> word;) {
                    SizeOffer size;
                    if (parseSize(word, size))
                        offer.sizes.push_back(size);
                }
                if (offer.fourcc != 0 && !offer.sizes.empty())
                    config.formats.push_back(offer);
            }
        }
    }
    return config;
}

// --- What a stream shows. ----------------------------------------------------

constexpr size_t kPreparedFrames = 8;
// Sensor noise of sigma 12 in each of B, G and R. Raw YUV frames get it as
// it comes out of the conversion to BT.601 limited range (the weights'
// lengths times 12; chroma averaged over the 4 pixels of a 4:2:0 sample),
// grey frames as it comes out of the conversion to grey: the same noise
// power in what the program's encoder sees, made at half the cost.
constexpr float kColourSigma = 12.0f;
constexpr float kLumaSigma = 6.9f;                         // 12 * |(0.257, 0.504, 0.098)|
constexpr float kUSigma = 3.3f;                            // 12 * |(0.148, 0.291, 0.439)| / 2
constexpr float kVSigma = 3.5f;                            // 12 * |(0.439, 0.368, 0.071)| / 2
constexpr float kGreySigma = 8.0f;                         // 12 * |(0.299, 0.587, 0.114)|
constexpr unsigned char kPadding = 0xA5;                   // the bytes beyond a padded line
constexpr unsigned char kBandBright = 235, kBandDark = 16; // limited-range luma
constexpr int kMjpgQuality = 85;
constexpr int kBlockRows = 16; // rows of a block row (MCU) at 4:2:0
// The rows encoded afresh for every MJPG frame: the band's 40, to whole
// block rows.
constexpr int kStripRows = 48;

// Gaussian noise for 8-bit pictures: pools of samples at the sigmas asked
// for, each row of a picture taking its noise from a random place of its
// pool. Rows therefore never line up with other rows or with the frame
// before, so the encoder's motion search finds nothing to predict, as with
// a sensor's fresh noise; yet eight 4K frames take a fraction of a second
// where drawing every sample from a normal generator takes seconds.
class SensorNoise {
  public:
    SensorNoise(uint64_t seed, const std::vector<float>& sigmas) : m_state(seed | 1)
    {
        std::mt19937 random(static_cast<uint32_t>(seed));
        std::normal_distribution<float> normal(0.0f, 1.0f);
        std::vector<float> unit(65536);
        for (float& sample : unit)
            sample = normal(random);
        for (const float sigma : sigmas) {
            std::vector<int8_t> pool(kPoolBytes);
            for (int8_t& sample : pool)
                sample = static_cast<int8_t>(
                    std::clamp<long>(std::lround(sigma * unit[next() & 0xFFFF]), -127, 127));
            m_pools.push_back(std::move(pool));
        }
    }

    // Adds the noise of pool `pool` to `count` bytes, saturating.
    void add(unsigned char* bytes, size_t count, size_t pool)
    {
        const std::vector<int8_t>& noise = m_pools[pool];
        while (count > 0) {
            const size_t run = std::min(count, noise.size() / 2);
            const int8_t* from = noise.data() + next() % (noise.size() - run);
            for (size_t i = 0; i < run; ++i)
                bytes[i] = static_cast<unsigned char>(
                    std::clamp(static_cast<int>(bytes[i]) + from[i], 0, 255));
            bytes += run;
            count -= run;
        }
    }

  private:
    static constexpr size_t kPoolBytes = 1 << 20;

    uint64_t next()
    {
        m_state ^= m_state >> 12;
        m_state ^= m_state << 25;
        m_state ^= m_state >> 27;
        return m_state * 0x2545F4914F6CDD1DULL;
    }

    std::vector<std::vector<int8_t>> m_pools;
    uint64_t m_state;
};

// The lit scene a camera looks at: smooth colour gradients across and down.
cv::Mat naturalScene(int width, int height)
{
    cv::Mat scene(height, width, CV_8UC3);
    for (int y = 0; y < height; ++y) {
        const auto green = static_cast<uchar>(50 + 150 * y / std::max(1, height));
        cv::Vec3b* row = scene.ptr<cv::Vec3b>(y);
        for (int x = 0; x < width; ++x)
            row[x] = {static_cast<uchar>(60 + 120 * x / std::max(1, width)), green,
                      static_cast<uchar>(180 - 100 * x / std::max(1, width))};
    }
    return scene;
}

// The scene as 4:2:0 planes (OpenCV's I420 layout; even sides), BT.601
// limited range as cameras send it. Converted here rather than by OpenCV,
// whose parallel workers would take the name of the first thread that needs
// them: the device's thread must not lend its name to work of the program.
cv::Mat planesOf(const cv::Mat& bgr)
{
    const int width = std::max(2, bgr.cols + (bgr.cols & 1));
    const int height = std::max(2, bgr.rows + (bgr.rows & 1));
    cv::Mat planes(height * 3 / 2, width, CV_8UC1);
    unsigned char* luma = planes.data;
    unsigned char* u = luma + static_cast<size_t>(width) * height;
    unsigned char* v = u + static_cast<size_t>(width / 2) * (height / 2);
    // Sides of odd length repeat their last pixel.
    const auto pixel = [&](int x, int y) {
        return bgr.at<cv::Vec3b>(std::min(y, bgr.rows - 1), std::min(x, bgr.cols - 1));
    };
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const cv::Vec3b p = pixel(x, y);
            luma[static_cast<size_t>(y) * width + x] =
                static_cast<unsigned char>(((66 * p[2] + 129 * p[1] + 25 * p[0] + 128) >> 8) + 16);
        }
    for (int y = 0; y < height / 2; ++y)
        for (int x = 0; x < width / 2; ++x) {
            int b = 0, g = 0, r = 0;
            for (int dy = 0; dy < 2; ++dy)
                for (int dx = 0; dx < 2; ++dx) {
                    const cv::Vec3b p = pixel(2 * x + dx, 2 * y + dy);
                    b += p[0];
                    g += p[1];
                    r += p[2];
                }
            b /= 4;
            g /= 4;
            r /= 4;
            const size_t at = static_cast<size_t>(y) * (width / 2) + x;
            u[at] = static_cast<unsigned char>(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);
            v[at] = static_cast<unsigned char>(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
        }
    return planes;
}

// The scene in full-range grey (the same weights as OpenCV's).
cv::Mat greyOf(const cv::Mat& bgr)
{
    cv::Mat grey(bgr.rows, bgr.cols, CV_8UC1);
    for (int y = 0; y < bgr.rows; ++y)
        for (int x = 0; x < bgr.cols; ++x) {
            const cv::Vec3b p = bgr.at<cv::Vec3b>(y, x);
            grey.at<unsigned char>(y, x) =
                static_cast<unsigned char>((299 * p[2] + 587 * p[1] + 114 * p[0] + 500) / 1000);
        }
    return grey;
}

// Where a raw frame's bytes go: `line` bytes a row, `size` in all.
struct RawLayout {
    uint32_t fourcc = 0;
    int width = 0, height = 0;
    size_t line = 0, size = 0;

    bool operator==(const RawLayout&) const = default;
};

bool isGrey(uint32_t fourcc)
{
    return fourcc == V4L2_PIX_FMT_GREY || fourcc == V4L2_PIX_FMT_Y16;
}

// A grey picture (width x height) or 4:2:0 planes (OpenCV's I420 of even
// sides) as a raw frame of the layout; the bytes beyond each line's picture
// are kPadding.
std::vector<unsigned char> packRaw(const cv::Mat& picture, const RawLayout& layout)
{
    std::vector<unsigned char> image(layout.size, kPadding);
    const int w = layout.width, h = layout.height;
    const auto rowOf = [&](size_t offset, int y) {
        return image.data() + offset + static_cast<size_t>(y) * layout.line;
    };
    if (isGrey(layout.fourcc)) {
        const bool wide = layout.fourcc == V4L2_PIX_FMT_Y16;
        for (int y = 0; y < h; ++y) {
            unsigned char* row = rowOf(0, y);
            const unsigned char* grey = picture.ptr<unsigned char>(y);
            for (int x = 0; x < w; ++x) {
                if (wide) {
                    row[2 * x] = 0x5A; // the low byte, which an 8-bit picture drops
                    row[2 * x + 1] = grey[x];
                } else {
                    row[x] = grey[x];
                }
            }
        }
        return image;
    }
    const int evenWidth = picture.cols, evenHeight = picture.rows * 2 / 3;
    const int chromaWidth = evenWidth / 2;
    const unsigned char* lumaPlane = picture.data;
    const unsigned char* uPlane = lumaPlane + static_cast<size_t>(evenWidth) * evenHeight;
    const unsigned char* vPlane = uPlane + static_cast<size_t>(chromaWidth) * (evenHeight / 2);
    if (layout.fourcc == V4L2_PIX_FMT_NV12) {
        for (int y = 0; y < h; ++y)
            std::memcpy(rowOf(0, y), lumaPlane + static_cast<size_t>(y) * evenWidth,
                        static_cast<size_t>(w));
        const size_t chroma = layout.line * static_cast<size_t>(h);
        const int pairs = static_cast<int>(std::min<size_t>(w / 2, layout.line / 2));
        for (int y = 0; y < h / 2; ++y) {
            unsigned char* row = rowOf(chroma, y);
            for (int x = 0; x < pairs; ++x) {
                row[2 * x] = uPlane[y * chromaWidth + x];
                row[2 * x + 1] = vPlane[y * chromaWidth + x];
            }
        }
        return image;
    }
    // YUYV and UYVY: 4:2:2, each chroma row of the 4:2:0 planes used twice.
    const bool lumaFirst = layout.fourcc == V4L2_PIX_FMT_YUYV;
    for (int y = 0; y < h; ++y) {
        unsigned char* row = rowOf(0, y);
        const unsigned char* luma = lumaPlane + static_cast<size_t>(y) * evenWidth;
        const size_t chromaRow = static_cast<size_t>(y / 2) * chromaWidth;
        for (int x = 0; x < w; ++x) {
            const unsigned char chroma = ((x & 1) ? vPlane : uPlane)[chromaRow + x / 2];
            row[2 * x + (lumaFirst ? 0 : 1)] = luma[x];
            row[2 * x + (lumaFirst ? 1 : 0)] = chroma;
        }
    }
    return image;
}

bool bandBit(uint32_t sequence, int x)
{
    return ((sequence >> (x / kSequenceBlockSize)) & 1u) != 0;
}

// Stamps the sequence band into a raw frame: limited-range luma over
// neutral chroma (full-range grey for GREY and Y16). Frames too small for
// the band carry none.
void stampRawBand(unsigned char* data, const RawLayout& layout, uint32_t sequence)
{
    if (layout.width < kSequenceBandWidth || layout.height < kSequenceBlockSize)
        return;
    for (int y = 0; y < kSequenceBlockSize; ++y) {
        unsigned char* row = data + static_cast<size_t>(y) * layout.line;
        for (int x = 0; x < kSequenceBandWidth; ++x) {
            const bool one = bandBit(sequence, x);
            const unsigned char luma = one ? kBandBright : kBandDark;
            switch (layout.fourcc) {
            case V4L2_PIX_FMT_YUYV:
                row[2 * x] = luma;
                row[2 * x + 1] = 128;
                break;
            case V4L2_PIX_FMT_UYVY:
                row[2 * x] = 128;
                row[2 * x + 1] = luma;
                break;
            case V4L2_PIX_FMT_GREY:
                row[x] = one ? 255 : 0;
                break;
            case V4L2_PIX_FMT_Y16:
                row[2 * x] = 0x5A;
                row[2 * x + 1] = one ? 255 : 0;
                break;
            default: // NV12
                row[x] = luma;
                break;
            }
        }
    }
    if (layout.fourcc == V4L2_PIX_FMT_NV12) {
        unsigned char* chroma = data + layout.line * static_cast<size_t>(layout.height);
        for (int y = 0; y < kSequenceBlockSize / 2; ++y)
            std::memset(chroma + static_cast<size_t>(y) * layout.line, 128, kSequenceBandWidth);
    }
}

// libjpeg reports a failure through error_exit, which must not return.
struct JpegFailure {
    jpeg_error_mgr manager;
    std::jmp_buf back;
};

void leaveOnJpegError(j_common_ptr info)
{
    std::longjmp(reinterpret_cast<JpegFailure*>(info->err)->back, 1);
}

// A baseline JPEG of a BGR picture at the camera's quality (4:2:0), with a
// restart marker after every block row when `restartEachRow`, so that the
// band's rows can be spliced in. libjpeg directly: the emulator is preloaded
// into the program and its benchmarks, and OpenCV's image codecs would bring
// a dozen libraries into the memory they measure.
std::vector<unsigned char> encodeJpeg(const cv::Mat& bgr, bool restartEachRow)
{
    std::vector<unsigned char> jpeg;
    jpeg_compress_struct info{};
    JpegFailure failure{};
    info.err = jpeg_std_error(&failure.manager);
    failure.manager.error_exit = leaveOnJpegError;
    unsigned char* bytes = nullptr;
    unsigned long size = 0;
    if (setjmp(failure.back) == 0) {
        jpeg_create_compress(&info);
        jpeg_mem_dest(&info, &bytes, &size);
        info.image_width = static_cast<JDIMENSION>(bgr.cols);
        info.image_height = static_cast<JDIMENSION>(bgr.rows);
        info.input_components = 3;
        info.in_color_space = JCS_EXT_BGR;
        jpeg_set_defaults(&info);
        jpeg_set_quality(&info, kMjpgQuality, TRUE);
        if (restartEachRow)
            info.restart_interval = static_cast<unsigned>((bgr.cols + kBlockRows - 1) / kBlockRows);
        jpeg_start_compress(&info, TRUE);
        while (info.next_scanline < info.image_height) {
            JSAMPROW row =
                const_cast<unsigned char*>(bgr.ptr(static_cast<int>(info.next_scanline)));
            jpeg_write_scanlines(&info, &row, 1);
        }
        jpeg_finish_compress(&info);
        jpeg.assign(bytes, bytes + size);
    }
    jpeg_destroy_compress(&info);
    std::free(bytes);
    return jpeg;
}

// The BGR picture of a JPEG; empty when it does not decode.
cv::Mat decodeJpeg(const std::vector<unsigned char>& jpeg)
{
    cv::Mat picture;
    jpeg_decompress_struct info{};
    JpegFailure failure{};
    info.err = jpeg_std_error(&failure.manager);
    failure.manager.error_exit = leaveOnJpegError;
    if (setjmp(failure.back) == 0) {
        jpeg_create_decompress(&info);
        jpeg_mem_src(&info, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
        jpeg_read_header(&info, TRUE);
        info.out_color_space = JCS_EXT_BGR;
        jpeg_start_decompress(&info);
        picture.create(static_cast<int>(info.output_height), static_cast<int>(info.output_width),
                       CV_8UC3);
        while (info.output_scanline < info.output_height) {
            JSAMPROW row = picture.ptr(static_cast<int>(info.output_scanline));
            jpeg_read_scanlines(&info, &row, 1);
        }
        jpeg_finish_decompress(&info);
    } else {
        picture.release();
    }
    jpeg_destroy_decompress(&info);
    return picture;
}

// Where the entropy-coded data of a JPEG begin (after the SOS segment).
size_t scanStart(const std::vector<unsigned char>& jpeg)
{
    for (size_t i = 2; i + 4 < jpeg.size();) {
        if (jpeg[i] != 0xFF)
            return 0;
        const size_t length = static_cast<size_t>(jpeg[i + 2]) << 8 | jpeg[i + 3];
        if (jpeg[i + 1] == 0xDA)
            return i + 2 + length;
        i += 2 + length;
    }
    return 0;
}

// The position just after the restart marker number `count` (1-based) in
// the entropy-coded data from `from`, or 0.
size_t afterRestart(const std::vector<unsigned char>& jpeg, size_t from, int count)
{
    for (size_t i = from; i + 1 < jpeg.size(); ++i)
        if (jpeg[i] == 0xFF && jpeg[i + 1] >= 0xD0 && jpeg[i + 1] <= 0xD7 && --count == 0)
            return i + 2;
    return 0;
}

// The frames a stream shows, made when it starts, so that delivering a
// frame costs a copy and the band. Raw formats: whole frames as they go
// into a buffer. MJPG: whole pictures encoded with a restart marker after
// every row of blocks, and each picture's top rows (BGR), which every frame
// encodes afresh with its band and splices in.
class StreamContent {
  public:
    // Starts anew for a stream of the layout (`compressed`: MJPG): the scene
    // and the noise are made, no frame yet.
    void begin(const RawLayout& layout, bool compressed)
    {
        const auto started = std::chrono::steady_clock::now();
        m_layout = layout;
        m_compressed = compressed;
        m_frames.clear();
        m_strips.clear();
        const cv::Mat scene = naturalScene(layout.width, layout.height);
        const uint64_t seed = 0x5EED0000u + static_cast<uint64_t>(layout.width) * layout.height;
        if (compressed) {
            m_scene = scene;
            m_noise = std::make_unique<SensorNoise>(seed, std::vector<float>{kColourSigma});
        } else if (isGrey(layout.fourcc)) {
            m_scene = greyOf(scene);
            m_noise = std::make_unique<SensorNoise>(seed, std::vector<float>{kGreySigma});
        } else {
            m_scene = planesOf(scene);
            m_noise = std::make_unique<SensorNoise>(
                seed, std::vector<float>{kLumaSigma, kUSigma, kVSigma});
        }
        m_makingSeconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    }

    bool isFor(const RawLayout& layout, bool compressed) const
    {
        return (m_noise || !m_frames.empty()) && m_layout == layout && m_compressed == compressed;
    }
    bool complete() const { return m_frames.size() >= kPreparedFrames; }
    size_t frameCount() const { return m_frames.size(); }
    double makingSeconds() const { return m_makingSeconds; }

    // Makes the next frame; the scene and the noise go with the last.
    void makeFrame()
    {
        if (complete() || !m_noise)
            return;
        const auto started = std::chrono::steady_clock::now();
        cv::Mat picture = m_scene.clone();
        if (m_compressed || isGrey(m_layout.fourcc)) {
            for (int y = 0; y < picture.rows; ++y)
                m_noise->add(picture.ptr<unsigned char>(y), picture.cols * picture.elemSize(), 0);
        } else {
            // The Y plane, then the U and the V plane (each a quarter of it).
            const size_t luma = static_cast<size_t>(picture.cols) * (picture.rows * 2 / 3);
            for (size_t at = 0; at < luma; at += static_cast<size_t>(picture.cols))
                m_noise->add(picture.data + at, static_cast<size_t>(picture.cols), 0);
            m_noise->add(picture.data + luma, luma / 4, 1);
            m_noise->add(picture.data + luma + luma / 4, luma / 4, 2);
        }
        if (m_compressed) {
            m_frames.push_back(encodeJpeg(picture, true));
            if (m_layout.width >= kSequenceBandWidth && m_layout.height > kStripRows)
                m_strips.push_back(picture(cv::Rect(0, 0, m_layout.width, kStripRows)).clone());
        } else {
            m_frames.push_back(packRaw(picture, m_layout));
        }
        if (complete()) {
            m_scene.release();
            m_noise.reset();
        }
        m_makingSeconds +=
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    }

    // The bytes the frames (and MJPG strips) take.
    size_t bytes() const
    {
        size_t total = 0;
        for (const auto& frame : m_frames)
            total += frame.size();
        for (const cv::Mat& strip : m_strips)
            total += strip.total() * strip.elemSize();
        return total;
    }

    // Writes frame `sequence` into a buffer of `room` bytes; the bytes
    // written. At least one frame must be made.
    size_t write(uint32_t sequence, unsigned char* data, size_t room) const
    {
        const std::vector<unsigned char>& frame = m_frames[sequence % m_frames.size()];
        if (m_compressed)
            return writeJpeg(sequence, data, room);
        const size_t bytes = std::min(room, frame.size());
        std::memcpy(data, frame.data(), bytes);
        if (bytes == frame.size())
            stampRawBand(data, m_layout, sequence);
        return bytes;
    }

  private:
    // A prepared picture with its band's rows encoded afresh and spliced in.
    size_t writeJpeg(uint32_t sequence, unsigned char* data, size_t room) const
    {
        const size_t pick = sequence % m_frames.size();
        const std::vector<unsigned char>& whole = m_frames[pick];
        const auto copy = [&](const std::vector<unsigned char>& jpeg) {
            const size_t bytes = std::min(room, jpeg.size());
            std::memcpy(data, jpeg.data(), bytes);
            return bytes;
        };
        if (pick >= m_strips.size()) // too small for the band
            return copy(whole);
        cv::Mat strip = m_strips[pick].clone();
        for (int y = 0; y < kSequenceBlockSize; ++y) {
            cv::Vec3b* row = strip.ptr<cv::Vec3b>(y);
            for (int x = 0; x < kSequenceBandWidth; ++x)
                row[x] = cv::Vec3b::all(bandBit(sequence, x) ? kBandBright : kBandDark);
        }
        // The strip's own three block rows in place of the picture's first three.
        const std::vector<unsigned char> top = encodeJpeg(strip, true);
        const size_t topStart = scanStart(top), wholeStart = scanStart(whole);
        const int stripBlockRows = kStripRows / kBlockRows;
        const size_t rest = afterRestart(whole, wholeStart, stripBlockRows);
        const size_t topBytes = top.size() > topStart + 2 ? top.size() - 2 - topStart : 0; // no EOI
        if (topStart > 0 && wholeStart > 0 && rest > 0 && topBytes > 0 &&
            wholeStart + topBytes + 2 + (whole.size() - rest) <= room) {
            unsigned char* out = data;
            out = std::copy(whole.begin(), whole.begin() + static_cast<long>(wholeStart), out);
            out = std::copy(top.begin() + static_cast<long>(topStart), top.end() - 2, out);
            *out++ = 0xFF;
            *out++ = static_cast<unsigned char>(0xD0 + (stripBlockRows - 1) % 8);
            out = std::copy(whole.begin() + static_cast<long>(rest), whole.end(), out);
            return static_cast<size_t>(out - data);
        }
        // Never expected: the picture decoded, the strip pasted, encoded whole.
        cv::Mat picture = decodeJpeg(whole);
        if (picture.empty())
            return copy(whole);
        strip.copyTo(picture(cv::Rect(0, 0, strip.cols, strip.rows)));
        return copy(encodeJpeg(picture, false));
    }

    RawLayout m_layout;
    bool m_compressed = false;
    std::vector<std::vector<unsigned char>> m_frames;
    std::vector<cv::Mat> m_strips;
    // While frames are being made: the scene without noise (BGR for MJPG,
    // grey for GREY and Y16, 4:2:0 planes for the others) and the noise.
    cv::Mat m_scene;
    std::unique_ptr<SensorNoise> m_noise;
    double m_makingSeconds = 0.0;
};

// --- The device. -------------------------------------------------------------

struct Buffer {
    enum State { User, Queued, Done } state = User;
    bool error = false; // V4L2_BUF_FLAG_ERROR
    bool filledOnce = false;
    uint32_t bytesused = 0;
    uint32_t sequence = 0;
    timeval timestamp{};
};

struct OpenNode {
    bool meta = false;
    bool nonblocking = false;
    unsigned generation = 0; // the plug-in it was opened in
};

// How many times each signal came; every device carries out each one once.
std::atomic<unsigned> g_unplugSignals{0};
std::atomic<unsigned> g_busySignals{0};

void onUnplugSignal(int)
{
    ++g_unplugSignals;
}
void onBusySignal(int)
{
    ++g_busySignals;
}

class Device {
  public:
    explicit Device(const std::string& configText) : m_config(parseConfig(configText.c_str()))
    {
        m_busy = m_config.busy;
        m_enospc = m_config.enospc;
        m_fourcc = m_config.formats.front().fourcc;
        const SizeOffer& first = m_config.formats.front().sizes.front();
        m_width = first.width;
        m_height = first.height;
        m_rate = first.rates.front();
        struct stat devStatus {};
        if (libc().stat("/dev", &devStatus) == 0) {
            m_devInode = devStatus.st_ino;
            m_devDevice = devStatus.st_dev;
        }
    }

    const Config& config() const { return m_config; }

    // 0 for the capture node, 1 for the metadata node, -1 for none of ours.
    int nodeOfPath(const char* path)
    {
        if (!path || std::strncmp(path, "/dev/video", 10) != 0)
            return -1;
        char* end = nullptr;
        const long number = std::strtol(path + 10, &end, 10);
        if (end == path + 10 || *end != '\0')
            return -1;
        if (number == m_config.node)
            return 0;
        if (m_config.meta && number == m_config.node + 1)
            return 1;
        return -1;
    }

    bool plugged()
    {
        std::lock_guard guard(m_lock);
        applySignals();
        return !m_unplugged;
    }

    int open(int which, int flags)
    {
        std::lock_guard guard(m_lock);
        applySignals();
        if (m_unplugged) {
            errno = ENOENT;
            return -1;
        }
        const int fd = eventfd(0, EFD_SEMAPHORE | EFD_NONBLOCK | EFD_CLOEXEC);
        if (fd < 0)
            return -1;
        m_nodes[fd] = {which == 1, (flags & O_NONBLOCK) != 0, m_generation};
        logLine("open /dev/video" + std::to_string(m_config.node + which));
        return fd;
    }

    bool owns(int fd)
    {
        std::lock_guard guard(m_lock);
        return m_nodes.count(fd) != 0;
    }

    bool deadFd(int fd)
    {
        std::lock_guard guard(m_lock);
        applySignals();
        const auto found = m_nodes.find(fd);
        return found != m_nodes.end() && (found->second.generation != m_generation || m_unplugged);
    }

    void close(int fd)
    {
        {
            std::unique_lock guard(m_lock);
            if (fd == m_owner)
                releaseStream(guard);
            m_nodes.erase(fd);
        }
        libc().close(fd);
    }

    void fillStat(int which, struct stat* status) const
    {
        std::memset(status, 0, sizeof *status);
        status->st_mode = S_IFCHR | 0660;
        status->st_rdev = makedev(81, static_cast<unsigned>(m_config.node + which));
        status->st_nlink = 1;
        status->st_blksize = 4096;
    }

    bool isDevDirectory(DIR* dir)
    {
        struct stat status {};
        return m_devInode != 0 && libc().fstat(dirfd(dir), &status) == 0 &&
               status.st_ino == m_devInode && status.st_dev == m_devDevice;
    }

    // The next of our entries for a listing of /dev, or nullptr.
    struct dirent* nextEntry(DIR* dir)
    {
        std::lock_guard guard(m_lock);
        applySignals();
        int& index = m_listings[dir];
        const int count = m_unplugged ? 0 : (m_config.meta ? 2 : 1);
        if (index >= count)
            return nullptr;
        static thread_local struct dirent entry;
        std::memset(&entry, 0, sizeof entry);
        entry.d_ino = 0x7e000 + static_cast<unsigned>(2 * m_config.node + index);
        entry.d_type = DT_CHR;
        entry.d_reclen = sizeof entry;
        std::snprintf(entry.d_name, sizeof entry.d_name, "video%d", m_config.node + index);
        ++index;
        return &entry;
    }

    void forgetListing(DIR* dir)
    {
        std::lock_guard guard(m_lock);
        m_listings.erase(dir);
    }

    void* mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset)
    {
        std::lock_guard guard(m_lock);
        if (fd != m_owner || m_memfd < 0) {
            errno = EINVAL;
            return MAP_FAILED;
        }
        return libc().mmap(address, length, protection, flags, m_memfd, offset);
    }

    bool pollError(int fd) { return deadFd(fd) || streamFailed(fd); }

    int ioctl(int fd, unsigned long request, void* argument);

  private:
    bool streamFailed(int fd)
    {
        std::lock_guard guard(m_lock);
        return fd == m_owner && m_streamError;
    }

    void logLine(const std::string& text)
    {
        if (m_config.log.empty())
            return;
        const int fd =
            libc().open(m_config.log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0)
            return;
        const std::string line = text + "\n";
        [[maybe_unused]] const ssize_t written = ::write(fd, line.data(), line.size());
        libc().close(fd);
    }

    // Carries out the signals' requests; called with the lock held.
    void applySignals()
    {
        const unsigned unplugSignals = g_unplugSignals.load();
        const unsigned busySignals = g_busySignals.load();
        const bool unplugAsked = m_unplugSeen != unplugSignals;
        const bool busyAsked = m_busySeen != busySignals;
        m_unplugSeen = unplugSignals;
        m_busySeen = busySignals;
        if (!m_config.signals)
            return;
        if (unplugAsked) {
            if (m_unplugged) {
                m_unplugged = false;
                logLine("plugged in");
            } else {
                unplugLocked();
            }
        }
        if (busyAsked) {
            if (m_config.usr2ChangesSize) {
                m_sizeChangeAsked = true;
            } else if (m_config.usr2TogglesEnospc) {
                m_enospc = !m_enospc;
                logLine(m_enospc ? "no bandwidth" : "bandwidth");
            } else {
                m_busy = !m_busy;
                logLine(m_busy ? "busy" : "free");
            }
        }
    }

    // The input changes its size: the stream fails, and only the new size
    // is offered from then on.
    void changeSizeLocked()
    {
        m_sizeChanged = true;
        m_streamError = true;
        logLine("input changed to " + std::to_string(m_config.changeWidth) + "x" +
                std::to_string(m_config.changeHeight));
        Config& config = const_cast<Config&>(m_config);
        for (FormatOffer& format : config.formats) {
            SizeOffer changed = format.sizes.front();
            changed.stepwise = false;
            changed.width = m_config.changeWidth;
            changed.height = m_config.changeHeight;
            format.sizes = {changed};
        }
        if (m_owner >= 0) {
            const uint64_t one = 1;
            [[maybe_unused]] const ssize_t written = ::write(m_owner, &one, sizeof one);
        }
        m_changed.notify_all();
    }

    void unplugLocked()
    {
        m_unplugged = true;
        ++m_generation;
        logLine("unplugged");
        // Wake every waiter: their next call finds the node gone.
        for (const auto& entry : m_nodes) {
            const uint64_t one = 1;
            [[maybe_unused]] const ssize_t written = ::write(entry.first, &one, sizeof one);
        }
        m_changed.notify_all();
    }

    const FormatOffer* offeredFormat(uint32_t fourcc) const
    {
        for (const FormatOffer& format : m_config.formats)
            if (format.fourcc == fourcc)
                return &format;
        return nullptr;
    }

    const SizeOffer* sizeAt(uint32_t fourcc, uint32_t w, uint32_t h) const
    {
        if (const FormatOffer* format = offeredFormat(fourcc))
            for (const SizeOffer& size : format->sizes)
                if (size.holds(w, h))
                    return &size;
        return nullptr;
    }

    // A rate in thousandths of frames per second as an interval: NTSC's
    // x/1001 rates exactly.
    static v4l2_fract intervalOf(uint32_t milliFps)
    {
        const uint32_t ntsc = static_cast<uint32_t>(std::lround(milliFps * 1.001));
        if (ntsc % 1000 == 0 && milliFps % 1000 != 0)
            return {1001, ntsc};
        const uint32_t divisor = std::gcd(1000u, milliFps);
        return {1000 / std::max(1u, divisor), milliFps / std::max(1u, divisor)};
    }
    static std::string fpsText(uint32_t milliFps)
    {
        char text[32];
        std::snprintf(text, sizeof text, milliFps % 1000 == 0 ? "%.0f" : "%.2f", milliFps / 1000.0);
        return text;
    }

    // The offered rates at a size of a format (empty when the size is not
    // offered).
    std::vector<uint32_t> ratesAt(uint32_t fourcc, uint32_t w, uint32_t h) const
    {
        if (const FormatOffer* format = offeredFormat(fourcc))
            for (const SizeOffer& size : format->sizes)
                if (size.holds(w, h))
                    return size.rates;
        return {};
    }

    static uint32_t pixelBytes(uint32_t fourcc)
    {
        switch (fourcc) {
        case V4L2_PIX_FMT_YUYV:
        case V4L2_PIX_FMT_UYVY:
        case V4L2_PIX_FMT_Y16:
            return 2;
        case V4L2_PIX_FMT_NV12:
        case V4L2_PIX_FMT_GREY:
            return 1;
        default:
            return 0;
        }
    }

    // The line length: the width, or the configured stride where wider.
    uint32_t bytesPerLine(uint32_t fourcc, uint32_t width) const
    {
        return pixelBytes(fourcc) * std::max(width, m_config.stride);
    }

    uint32_t imageSize(uint32_t fourcc, uint32_t width, uint32_t height) const
    {
        const uint32_t line = bytesPerLine(fourcc, width);
        switch (fourcc) {
        case V4L2_PIX_FMT_NV12:
            return line * height * 3 / 2;
        case V4L2_PIX_FMT_YUYV:
        case V4L2_PIX_FMT_UYVY:
        case V4L2_PIX_FMT_GREY:
        case V4L2_PIX_FMT_Y16:
            return line * height;
        default: // compressed: room for the worst case
            return width * height * 2;
        }
    }

    // What S_FMT and TRY_FMT make of a request: a format the node offers
    // (the first one for any other) at its offered size nearest to the one
    // asked for, as drivers do.
    void adjust(v4l2_pix_format& pix) const
    {
        const FormatOffer* format = offeredFormat(pix.pixelformat);
        if (!format)
            format = &m_config.formats.front();
        long best = -1;
        uint32_t bestW = 0, bestH = 0;
        for (const SizeOffer& size : format->sizes) {
            uint32_t w = size.width, h = size.height;
            if (size.stepwise) {
                const auto fit = [](uint32_t want, uint32_t low, uint32_t high, uint32_t step) {
                    const uint32_t clamped = std::clamp(want, low, high);
                    return low + (clamped - low) / step * step;
                };
                w = fit(pix.width, size.width, size.maxWidth, size.stepWidth);
                h = fit(pix.height, size.height, size.maxHeight, size.stepHeight);
            }
            const long distance = std::labs(static_cast<long>(w) - static_cast<long>(pix.width)) +
                                  std::labs(static_cast<long>(h) - static_cast<long>(pix.height));
            if (best < 0 || distance < best) {
                best = distance;
                bestW = w;
                bestH = h;
            }
        }
        pix.pixelformat = format->fourcc;
        pix.width = bestW;
        pix.height = bestH;
        pix.field = m_config.interlaced ? V4L2_FIELD_INTERLACED : V4L2_FIELD_NONE;
        pix.bytesperline = bytesPerLine(format->fourcc, bestW);
        pix.sizeimage = imageSize(format->fourcc, bestW, bestH);
        pix.colorspace = V4L2_COLORSPACE_SRGB;
    }

    // The offered rate nearest to `wanted` at the current format and size.
    uint32_t nearestRate(uint32_t wanted) const
    {
        const std::vector<uint32_t> rates = ratesAt(m_fourcc, m_width, m_height);
        if (rates.empty())
            return m_rate;
        uint32_t best = rates.front();
        for (const uint32_t rate : rates)
            if (std::labs(static_cast<long>(rate) - static_cast<long>(wanted)) <
                std::labs(static_cast<long>(best) - static_cast<long>(wanted)))
                best = rate;
        return best;
    }

    size_t bufferStride() const
    {
        const size_t page = 4096;
        return (imageSize(m_fourcc, m_width, m_height) + page - 1) / page * page;
    }

    // Stops the owner's stream; the producer thread is returned for joining
    // outside the lock, before freeBuffersLocked() unmaps what it writes into.
    std::thread stopProducerLocked()
    {
        m_streaming = false;
        m_changed.notify_all();
        return std::move(m_producer);
    }

    void freeBuffersLocked()
    {
        if (m_mapped)
            ::munmap(m_mapped, m_mappedLength);
        m_mapped = nullptr;
        if (m_memfd >= 0)
            libc().close(m_memfd);
        m_memfd = -1;
        m_buffers.clear();
        m_queued.clear();
        m_done.clear();
        m_owner = -1;
        m_streamError = false;
    }

    // Stops the stream and frees the buffers of the owner; the lock is held
    // on entry and on return, and let go while the producer ends.
    void releaseStream(std::unique_lock<std::mutex>& guard)
    {
        std::thread producer = stopProducerLocked();
        if (producer.joinable()) {
            guard.unlock();
            producer.join();
            guard.lock();
        }
        freeBuffersLocked();
    }

    void produce(unsigned streamGeneration);
    void fill(size_t index, uint32_t sequence);

    const Config m_config;
    ino_t m_devInode = 0;
    dev_t m_devDevice = 0;

    std::mutex m_lock;
    std::condition_variable m_changed;
    // Guarded by m_lock:
    std::map<int, OpenNode> m_nodes;
    std::map<DIR*, int> m_listings;
    unsigned m_unplugSeen = 0, m_busySeen = 0;
    bool m_unplugged = false;
    bool m_busy = false;
    bool m_enospc = false;
    std::chrono::steady_clock::time_point m_silentUntil{};
    bool m_silenceDone = false;
    unsigned m_generation = 0;
    uint32_t m_fourcc = 0, m_width = 0, m_height = 0, m_rate = 30000; // m_rate: thousandths of fps
    bool m_sizeChanged = false;
    bool m_sizeChangeAsked = false;
    long m_framesMade = 0; // every frame of the process, for the switches
    int m_owner = -1;      // the descriptor that requested the buffers
    int m_memfd = -1;
    unsigned char* m_mapped = nullptr;
    size_t m_mappedLength = 0;
    std::vector<Buffer> m_buffers;
    std::deque<size_t> m_queued;
    std::deque<size_t> m_done;
    bool m_streaming = false;
    bool m_streamError = false;
    unsigned m_streamGeneration = 0;
    long m_streamFrames = 0, m_streamDropped = 0;
    std::thread m_producer;
    std::chrono::steady_clock::time_point m_lastDequeue = std::chrono::steady_clock::now();
    // The frames the stream shows, made by its producer when it starts and
    // kept for the next stream of the same format and size. Only a producer
    // touches them, under m_contentLock (taken before m_lock), so a stream's
    // producer never reads them while the next one replaces them.
    std::mutex m_contentLock;
    StreamContent m_content;
    RawLayout currentLayout() const;
    bool prepareStream(unsigned streamGeneration);
    void prepareNextFrame();
    void fillPlain(unsigned char* data, Buffer& buffer, uint32_t sequence);
};

// The devices of V4L2EMU, never destroyed: threads may outlive exit.
const std::vector<Device*>& devices()
{
    static const std::vector<Device*>* instances = [] {
        auto* made = new std::vector<Device*>;
        const char* text = std::getenv("V4L2EMU");
        std::stringstream configs(text ? text : "");
        for (std::string config; std::getline(configs, config, '|');)
            made->push_back(new Device(config));
        if (made->empty())
            made->push_back(new Device(""));
        struct sigaction action {};
        action.sa_flags = SA_RESTART;
        action.sa_handler = onUnplugSignal;
        sigaction(SIGUSR1, &action, nullptr);
        action.sa_handler = onBusySignal;
        sigaction(SIGUSR2, &action, nullptr);
        return made;
    }();
    return *instances;
}

// The device a path names (which: 0 its capture node, 1 its metadata node).
Device* deviceOfPath(const char* path, int& which)
{
    for (Device* device : devices())
        if ((which = device->nodeOfPath(path)) >= 0)
            return device;
    return nullptr;
}

// The device that handed out a descriptor.
Device* deviceOfFd(int fd)
{
    if (fd < 0)
        return nullptr;
    for (Device* device : devices())
        if (device->owns(fd))
            return device;
    return nullptr;
}

// The signal handlers are in place before the program's main() runs.
__attribute__((constructor)) void startEmulation()
{
    devices();
}

constexpr uint32_t kLiveRows = 80;

// The plain picture: the band in rows 0 to 39 where the frame is wide
// enough, a block that moves 8 pixels a frame in rows 40 to 79, a grey ramp
// below. Only the first kLiveRows rows change from frame to frame, so the
// rest is written once per buffer.
void Device::fillPlain(unsigned char* data, Buffer& buffer, uint32_t sequence)
{
    const uint32_t w = m_width, h = m_height;
    const uint32_t marker = (sequence * 8) % std::max(1u, w);
    const auto luma = [&](uint32_t x, uint32_t y) -> unsigned char {
        if (y < static_cast<uint32_t>(kSequenceBlockSize) && w >= kSequenceBandWidth &&
            x < kSequenceBandWidth)
            return bandBit(sequence, static_cast<int>(x)) ? kBandBright : kBandDark;
        if (y >= 40 && y < kLiveRows && x >= marker && x < marker + 16)
            return 235;
        return static_cast<unsigned char>(60 + (x * 120 / std::max(1u, w)));
    };
    const size_t line = bytesPerLine(m_fourcc, w);
    const uint32_t rows = buffer.filledOnce ? std::min(h, kLiveRows) : h;
    if (!buffer.filledOnce && line > 0)
        std::memset(data, kPadding, imageSize(m_fourcc, w, h)); // the padding shows as noise
    switch (m_fourcc) {
    case V4L2_PIX_FMT_YUYV:
    case V4L2_PIX_FMT_UYVY: {
        const bool yFirst = m_fourcc == V4L2_PIX_FMT_YUYV;
        for (uint32_t y = 0; y < rows; ++y) {
            unsigned char* row = data + static_cast<size_t>(y) * line;
            for (uint32_t x = 0; x < w; ++x) {
                row[2 * x + (yFirst ? 0 : 1)] = luma(x, y);
                row[2 * x + (yFirst ? 1 : 0)] = 128;
            }
        }
        break;
    }
    case V4L2_PIX_FMT_GREY:
    case V4L2_PIX_FMT_Y16: {
        const bool wide = m_fourcc == V4L2_PIX_FMT_Y16;
        for (uint32_t y = 0; y < rows; ++y) {
            unsigned char* row = data + static_cast<size_t>(y) * line;
            for (uint32_t x = 0; x < w; ++x) {
                // Full-range grey: the band's limited-range levels stretched.
                const unsigned char value =
                    static_cast<unsigned char>(std::clamp((luma(x, y) - 16) * 255 / 219, 0, 255));
                if (wide) {
                    row[2 * x] = 0x5A; // the low byte, which an 8-bit picture drops
                    row[2 * x + 1] = value;
                } else {
                    row[x] = value;
                }
            }
        }
        break;
    }
    default: { // NV12
        for (uint32_t y = 0; y < rows; ++y)
            for (uint32_t x = 0; x < w; ++x)
                data[static_cast<size_t>(y) * line + x] = luma(x, y);
        if (!buffer.filledOnce)
            std::memset(data + line * h, 128, line * h / 2);
        break;
    }
    }
    buffer.bytesused = imageSize(m_fourcc, w, h);
    buffer.filledOnce = true;
}

RawLayout Device::currentLayout() const
{
    return {m_fourcc, static_cast<int>(m_width), static_cast<int>(m_height),
            bytesPerLine(m_fourcc, m_width), imageSize(m_fourcc, m_width, m_height)};
}

// The frames made before the first one is delivered: all of them, unless
// that takes longer than this; the rest then follow one after each frame
// delivered, so even a busy machine's first frame comes well within the
// second after which the reader tells the operator that the device is silent.
constexpr double kUpFrontSeconds = 0.3;

// Makes the stream's frames (up front) unless those of the last stream
// fit; false when the stream was stopped meanwhile. Called by the producer
// with m_contentLock held and m_lock not.
bool Device::prepareStream(unsigned streamGeneration)
{
    RawLayout layout;
    {
        std::lock_guard guard(m_lock);
        layout = currentLayout();
    }
    const bool compressed = pixelBytes(layout.fourcc) == 0;
    if (!compressed && m_config.plainContent)
        return true;
    if (!m_content.isFor(layout, compressed))
        m_content.begin(layout, compressed);
    const auto started = std::chrono::steady_clock::now();
    while (!m_content.complete()) {
        const double spent =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        if (m_content.frameCount() > 0 && spent >= kUpFrontSeconds)
            return true;
        {
            std::lock_guard guard(m_lock);
            if (!m_streaming || m_streamGeneration != streamGeneration)
                return false;
        }
        prepareNextFrame();
    }
    return true;
}

// Makes one more of the stream's frames, and logs their size once all are
// made (they count in the process's memory). m_contentLock held.
void Device::prepareNextFrame()
{
    if (m_content.complete())
        return;
    m_content.makeFrame();
    if (!m_content.complete())
        return;
    const RawLayout layout = currentLayout();
    char text[160];
    std::snprintf(text, sizeof text, "prepared %zu frames of %s %dx%d (%zu bytes) in %.2f s",
                  m_content.frameCount(), fourccText(layout.fourcc).c_str(), layout.width,
                  layout.height, m_content.bytes(), m_content.makingSeconds());
    logLine(text);
}

void Device::fill(size_t index, uint32_t sequence)
{
    unsigned char* data = m_mapped + index * bufferStride();
    Buffer& buffer = m_buffers[index];
    const bool compressed = pixelBytes(m_fourcc) == 0;
    if (m_content.isFor(currentLayout(), compressed) && m_content.frameCount() > 0) {
        buffer.bytesused = static_cast<uint32_t>(m_content.write(sequence, data, bufferStride()));
        buffer.filledOnce = false; // a later plain frame must write its whole picture
    } else {
        fillPlain(data, buffer, sequence);
    }
    // Damage as a busy USB bus makes it, counted by the frames of the stream.
    const long number = static_cast<long>(sequence) + 1;
    const auto every = [number](long period) { return period > 0 && number % period == 0; };
    buffer.error = every(m_config.errorEvery);
    if (every(m_config.emptyEvery)) {
        buffer.bytesused = 0;
    } else if (every(m_config.shortEvery)) {
        buffer.bytesused /= 2;
        buffer.filledOnce = false; // its rows are written again next time
    } else if (every(m_config.corruptEvery) && m_fourcc == V4L2_PIX_FMT_MJPEG &&
               buffer.bytesused > 8) {
        data[2] = 0xFF; // the first marker becomes JPG (0xC8), which no decoder reads
        data[3] = 0xC8;
    }
    if (buffer.error || buffer.bytesused == 0 || every(m_config.shortEvery) ||
        every(m_config.corruptEvery))
        logLine("frame " + std::to_string(sequence) + " damaged");
    buffer.sequence = sequence;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    buffer.timestamp.tv_sec = now.tv_sec;
    buffer.timestamp.tv_usec = now.tv_nsec / 1000;
}

// The device's side of a stream: one frame per frame period into the oldest
// queued buffer; a period without a queued buffer loses its frame.
void Device::produce(unsigned streamGeneration)
{
    using Clock = std::chrono::steady_clock;
    std::lock_guard contentGuard(m_contentLock);
    if (!prepareStream(streamGeneration))
        return;
    auto next = Clock::now();
    uint32_t sequence = 0;
    std::unique_lock guard(m_lock);
    for (;;) {
        const double period = (m_config.halfRate ? 2000.0 : 1000.0) / std::max(1u, m_rate);
        next += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(period));
        m_changed.wait_until(
            guard, next, [&] { return !m_streaming || m_streamGeneration != streamGeneration; });
        if (!m_streaming || m_streamGeneration != streamGeneration)
            return;
        applySignals();
        if (m_unplugged || m_streamError)
            continue;
        if (Clock::now() < m_silentUntil)
            continue;
        if (!m_silenceDone && m_config.silentAfter > 0 && m_framesMade >= m_config.silentAfter) {
            m_silenceDone = true;
            m_silentUntil =
                Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(m_config.silentSeconds));
            logLine("silent");
            continue;
        }
        ++m_framesMade;
        ++m_streamFrames;
        if (m_queued.empty()) {
            ++m_streamDropped;
            const double idle = std::chrono::duration<double>(Clock::now() - m_lastDequeue).count();
            logLine("frame " + std::to_string(sequence) + " lost: no free buffer, last dequeue " +
                    std::to_string(static_cast<int>(idle * 1000)) + " ms ago");
        } else {
            const size_t index = m_queued.front();
            m_queued.pop_front();
            guard.unlock(); // the owner may dequeue other buffers meanwhile
            fill(index, sequence);
            prepareNextFrame(); // only while the stream's first second lasts
            guard.lock();
            if (!m_streaming || m_streamGeneration != streamGeneration)
                return;
            m_buffers[index].state = Buffer::Done;
            m_done.push_back(index);
            const uint64_t one = 1;
            [[maybe_unused]] const ssize_t written = ::write(m_owner, &one, sizeof one);
            m_changed.notify_all();
        }
        ++sequence;
        if (m_config.sequenceJumpAfter > 0 && m_streamFrames == m_config.sequenceJumpAfter) {
            sequence += m_config.sequenceJump;
            logLine("frame numbers jump by " + std::to_string(m_config.sequenceJump));
        }
        if (m_config.unplugAfter > 0 && m_framesMade == m_config.unplugAfter)
            unplugLocked();
        if (!m_sizeChanged && m_config.changeWidth > 0 &&
            (m_sizeChangeAsked ||
             (m_config.sizeChangeAfter > 0 && m_framesMade == m_config.sizeChangeAfter)))
            changeSizeLocked();
    }
}

int Device::ioctl(int fd, unsigned long request, void* argument)
{
    std::unique_lock guard(m_lock);
    applySignals();
    const auto found = m_nodes.find(fd);
    if (found == m_nodes.end()) {
        errno = EBADF;
        return -1;
    }
    const OpenNode node = found->second;
    if (node.generation != m_generation || m_unplugged) {
        errno = ENODEV;
        return -1;
    }
    const auto fail = [](int error) {
        errno = error;
        return -1;
    };

    if (request == VIDIOC_QUERYCAP) {
        auto* cap = static_cast<v4l2_capability*>(argument);
        std::memset(cap, 0, sizeof *cap);
        std::snprintf(reinterpret_cast<char*>(cap->driver), sizeof cap->driver, "v4l2emu");
        std::snprintf(reinterpret_cast<char*>(cap->card), sizeof cap->card, "%s",
                      m_config.card.c_str());
        if (m_config.bus.empty())
            std::snprintf(reinterpret_cast<char*>(cap->bus_info), sizeof cap->bus_info,
                          "usb-emu-%d", m_config.node);
        else
            std::snprintf(reinterpret_cast<char*>(cap->bus_info), sizeof cap->bus_info, "%s",
                          m_config.bus.c_str());
        cap->version = 0x060100;
        cap->capabilities = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING |
                            V4L2_CAP_DEVICE_CAPS;
        cap->device_caps =
            (node.meta ? V4L2_CAP_META_CAPTURE : V4L2_CAP_VIDEO_CAPTURE) | V4L2_CAP_STREAMING;
        return 0;
    }
    if (node.meta)
        return fail(EINVAL);

    switch (request) {
    case VIDIOC_ENUM_FMT: {
        auto* desc = static_cast<v4l2_fmtdesc*>(argument);
        if (desc->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || desc->index >= m_config.formats.size())
            return fail(EINVAL);
        const uint32_t index = desc->index;
        const uint32_t code = m_config.formats[index].fourcc;
        std::memset(desc, 0, sizeof *desc);
        desc->index = index;
        desc->type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        desc->pixelformat = code;
        desc->flags = pixelBytes(code) == 0 ? V4L2_FMT_FLAG_COMPRESSED : 0;
        std::snprintf(reinterpret_cast<char*>(desc->description), sizeof desc->description, "%s",
                      fourccText(code).c_str());
        return 0;
    }
    case VIDIOC_ENUM_FRAMESIZES: {
        auto* sizes = static_cast<v4l2_frmsizeenum*>(argument);
        const FormatOffer* format = offeredFormat(sizes->pixel_format);
        if (!format || sizes->index >= format->sizes.size())
            return fail(EINVAL);
        const SizeOffer& size = format->sizes[sizes->index];
        if (size.stepwise) {
            if (sizes->index != 0)
                return fail(EINVAL);
            sizes->type = V4L2_FRMSIZE_TYPE_STEPWISE;
            sizes->stepwise = {size.width,  size.maxWidth,  size.stepWidth,
                               size.height, size.maxHeight, size.stepHeight};
        } else {
            sizes->type = V4L2_FRMSIZE_TYPE_DISCRETE;
            sizes->discrete = {size.width, size.height};
        }
        return 0;
    }
    case VIDIOC_ENUM_FRAMEINTERVALS: {
        auto* interval = static_cast<v4l2_frmivalenum*>(argument);
        const std::vector<uint32_t> rates =
            ratesAt(interval->pixel_format, interval->width, interval->height);
        const SizeOffer* size = sizeAt(interval->pixel_format, interval->width, interval->height);
        if (size && size->continuous) {
            if (interval->index != 0)
                return fail(EINVAL);
            interval->type = V4L2_FRMIVAL_TYPE_CONTINUOUS;
            interval->stepwise = {{1, size->maxFps}, {1, size->minFps}, {1, 1}};
            return 0;
        }
        if (interval->index >= rates.size())
            return fail(EINVAL);
        interval->type = V4L2_FRMIVAL_TYPE_DISCRETE;
        interval->discrete = intervalOf(rates[interval->index]);
        return 0;
    }
    case VIDIOC_G_FMT: {
        auto* format = static_cast<v4l2_format*>(argument);
        if (format->type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
            return fail(EINVAL);
        std::memset(&format->fmt.pix, 0, sizeof format->fmt.pix);
        format->fmt.pix.pixelformat = m_fourcc;
        format->fmt.pix.width = m_width;
        format->fmt.pix.height = m_height;
        adjust(format->fmt.pix);
        return 0;
    }
    case VIDIOC_TRY_FMT:
    case VIDIOC_S_FMT: {
        auto* format = static_cast<v4l2_format*>(argument);
        if (format->type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
            return fail(EINVAL);
        const std::string asked = fourccText(format->fmt.pix.pixelformat) + " " +
                                  std::to_string(format->fmt.pix.width) + "x" +
                                  std::to_string(format->fmt.pix.height);
        const bool set = request == VIDIOC_S_FMT;
        if (set && (m_busy || (m_owner >= 0 && m_owner != fd) || (m_streaming && m_owner == fd))) {
            logLine("S_FMT " + asked + " -> EBUSY");
            return fail(EBUSY);
        }
        adjust(format->fmt.pix);
        if (set) {
            m_fourcc = format->fmt.pix.pixelformat;
            m_width = format->fmt.pix.width;
            m_height = format->fmt.pix.height;
            m_rate = nearestRate(m_rate);
            logLine("S_FMT " + asked + " -> " + fourccText(m_fourcc) + " " +
                    std::to_string(m_width) + "x" + std::to_string(m_height));
        }
        return 0;
    }
    case VIDIOC_G_PARM:
    case VIDIOC_S_PARM: {
        auto* parm = static_cast<v4l2_streamparm*>(argument);
        if (parm->type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
            return fail(EINVAL);
        if (request == VIDIOC_S_PARM) {
            const v4l2_fract asked = parm->parm.capture.timeperframe;
            const uint32_t wanted = asked.numerator == 0
                                        ? m_rate
                                        : static_cast<uint32_t>(std::lround(
                                              1000.0 * asked.denominator / asked.numerator));
            const SizeOffer* size = sizeAt(m_fourcc, m_width, m_height);
            if (size && size->continuous)
                m_rate = std::clamp(wanted, size->minFps * 1000, size->maxFps * 1000);
            else
                m_rate = nearestRate(wanted);
            logLine("S_PARM " + fpsText(wanted) + " -> " + fpsText(m_rate));
        }
        std::memset(&parm->parm, 0, sizeof parm->parm);
        parm->parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
        parm->parm.capture.timeperframe = intervalOf(m_rate);
        parm->parm.capture.readbuffers = 0;
        return 0;
    }
    case VIDIOC_REQBUFS: {
        auto* req = static_cast<v4l2_requestbuffers*>(argument);
        if (req->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || req->memory != V4L2_MEMORY_MMAP)
            return fail(EINVAL);
        if (req->count == 0) {
            if (m_owner == fd)
                releaseStream(guard);
            else if (m_owner >= 0) {
                return fail(EBUSY);
            }
            return 0;
        }
        if (m_busy || (m_owner >= 0 && m_owner != fd) || m_streaming) {
            logLine("REQBUFS -> EBUSY");
            return fail(EBUSY);
        }
        if (m_owner == fd) // a second request replaces the buffers
            releaseStream(guard);
        const uint32_t count = std::clamp<uint32_t>(req->count, 2, 32);
        const size_t stride = bufferStride();
        m_memfd = memfd_create("v4l2emu", MFD_CLOEXEC);
        if (m_memfd < 0 || ftruncate(m_memfd, static_cast<off_t>(stride * count)) != 0)
            return fail(ENOMEM);
        m_mappedLength = stride * count;
        m_mapped = static_cast<unsigned char*>(
            libc().mmap(nullptr, m_mappedLength, PROT_READ | PROT_WRITE, MAP_SHARED, m_memfd, 0));
        if (m_mapped == MAP_FAILED) {
            m_mapped = nullptr;
            return fail(ENOMEM);
        }
        m_buffers.assign(count, Buffer{});
        m_owner = fd;
        req->count = count;
        logLine("REQBUFS " + std::to_string(count) + " (" + std::to_string(stride * count) +
                " bytes)");
        return 0;
    }
    case VIDIOC_QUERYBUF:
    case VIDIOC_QBUF:
    case VIDIOC_DQBUF: {
        auto* buf = static_cast<v4l2_buffer*>(argument);
        if (buf->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || buf->memory != V4L2_MEMORY_MMAP)
            return fail(EINVAL);
        if (fd != m_owner)
            return fail(EBUSY);
        if (request != VIDIOC_QUERYBUF && m_streamError)
            return fail(EIO);
        const uint32_t length = static_cast<uint32_t>(imageSize(m_fourcc, m_width, m_height));
        if (request == VIDIOC_DQBUF) {
            while (m_done.empty()) {
                if (node.nonblocking)
                    return fail(EAGAIN);
                m_changed.wait(guard);
                if (m_unplugged || m_generation != node.generation)
                    return fail(ENODEV);
                if (m_streamError)
                    return fail(EIO);
                if (!m_streaming)
                    return fail(EINVAL);
            }
            const size_t index = m_done.front();
            m_done.pop_front();
            m_lastDequeue = std::chrono::steady_clock::now();
            uint64_t count = 0;
            [[maybe_unused]] const ssize_t got = ::read(fd, &count, sizeof count);
            Buffer& buffer = m_buffers[index];
            buffer.state = Buffer::User;
            buf->index = static_cast<uint32_t>(index);
            buf->bytesused = buffer.bytesused;
            buf->sequence = buffer.sequence;
            buf->timestamp = buffer.timestamp;
            buf->field = V4L2_FIELD_NONE;
            buf->length = length;
            buf->m.offset = static_cast<uint32_t>(index * bufferStride());
            buf->flags = V4L2_BUF_FLAG_MAPPED | V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC |
                         (buffer.error ? V4L2_BUF_FLAG_ERROR : 0);
            return 0;
        }
        if (buf->index >= m_buffers.size())
            return fail(EINVAL);
        Buffer& buffer = m_buffers[buf->index];
        if (request == VIDIOC_QBUF) {
            if (buffer.state != Buffer::User)
                return fail(EINVAL);
            buffer.state = Buffer::Queued;
            m_queued.push_back(buf->index);
        }
        buf->length = length;
        buf->m.offset = static_cast<uint32_t>(buf->index * bufferStride());
        buf->bytesused = buffer.bytesused;
        buf->flags = V4L2_BUF_FLAG_MAPPED | V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC |
                     (buffer.state == Buffer::Queued ? V4L2_BUF_FLAG_QUEUED : 0) |
                     (buffer.state == Buffer::Done ? V4L2_BUF_FLAG_DONE : 0);
        return 0;
    }
    case VIDIOC_STREAMON: {
        if (fd != m_owner || m_busy)
            return fail(EBUSY);
        if (m_streaming)
            return 0;
        if (m_enospc) {
            logLine("STREAMON -> ENOSPC");
            return fail(ENOSPC);
        }
        m_streaming = true;
        m_streamFrames = 0;
        m_streamDropped = 0;
        m_lastDequeue = std::chrono::steady_clock::now();
        const unsigned generation = ++m_streamGeneration;
        logLine("STREAMON " + fourccText(m_fourcc) + " " + std::to_string(m_width) + "x" +
                std::to_string(m_height) + " " + fpsText(m_rate) + " fps");
        m_producer = std::thread([this, generation] { produce(generation); });
        pthread_setname_np(m_producer.native_handle(), "v4l2emu-device");
        return 0;
    }
    case VIDIOC_STREAMOFF: {
        if (fd != m_owner)
            return fail(EINVAL);
        if (!m_streaming)
            return 0;
        m_streaming = false;
        m_changed.notify_all();
        std::thread producer = std::move(m_producer);
        logLine("STREAMOFF after " + std::to_string(m_streamFrames) + " frames, " +
                std::to_string(m_streamDropped) + " without a free buffer");
        for (Buffer& buffer : m_buffers)
            buffer.state = Buffer::User;
        m_queued.clear();
        while (!m_done.empty()) {
            uint64_t count = 0;
            [[maybe_unused]] const ssize_t got = ::read(fd, &count, sizeof count);
            m_done.pop_front();
        }
        guard.unlock();
        if (producer.joinable())
            producer.join();
        return 0;
    }
    default:
        return fail(EINVAL);
    }
}

int openNode(const char* path, int flags)
{
    int which = -1;
    Device* device = deviceOfPath(path, which);
    if (!device)
        return -2;
    return device->open(which, flags);
}

int statNode(const char* path, struct stat* status)
{
    int which = -1;
    Device* device = deviceOfPath(path, which);
    if (!device)
        return -2;
    if (!device->plugged()) {
        errno = ENOENT;
        return -1;
    }
    device->fillStat(which, status);
    return 0;
}

mode_t modeArgument(int flags, va_list arguments)
{
    return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(arguments, int)) : 0;
}

struct dirent* readdirWith(ReaddirFn next, DIR* dir)
{
    const int saved = errno;
    struct dirent* entry = next(dir);
    if (entry || !devices().front()->isDevDirectory(dir))
        return entry;
    errno = saved;
    for (Device* device : devices())
        if (struct dirent* ours = device->nextEntry(dir))
            return ours;
    return nullptr;
}

} // namespace

extern "C" {

int open(const char* path, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = modeArgument(flags, arguments);
    va_end(arguments);
    const int fd = openNode(path, flags);
    return fd == -2 ? libc().open(path, flags, mode) : fd;
}

int open64(const char* path, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = modeArgument(flags, arguments);
    va_end(arguments);
    const int fd = openNode(path, flags);
    return fd == -2 ? libc().open64(path, flags, mode) : fd;
}

int __open_2(const char* path, int flags)
{
    return open(path, flags);
}

int __open64_2(const char* path, int flags)
{
    return open64(path, flags);
}

int openat(int dirfd, const char* path, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = modeArgument(flags, arguments);
    va_end(arguments);
    const int fd = openNode(path, flags);
    return fd == -2 ? libc().openat(dirfd, path, flags, mode) : fd;
}

int openat64(int dirfd, const char* path, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = modeArgument(flags, arguments);
    va_end(arguments);
    const int fd = openNode(path, flags);
    return fd == -2 ? libc().openat64(dirfd, path, flags, mode) : fd;
}

int close(int fd)
{
    if (Device* device = deviceOfFd(fd)) {
        device->close(fd);
        return 0;
    }
    return libc().close(fd);
}

int ioctl(int fd, unsigned long request, ...)
{
    va_list arguments;
    va_start(arguments, request);
    void* argument = va_arg(arguments, void*);
    va_end(arguments);
    if (Device* device = deviceOfFd(fd))
        return device->ioctl(fd, request, argument);
    return libc().ioctl(fd, request, argument);
}

void* mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset)
{
    if (Device* device = deviceOfFd(fd))
        return device->mmap(address, length, protection, flags, fd, offset);
    return libc().mmap(address, length, protection, flags, fd, offset);
}

void* mmap64(void* address, size_t length, int protection, int flags, int fd, off_t offset)
{
    if (Device* device = deviceOfFd(fd))
        return device->mmap(address, length, protection, flags, fd, offset);
    return libc().mmap64(address, length, protection, flags, fd, offset);
}

int poll(struct pollfd* fds, nfds_t count, int timeoutMs)
{
    const int ready = libc().poll(fds, count, timeoutMs);
    if (ready < 0)
        return ready;
    int result = ready;
    for (nfds_t i = 0; i < count; ++i) {
        Device* device = deviceOfFd(fds[i].fd);
        if (device && device->pollError(fds[i].fd)) {
            if (fds[i].revents == 0)
                ++result;
            fds[i].revents |= POLLERR;
        }
    }
    return result;
}

int stat(const char* path, struct stat* status)
{
    const int result = statNode(path, status);
    return result == -2 ? libc().stat(path, status) : result;
}

int stat64(const char* path, struct stat64* status)
{
    // Of the same layout as struct stat on 64-bit systems.
    const int result = statNode(path, reinterpret_cast<struct stat*>(status));
    return result == -2 ? libc().stat64(path, status) : result;
}

int lstat(const char* path, struct stat* status)
{
    const int result = statNode(path, status);
    return result == -2 ? libc().lstat(path, status) : result;
}

int lstat64(const char* path, struct stat64* status)
{
    // Of the same layout as struct stat on 64-bit systems.
    const int result = statNode(path, reinterpret_cast<struct stat*>(status));
    return result == -2 ? libc().lstat64(path, status) : result;
}

int fstatat(int dirfd, const char* path, struct stat* status, int flags)
{
    const int result = statNode(path, status);
    return result == -2 ? libc().fstatat(dirfd, path, status, flags) : result;
}

int fstatat64(int dirfd, const char* path, struct stat64* status, int flags)
{
    const int result = statNode(path, reinterpret_cast<struct stat*>(status));
    return result == -2 ? libc().fstatat64(dirfd, path, status, flags) : result;
}

int fstat(int fd, struct stat* status)
{
    if (Device* device = deviceOfFd(fd)) {
        device->fillStat(0, status);
        return 0;
    }
    return libc().fstat(fd, status);
}

int fstat64(int fd, struct stat64* status)
{
    if (Device* device = deviceOfFd(fd)) {
        device->fillStat(0, reinterpret_cast<struct stat*>(status));
        return 0;
    }
    return libc().fstat64(fd, status);
}

int __xstat(int version, const char* path, struct stat* status)
{
    const int result = statNode(path, status);
    return result == -2 ? libc().xstat(version, path, status) : result;
}

int __xstat64(int version, const char* path, struct stat64* status)
{
    const int result = statNode(path, reinterpret_cast<struct stat*>(status));
    return result == -2 ? libc().xstat64(version, path, status) : result;
}

int __lxstat(int version, const char* path, struct stat* status)
{
    const int result = statNode(path, status);
    return result == -2 ? libc().lxstat(version, path, status) : result;
}

int __lxstat64(int version, const char* path, struct stat64* status)
{
    const int result = statNode(path, reinterpret_cast<struct stat*>(status));
    return result == -2 ? libc().lxstat64(version, path, status) : result;
}

int __fxstat(int version, int fd, struct stat* status)
{
    if (Device* device = deviceOfFd(fd)) {
        device->fillStat(0, status);
        return 0;
    }
    return libc().fxstat(version, fd, status);
}

int __fxstat64(int version, int fd, struct stat64* status)
{
    if (Device* device = deviceOfFd(fd)) {
        device->fillStat(0, reinterpret_cast<struct stat*>(status));
        return 0;
    }
    return libc().fxstat64(version, fd, status);
}

struct dirent* readdir(DIR* dir)
{
    return readdirWith(libc().readdir, dir);
}

struct dirent64* readdir64(DIR* dir)
{
    return reinterpret_cast<struct dirent64*>(readdirWith(libc().readdir64, dir));
}

int closedir(DIR* dir)
{
    for (Device* device : devices())
        device->forgetListing(dir);
    return libc().closedir(dir);
}

} // extern "C"
