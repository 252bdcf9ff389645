#pragma once
// What a session leaves on disk, and the thumbnails of the capture list:
// pure naming rules, the thumbnail composition, and the safe picture write.
//
//   session folder  <destination>/<reference><%Y%m%d%H%M%S>
//   picture         <session folder>/<%Y%m%d%H%M%S>.jpg
//   recording       <session folder>/<reference><%Y%m%d%H%M%S>.avi
// A name that exists already gets "_2", "_3", ... before its extension. A
// recording that passes the largest file its destination allows goes on in
// <reference><%Y%m%d%H%M%S>_2.avi, _3, ...

#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

namespace capture_files {

std::filesystem::path sessionFolder(const std::string& destination,
                                    const std::string& referenceNumber, const std::string& stamp);
std::string pictureName(const std::string& stamp);
std::string recordingName(const std::string& referenceNumber, const std::string& stamp);

// `folder/name`, or the first of `stem_2.ext`, `stem_3.ext`, ... that does not
// exist yet.
std::filesystem::path uniquePath(const std::filesystem::path& folder, const std::string& name);

// The 189 x 193 thumbnail: the frame squeezed to 189 x 150 above a white
// 43-row band with `line1` at (0, 15) and `line2` at (0, 35) in
// FONT_HERSHEY_DUPLEX 0.45, black, thickness 1; converted to RGB.
cv::Mat composeThumbnail(const cv::Mat& bgrFrame, const std::string& line1,
                         const std::string& line2);

// A BGR (or grey) image as a baseline JFIF JPEG: quality 95, 4:2:0 chroma,
// the accurate DCT and the standard Huffman tables. False when the image is
// empty, of another type, or the encoder fails.
bool encodeJpeg(const cv::Mat& image, std::vector<unsigned char>& encoded);

// Encodes the frame with encodeJpeg(), writes it to a
// temporary file beside `target`, flushes it to disk and renames it into
// place. On failure the temporary file is removed, nothing is left at
// `target`, and the reason is returned; empty text on success.
std::string writePictureAtomically(const cv::Mat& bgrFrame, const std::filesystem::path& target);

// The frame rate a recording is opened at: measured rate minus one; at or
// below 1, the nominal rate (25 when there is none); rounded to two decimals
// (fewer when needed) so that FFmpeg's MPEG-4 time base accepts it.
double recordingRate(double measuredRate, double nominalRate);

// Free bytes at `folder` (or its nearest existing parent); -1 when unknown.
long long freeBytes(const std::filesystem::path& folder);

// The name of the file that continues a recording once `firstName` is full:
// "<stem>_<part>.avi" for part 2, 3, ...
std::string continuationName(const std::string& firstName, int part);

// What limits the size of a file: the type of its file system (statfs's
// f_type) and the process's file-size limit (RLIMIT_FSIZE; RLIM_INFINITY for
// none).
struct FileSizeFacts {
    long fileSystemType = 0;
    unsigned long long processLimit = ~0ULL;
};
// The largest file those facts allow, the smaller of the file system's own
// limit (FAT: 4 GiB - 1 byte) and the process's; 0 when neither limits it.
long long largestFileBytes(const FileSizeFacts& facts);
// The facts for a file in `folder` (or its nearest existing parent) and this
// process; a file system that cannot be asked counts as unlimited.
FileSizeFacts probeFileSizeFacts(const std::filesystem::path& folder);

} // namespace capture_files
