/*
 * Names a session's folder and files, writes pictures to disk, draws their thumbnails, and works
 * out recording rates and size limits. For a picture, the capture loop asks freeBytes, takes a
 * name from pictureName and uniquePath, then calls writePictureAtomically, and composeThumbnail
 * only once that succeeds. The functions keep no state between calls. File errors come back as
 * values: a short reason text, -1 for unknown space, 0 for no size limit. probeFileSizeFacts asks
 * the system, and largestFileBytes only calculates from its answer.
 */
#include "capture/capture_files.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <random>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <turbojpeg.h>

namespace fs = std::filesystem;

namespace capture_files {

namespace {

constexpr int kPictureQuality = 95;
constexpr int kThumbWidth = 189;
constexpr int kThumbPictureRows = 150;
constexpr int kThumbBandRows = 43;

bool pathTaken(const fs::path& path)
{
    std::error_code error;
    // A dangling link counts as taken too: renaming over it would replace it.
    const fs::file_status status = fs::symlink_status(path, error);
    // A path whose status cannot be read counts as free. This lets the unbounded search in
    // uniquePath end, and opening the file then gives the real reason.
    return fs::status_known(status) && status.type() != fs::file_type::not_found;
}

std::string errorText(int error)
{
    switch (error) {
    case ENOSPC:
    case EDQUOT:
        return "disk full";
    case ENOENT:
    case ENOTDIR:
        return "folder missing";
    default: {
        // The returned text is copied into the std::string before the local buffer goes away.
        char buffer[256];
        // GNU strerror_r: thread-safe, returns the text (maybe not in buffer).
        return strerror_r(error, buffer, sizeof buffer);
    }
    }
}

// Writes all of `data` to `fd`; false with errno set on failure.
bool writeAll(int fd, const std::vector<uchar>& data)
{
    std::size_t done = 0;
    while (done < data.size()) {
        // A write may take only part of the data: if 200 of 300 bytes go out, the next call starts
        // at offset 200 with 100 left.
        const ssize_t written = ::write(fd, data.data() + done, data.size() - done);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (written == 0) {
            // A write that returns 0 sets no errno, so one is set here; the caller turns it into a
            // reason, and without it the loop could spin forever.
            errno = ENOSPC;
            return false;
        }
        done += static_cast<std::size_t>(written);
    }
    return true;
}

// Opens a new temporary file "<name>.part-XXXXXX" beside `target`, created
// exclusively with the usual permissions (mkstemp would make it private).
int openTemporary(const fs::path& target, fs::path& temporary)
{
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device seed;
    std::mt19937 random(seed());
    // Both bounds are inclusive: the array holds 36 characters and the closing zero, so 37 - 2 =
    // 35 is the last usable index.
    std::uniform_int_distribution<int> pick(0, sizeof kLetters - 2);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string suffix = ".part-";
        for (int i = 0; i < 6; ++i)
            suffix += kLetters[pick(random)];
        // Each attempt starts again from the target, or the suffixes of earlier attempts would
        // pile up.
        temporary = target;
        temporary += suffix;
        // O_EXCL makes the existence check and the creation one step, so a file already there is
        // never opened or truncated.
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
}

} // namespace

fs::path sessionFolder(const std::string& destination, const std::string& referenceNumber,
                       const std::string& stamp)
{
    return fs::path(destination) / (referenceNumber + stamp);
}

std::string pictureName(const std::string& stamp)
{
    return stamp + ".jpg";
}

std::string recordingName(const std::string& referenceNumber, const std::string& stamp)
{
    return referenceNumber + stamp + ".avi";
}

fs::path uniquePath(const fs::path& folder, const std::string& name)
{
    fs::path candidate = folder / name;
    if (!pathTaken(candidate))
        return candidate;
    const fs::path asPath(name);
    const std::string stem = asPath.stem().string();
    const std::string extension = asPath.extension().string();
    // For "a.jpg" already taken this tries "a_2.jpg", then "a_3.jpg", and so on without an upper
    // limit.
    for (int n = 2;; ++n) {
        candidate = folder / (stem + "_" + std::to_string(n) + extension);
        if (!pathTaken(candidate))
            return candidate;
    }
}

cv::Mat composeThumbnail(const cv::Mat& bgrFrame, const std::string& line1,
                         const std::string& line2)
{
    cv::Mat tile(kThumbPictureRows + kThumbBandRows, kThumbWidth, CV_8UC3);
    // Both parts are views into the tile's pixels, so whatever is drawn in them lands in the tile
    // without a final assembly.
    cv::Mat picture = tile.rowRange(0, kThumbPictureRows);
    cv::Mat band = tile.rowRange(kThumbPictureRows, tile.rows);

    // Shares the caller's pixels at first; the conversions below change the type and so allocate
    // new storage, leaving the caller's image as it was.
    cv::Mat frame = bgrFrame;
    if (!frame.empty() && frame.depth() != CV_8U)
        frame.convertTo(frame, CV_8U);
    if (!frame.empty() && frame.channels() == 1)
        cv::cvtColor(frame, frame, cv::COLOR_GRAY2BGR);
    else if (!frame.empty() && frame.channels() == 4)
        cv::cvtColor(frame, frame, cv::COLOR_BGRA2BGR);
    if (frame.empty() || frame.channels() != 3) {
        picture.setTo(cv::Scalar::all(0));
    } else {
        cv::Mat resized;
        cv::resize(frame, resized, cv::Size(kThumbWidth, kThumbPictureRows));
        // Size and type already match the view, so the copy fills the tile's rows instead of
        // allocating a separate image.
        resized.copyTo(picture);
    }

    // Drawing on the band's own view clips the text at its edges.
    band.setTo(cv::Scalar::all(255));
    // The point is the left end of the text's baseline, counted within the band: y 15 is row 165
    // of the tile.
    cv::putText(band, line1, cv::Point(0, 15), cv::FONT_HERSHEY_DUPLEX, 0.45, cv::Scalar(0, 0, 0),
                1);
    cv::putText(band, line2, cv::Point(0, 35), cv::FONT_HERSHEY_DUPLEX, 0.45, cv::Scalar(0, 0, 0),
                1);

    cv::cvtColor(tile, tile, cv::COLOR_BGR2RGB);
    return tile;
}

bool encodeJpeg(const cv::Mat& image, std::vector<unsigned char>& encoded)
{
    encoded.clear();
    int pixelFormat = 0;
    int subsampling = 0;
    if (image.type() == CV_8UC3) {
        pixelFormat = TJPF_BGR;
        subsampling = TJSAMP_420;
    } else if (image.type() == CV_8UC1) {
        pixelFormat = TJPF_GRAY;
        subsampling = TJSAMP_GRAY;
    } else {
        return false;
    }
    // A default-constructed Mat has type CV_8UC1 and passes the type test above, so emptiness
    // needs its own check.
    if (image.empty())
        return false;
    tjhandle encoder = tjInitCompress();
    if (!encoder)
        return false;
    // A null pointer and zero size make TurboJPEG allocate the output itself, which is why tjFree
    // has to release it.
    unsigned char* bytes = nullptr;
    unsigned long size = 0;
    // The accurate DCT, as the pictures have always been written; TurboJPEG
    // would otherwise take the fast one.
    const int status =
        tjCompress2(encoder, image.data, image.cols, static_cast<int>(image.step), image.rows,
                    pixelFormat, &bytes, &size, subsampling, kPictureQuality, TJFLAG_ACCURATEDCT);
    if (status == 0 && bytes && size > 0)
        encoded.assign(bytes, bytes + size);
    tjFree(bytes);
    tjDestroy(encoder);
    return !encoded.empty();
}

std::string writePictureAtomically(const cv::Mat& bgrFrame, const fs::path& target)
{
    if (bgrFrame.empty())
        return "no frame";
    std::vector<uchar> encoded;
    if (!encodeJpeg(bgrFrame, encoded))
        return "the picture could not be encoded";

    fs::path temporary;
    // The temporary file shares the target's folder because rename cannot move a file across file
    // systems.
    const int fd = openTemporary(target, temporary);
    if (fd < 0)
        return errorText(errno);

    // Keeps the first error: later calls such as close and unlink may overwrite errno. The data is
    // synced before the rename, so that a crash cannot leave the final name on a half-written
    // picture.
    int failure = 0;
    if (!writeAll(fd, encoded))
        failure = errno;
    else if (::fsync(fd) != 0)
        failure = errno;
    if (::close(fd) != 0 && failure == 0)
        failure = errno;
    if (failure == 0 && ::rename(temporary.c_str(), target.c_str()) != 0)
        failure = errno;
    if (failure != 0) {
        ::unlink(temporary.c_str());
        return errorText(failure);
    }

    // Make the new name itself durable; a failure here loses nothing already
    // written, so it is not reported.
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    const int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd >= 0) {
        ::fsync(folderFd);
        ::close(folderFd);
    }
    return {};
}

double recordingRate(double measuredRate, double nominalRate)
{
    double rate = measuredRate - 1.0;
    if (!std::isfinite(rate) || rate <= 1.0)
        rate = std::isfinite(nominalRate) && nominalRate > 0.0 ? nominalRate : 25.0;
    // The writer turns the rate into n / 10^k and MPEG-4 takes n up to 65535.
    constexpr double kLargestNumerator = 65535.0;
    // Takes the finest scale whose numerator fits: 59.94 gives 5994 / 100, while 1000 would need
    // 100000 at two decimals and so becomes 10000 / 10.
    for (double scale : {100.0, 10.0, 1.0}) {
        const double numerator = std::round(rate * scale);
        if (numerator <= kLargestNumerator && numerator >= 1.0)
            return numerator / scale;
    }
    // Reached when no scale fits: rates above 65535 end at 65535, and a nominal rate such as
    // 0.004, which rounds to 0 at each scale, becomes 1.
    return std::clamp(std::round(rate), 1.0, kLargestNumerator);
}

long long freeBytes(const fs::path& folder)
{
    fs::path probe = folder.empty() ? fs::path(".") : folder;
    std::error_code error;
    while (!fs::exists(probe, error)) {
        // Stops at a root, which is its own parent, or at a relative name with no parent left; the
        // current folder is asked instead.
        if (!probe.has_parent_path() || probe.parent_path() == probe) {
            probe = fs::path(".");
            break;
        }
        probe = probe.parent_path();
    }
    const fs::space_info space = fs::space(probe, error);
    if (error || space.available == static_cast<std::uintmax_t>(-1))
        return -1;
    return static_cast<long long>(space.available);
}

std::string continuationName(const std::string& firstName, int part)
{
    const fs::path asPath(firstName);
    return asPath.stem().string() + "_" + std::to_string(part) + asPath.extension().string();
}

long long largestFileBytes(const FileSizeFacts& facts)
{
    // statfs's f_type of FAT (vfat, msdos): a file's size is a 32-bit field.
    constexpr long kFatType = 0x4d44;
    constexpr long long kFatLargest = (1LL << 32) - 1;
    long long largest = 0;
    if (facts.fileSystemType == kFatType)
        largest = kFatLargest;
    constexpr unsigned long long kUnlimited = ~0ULL;
    if (facts.processLimit != kUnlimited && facts.processLimit != RLIM_INFINITY) {
        // Capped at 2^62 so that the unsigned limit stays positive as a long long.
        const long long process =
            static_cast<long long>(std::min<unsigned long long>(facts.processLimit, 1ULL << 62));
        // Here 0 means no limit found yet, so a plain minimum would wrongly keep it. On FAT with a
        // process limit of 1 GiB the result is 1073741824.
        largest = largest == 0 ? process : std::min(largest, process);
    }
    return largest;
}

FileSizeFacts probeFileSizeFacts(const fs::path& folder)
{
    FileSizeFacts facts;
    fs::path probe = folder.empty() ? fs::path(".") : folder;
    std::error_code error;
    while (!fs::exists(probe, error) && probe.has_parent_path() && probe.parent_path() != probe)
        probe = probe.parent_path();
    // If either query fails, its fact keeps the default, which largestFileBytes reads as no limit
    // from that side.
    struct statfs info {};
    if (::statfs(probe.c_str(), &info) == 0)
        facts.fileSystemType = static_cast<long>(info.f_type);
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        facts.processLimit = static_cast<unsigned long long>(limit.rlim_cur);
    return facts;
}

} // namespace capture_files
