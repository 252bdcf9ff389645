// Capture files: names and collisions, the thumbnail's pixels, the safe
// picture write, the recording rate and the AVI it opens.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <unistd.h>

#include "capture/capture_files.h"

namespace fs = std::filesystem;
using namespace capture_files;

namespace {

// Fixture that gives a test a folder of its own. GoogleTest builds a new object for each test, so
// nothing one test leaves in the folder reaches the next. The suites below take it under alias
// names, which only changes the suite name in the test report.
class TempFolder : public testing::Test {
  protected:
    void SetUp() override
    {
        // create_directories doesn't complain about a folder that already exists, so two runs with
        // the same name would silently share files; the random number keeps them apart.
        std::random_device seed;
        folder = fs::temp_directory_path() / ("pelmor-files-" + std::to_string(seed()));
        fs::create_directories(folder);
    }
    void TearDown() override
    {
        // The overloads taking an error_code don't throw for file system errors, so cleaning up
        // can't turn a passed test into a failed one.
        std::error_code ignored;
        // Touches the mode of the folder itself, not of what lies in it. An empty read-only
        // subfolder can still be removed, because removal needs write permission on its parent.
        fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(folder, ignored);
    }
    // The temporary stream is closed at the end of the statement, so the one-byte file is complete
    // when the call returns.
    void touch(const std::string& name) { std::ofstream(folder / name) << "x"; }
    // Lists the top level only, subfolders included but not their content. Directory iteration has
    // no defined order, hence the sort: tests can compare with a fixed list.
    std::vector<std::string> names() const
    {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(folder))
            found.push_back(entry.path().filename().string());
        std::sort(found.begin(), found.end());
        return found;
    }

    fs::path folder;
};

// Runs the command through the shell and returns its standard output. The exit status is dropped
// and a pipe that can't be opened gives an empty string, so a caller notices a failed command only
// by the text it misses.
std::string runCommand(const std::string& command)
{
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return output;
    // fgets takes at most 255 characters at a time; a longer line arrives in pieces that the
    // appending joins again.
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe))
        output += buffer;
    pclose(pipe);
    return output;
}

// Blue grows with x, green with y and red stays at 40, so a shift, a flip or swapped channels
// change the pixels. With a width of 1280, column 640 gets 640 * 255 / 1280 = 127; the integer
// division keeps the last column at 254.
cv::Mat gradientFrame(int width, int height)
{
    cv::Mat frame(height, width, CV_8UC3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            frame.at<cv::Vec3b>(y, x) = cv::Vec3b(x * 255 / width, y * 255 / height, 40);
    return frame;
}

} // namespace

// --- Names -------------------------------------------------------------------

TEST(CaptureNames, FollowTheReferenceAndTimeStamp)
{
    EXPECT_EQ(sessionFolder("/data/exams", "RN01", "20210302140509"),
              fs::path("/data/exams/RN0120210302140509"));
    // A trailing slash on the base folder must not change the result.
    EXPECT_EQ(sessionFolder("/data/exams/", "RN01", "20210302140509"),
              fs::path("/data/exams/RN0120210302140509"));
    // A picture is named by its time stamp alone, a recording by reference and time stamp, joined
    // without a separator.
    EXPECT_EQ(pictureName("20210302140512"), "20210302140512.jpg");
    EXPECT_EQ(recordingName("RN01", "20210302140512"), "RN0120210302140512.avi");
}

using UniquePath = TempFolder;

TEST_F(UniquePath, AddsTheFirstFreeSuffixBeforeTheExtension)
{
    struct Case {
        const char* what;
        std::vector<std::string> existing;
        std::string name;
        std::string expected;
    };
    // The first suffix is _2, and the lowest free number wins: with the plain name and _3 taken,
    // the result is _2, not _4. The suffix goes before the last dot, so "R.N20210302140512.avi"
    // keeps its first dot in place.
    const Case cases[] = {
        {"free name", {}, "20210302140512.jpg", "20210302140512.jpg"},
        {"taken once", {"20210302140512.jpg"}, "20210302140512.jpg", "20210302140512_2.jpg"},
        {"taken twice",
         {"20210302140512.jpg", "20210302140512_2.jpg"},
         "20210302140512.jpg",
         "20210302140512_3.jpg"},
        {"a gap is reused",
         {"20210302140512.jpg", "20210302140512_3.jpg"},
         "20210302140512.jpg",
         "20210302140512_2.jpg"},
        {"other extension does not collide",
         {"20210302140512.jpg"},
         "RN0120210302140512.avi",
         "RN0120210302140512.avi"},
        {"recording in a reused folder",
         {"RN0120210302140512.avi"},
         "RN0120210302140512.avi",
         "RN0120210302140512_2.avi"},
        {"dots in the reference",
         {"R.N20210302140512.avi"},
         "R.N20210302140512.avi",
         "R.N20210302140512_2.avi"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from an empty folder; files of the case before would otherwise take
        // names that this one expects to be free.
        for (const auto& entry : fs::directory_iterator(folder))
            fs::remove(entry.path());
        for (const std::string& name : c.existing)
            touch(name);
        EXPECT_EQ(uniquePath(folder, c.name), folder / c.expected);
    }
}

TEST_F(UniquePath, TwoPicturesInOneSecondAreBothKept)
{
    const cv::Mat first(120, 160, CV_8UC3, cv::Scalar(255, 0, 0));
    const cv::Mat second(120, 160, CV_8UC3, cv::Scalar(0, 0, 255));
    for (const cv::Mat* frame : {&first, &second}) {
        // Asked for anew in each pass, after the previous picture is on disk: the second call
        // finds the name taken and moves on to _2.
        const fs::path target = uniquePath(folder, pictureName("20210302140512"));
        EXPECT_EQ(writePictureAtomically(*frame, target), "");
    }
    // The sorted order puts the plain name first, because '.' comes before '_' in ASCII.
    EXPECT_EQ(names(), (std::vector<std::string>{"20210302140512.jpg", "20210302140512_2.jpg"}));
    const cv::Mat kept = cv::imread((folder / "20210302140512.jpg").string());
    ASSERT_FALSE(kept.empty());
    // JPEG is lossy, so the test asks for a strong blue rather than exactly 255. Channel 0 is blue
    // in the BGR order of imread; had the red second picture replaced the first, it would be near
    // 0.
    EXPECT_GT(kept.at<cv::Vec3b>(60, 80)[0], 200) << "the first picture is still blue";
}

// --- Thumbnail -----------------------------------------------------------------

TEST(Thumbnail, PicturePartIsTheResizedFrameInRgb)
{
    const cv::Mat frame = gradientFrame(1920, 1080);
    const cv::Mat thumb = composeThumbnail(frame, "RN01", "20210302140512.jpg");
    // cv::Size takes the width first: 189 columns, and 150 picture rows plus 43 rows of text band
    // make 193.
    ASSERT_EQ(thumb.size(), cv::Size(189, 193));
    ASSERT_EQ(thumb.type(), CV_8UC3);

    cv::Mat expected;
    // The frame is stretched to 189 x 150 without keeping its proportions, with resize's default
    // interpolation. NORM_INF is the largest difference in any channel of any pixel, so 0 demands
    // an identical picture.
    cv::resize(frame, expected, cv::Size(189, 150));
    cv::cvtColor(expected, expected, cv::COLOR_BGR2RGB);
    EXPECT_EQ(cv::norm(thumb.rowRange(0, 150), expected, cv::NORM_INF), 0.0);

    // A solid colour states the expected channel order in plain numbers, without relying on
    // cvtColor for the answer.
    const cv::Mat blue(720, 1280, CV_8UC3, cv::Scalar(255, 0, 0));
    const cv::Mat blueThumb = composeThumbnail(blue, "RN01", "20210302140512.jpg");
    EXPECT_EQ(cv::norm(blueThumb.rowRange(0, 150),
                       cv::Mat(150, 189, CV_8UC3, cv::Scalar(0, 0, 255)), cv::NORM_INF),
              0.0)
        << "pure blue BGR gives RGB (0, 0, 255)";
}

TEST(Thumbnail, BandIsWhiteWithBlackTextOnTwoLines)
{
    const cv::Mat frame(720, 1280, CV_8UC3, cv::Scalar(255, 0, 0));
    const cv::Mat thumb = composeThumbnail(frame, "RN01", "20210302140512.avi");
    const cv::Mat band = thumb.rowRange(150, 193);

    int white = 0;
    int black = 0;
    for (int y = 0; y < band.rows; ++y) {
        for (int x = 0; x < band.cols; ++x) {
            const cv::Vec3b p = band.at<cv::Vec3b>(y, x);
            if (p == cv::Vec3b(255, 255, 255))
                ++white;
            else if (p == cv::Vec3b(0, 0, 0))
                ++black;
        }
    }
    // The frame is blue, so picture rows running into the band would be counted as neither colour.
    // Smoothed grey letter edges would break the sum as well.
    EXPECT_EQ(white + black, band.rows * band.cols) << "only white band and black text";
    // Counts text pixels in band rows from top up to, but not including, bottom. Rows count from
    // the band's upper edge, so band row 15 is thumbnail row 165.
    const auto darkIn = [&](int top, int bottom) {
        cv::Mat gray;
        cv::cvtColor(band.rowRange(top, bottom), gray, cv::COLOR_RGB2GRAY);
        return cv::countNonZero(gray < 128);
    };
    EXPECT_GT(darkIn(4, 17), 20) << "line 1 with its baseline at 15";
    EXPECT_GT(darkIn(24, 37), 20) << "line 2 with its baseline at 35";
    EXPECT_EQ(darkIn(17, 22), 0) << "a gap between the lines";

    // The rowRange view shares the reference-counted pixels, so it stays valid after the temporary
    // thumbnail is gone.
    const cv::Mat blank = composeThumbnail(frame, "", "").rowRange(150, 193);
    EXPECT_EQ(cv::norm(blank, cv::Mat(43, 189, CV_8UC3, cv::Scalar::all(255)), cv::NORM_INF), 0.0);
}

TEST(Thumbnail, TooLongReferenceIsCutOffAtTheEdge)
{
    const cv::Mat frame(1080, 1920, CV_8UC3, cv::Scalar(0, 255, 0));
    // Sixty letters overrun 189 columns as soon as each takes more than about 3 pixels.
    const std::string longReference(60, 'W');
    const cv::Mat thumb = composeThumbnail(frame, longReference, "20210302140512.jpg");
    ASSERT_EQ(thumb.size(), cv::Size(189, 193));
    cv::Mat gray;
    // Thumbnail rows 150 to 169 hold the first text line, and columns 180 to 188 are the last
    // nine.
    cv::cvtColor(thumb.rowRange(150, 170).colRange(180, 189), gray, cv::COLOR_RGB2GRAY);
    EXPECT_GT(cv::countNonZero(gray < 128), 0) << "the text runs up to the last column";
    // The picture part is untouched by the overflow: pure green.
    EXPECT_EQ(cv::norm(thumb.rowRange(0, 150), cv::Mat(150, 189, CV_8UC3, cv::Scalar(0, 255, 0)),
                       cv::NORM_INF),
              0.0);
}

// --- Picture write -------------------------------------------------------------

using PictureWrite = TempFolder;

TEST_F(PictureWrite, WritesTheEncodedJpegAndLeavesNoTemporaryFile)
{
    const cv::Mat frame = gradientFrame(1280, 720);
    const fs::path target = folder / "20210302140512.jpg";
    EXPECT_EQ(writePictureAtomically(frame, target), "");
    // Comparing the whole listing means a leftover temporary file would show up as a second name.
    EXPECT_EQ(names(), std::vector<std::string>{"20210302140512.jpg"});

    std::vector<uchar> expected;
    ASSERT_TRUE(cv::imencode(".jpg", frame, expected));
    std::ifstream file(target, std::ios::binary);
    // The extra parentheses around the first iterator keep the compiler from reading this line as
    // a function declaration.
    const std::vector<uchar> written((std::istreambuf_iterator<char>(file)),
                                     std::istreambuf_iterator<char>());
    EXPECT_TRUE(written == expected) << "OpenCV's default JPEG settings, byte for byte";
    const cv::Mat decoded = cv::imread(target.string());
    EXPECT_EQ(decoded.size(), frame.size());

    // A file created by mkstemp has mode 0600 and keeps it through a rename; such a picture would
    // fail here.
    const auto perms = fs::status(target).permissions();
    EXPECT_NE(perms & fs::perms::others_read, fs::perms::none) << "not a private file";
}

// The pictures are encoded without OpenCV's image codecs, yet must stay the
// files they have always been: compared byte for byte with cv::imencode's
// defaults on the images a camera gives (noise, odd sizes, a view into a
// larger frame, grey).
TEST(PictureEncoding, MatchesOpenCvsDefaultJpegByteForByte)
{
    // The fixed seed gives the same images on every run, so a mismatch can be repeated.
    cv::RNG random(7);
    cv::Mat noisy(720, 1280, CV_8UC3);
    random.fill(noisy, cv::RNG::UNIFORM, 0, 256);
    // 361 and 641 are not multiples of 8 or 16, so the last JPEG blocks in both directions are
    // only partly covered by the image.
    cv::Mat odd(361, 641, CV_8UC3);
    random.fill(odd, cv::RNG::NORMAL, 128, 40);
    cv::Mat grey(240, 320, CV_8UC1);
    random.fill(grey, cv::RNG::UNIFORM, 0, 256);
    const cv::Mat larger = gradientFrame(1280, 720);
    struct Case {
        const char* what;
        cv::Mat image;
    };
    // In the view, a row uses 640 * 3 = 1920 bytes while the next one starts 1280 * 3 = 3840 bytes
    // further on. An encoder that took the pixels as one continuous block would fail there.
    const Case cases[] = {
        {"noisy 1280 x 720", noisy},
        {"odd size", odd},
        {"a view into a larger frame", larger(cv::Rect(3, 5, 640, 480))},
        {"grey", grey},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uchar> expected;
        ASSERT_TRUE(cv::imencode(".jpg", c.image, expected));
        std::vector<unsigned char> encoded;
        ASSERT_TRUE(encodeJpeg(c.image, encoded));
        EXPECT_EQ(encoded.size(), expected.size());
        EXPECT_TRUE(encoded == expected);
    }

    // The old bytes show that a refused image also clears the output, so a caller can't mistake
    // earlier content for a picture.
    std::vector<unsigned char> encoded{1, 2, 3};
    EXPECT_FALSE(encodeJpeg(cv::Mat(), encoded));
    EXPECT_TRUE(encoded.empty());
    // Only the depth is wrong here, and only the channel count in the next check.
    EXPECT_FALSE(encodeJpeg(cv::Mat(8, 8, CV_16UC3, cv::Scalar::all(1)), encoded));
    EXPECT_FALSE(encodeJpeg(cv::Mat(8, 8, CV_8UC4, cv::Scalar::all(1)), encoded));
}

TEST_F(PictureWrite, FailureLeavesNothingAndSaysWhy)
{
    const cv::Mat frame = gradientFrame(320, 240);
    struct Case {
        const char* what;
        fs::path target;
        cv::Mat frame;
        std::string reason; // empty: any non-empty reason
    };
    std::vector<Case> cases{
        {"folder missing", folder / "gone" / "20210302140512.jpg", frame, "folder missing"},
        {"no frame", folder / "20210302140512.jpg", cv::Mat(), ""},
    };
    if (geteuid() != 0) { // root writes into read-only folders
        fs::create_directory(folder / "locked");
        // Replaces the mode rather than adding to it. Read and search permission stay, because the
        // checks below look up the target and list this folder; only creating files is barred.
        fs::permissions(folder / "locked", fs::perms::owner_read | fs::perms::owner_exec);
        cases.push_back({"read-only folder", folder / "locked" / "20210302140512.jpg", frame,
                         "Permission denied"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string reason = writePictureAtomically(c.frame, c.target);
        if (c.reason.empty()) {
            EXPECT_FALSE(reason.empty());
        } else {
            EXPECT_EQ(reason, c.reason);
        }
        // A failed write must not leave a partial picture under the final name.
        EXPECT_FALSE(fs::exists(c.target));
    }
    // No temporary file left anywhere.
    std::vector<std::string> left = names();
    // names() doesn't look into subfolders, so "locked" is taken out of the list and checked by
    // itself. For root it was never made and erase returns 0.
    if (std::erase(left, "locked") == 1) {
        EXPECT_TRUE(fs::is_empty(folder / "locked"));
    }
    EXPECT_TRUE(left.empty()) << "found " << (left.empty() ? "" : left.front());
}

// --- Recording rate --------------------------------------------------------------

TEST(RecordingRate, IsMeasuredMinusOneOrTheNominalRateRoundedForTheWriter)
{
    struct Case {
        const char* what;
        double measured;
        double nominal;
        double expected;
    };
    // Measured 30.123456 gives 29.123456, rounded to 29.12. The result must exceed 1: 2.5 gives
    // 1.5 and stays, while 2.0 gives exactly 1 and falls back to the nominal rate, or to 25
    // without one. Not-a-number ends at 25 too. Higher rates keep fewer decimals: 999.456 becomes
    // 999.5 and 6999.26 becomes 6999.
    const Case cases[] = {
        {"measured 30", 30.0, 0.0, 29.0},
        {"measured minus one not rounded away", 30.123456, 0.0, 29.12},
        {"rounded up", 15.996, 0.0, 15.0},
        {"just above 1 stays", 2.5, 30.0, 1.5},
        {"exactly 1 after the minus one", 2.0, 30.0, 30.0},
        {"first pass measures 1", 1.0, 59.94, 59.94},
        {"first pass measures 0", 0.0, 30.0, 30.0},
        {"no nominal rate either", 0.0, 0.0, 25.0},
        {"measured not a number", std::nan(""), 0.0, 25.0},
        {"too fine for two decimals", 1000.456, 0.0, 999.5},
        {"too fine for one decimal", 7000.26, 0.0, 6999.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_DOUBLE_EQ(recordingRate(c.measured, c.nominal), c.expected);
    }
}

using RecordingFile = TempFolder;

TEST_F(RecordingFile, OpensAtTheRecordingRateAsMpeg4WithTheDivxTag)
{
    // These give 30, 29.12 and 999.5: a rate with no decimals, with two and with one.
    for (const double measured : {31.0, 30.123456, 1000.456}) {
        const double rate = recordingRate(measured, 0.0);
        SCOPED_TRACE("rate " + std::to_string(rate));
        const fs::path file = folder / ("RN01" + std::to_string(measured) + ".avi");
        {
            // The writer lives in its own block because its destructor finishes the AVI; ffprobe
            // must not read the file before that.
            cv::VideoWriter writer(file.string(), cv::CAP_FFMPEG,
                                   cv::VideoWriter::fourcc('D', 'I', 'V', 'X'), rate,
                                   cv::Size(640, 480));
            ASSERT_TRUE(writer.isOpened());
            const cv::Mat frame = gradientFrame(640, 480);
            for (int i = 0; i < 5; ++i)
                writer.write(frame);
        }
        // Prints one key=value line per entry. The quotes keep the shell from splitting the path.
        // If ffprobe can't run, the output is empty and the searches below fail.
        const std::string probe =
            runCommand("ffprobe -v error -select_streams v:0 -show_entries "
                       "stream=codec_name,codec_tag_string,width,height,avg_frame_rate "
                       "-of default=noprint_wrappers=1 '" +
                       file.string() + "'");
        EXPECT_NE(probe.find("codec_name=mpeg4"), std::string::npos) << probe;
        EXPECT_NE(probe.find("codec_tag_string=DIVX"), std::string::npos) << probe;
        EXPECT_NE(probe.find("width=640"), std::string::npos) << probe;
        EXPECT_NE(probe.find("height=480"), std::string::npos) << probe;
        const auto at = probe.find("avg_frame_rate=");
        ASSERT_NE(at, std::string::npos) << probe;
        long numerator = 0;
        long denominator = 1;
        // The average rate comes as a fraction, so both numbers must be read; 29.12 may appear as
        // 728/25.
        ASSERT_EQ(
            std::sscanf(probe.c_str() + at, "avg_frame_rate=%ld/%ld", &numerator, &denominator), 2);
        // Casting the numerator first avoids an integer division, which would turn 728/25 into 29.
        EXPECT_NEAR(static_cast<double>(numerator) / denominator, rate, 1e-6) << probe;
    }
}

// --- Free space ------------------------------------------------------------------

using FreeSpace = TempFolder;

TEST_F(FreeSpace, LooksAtTheNearestExistingFolder)
{
    const long long here = freeBytes(folder);
    EXPECT_GT(here, 0);
    // None of the three levels exists, so the answer has to come from the test's folder above
    // them.
    const long long below = freeBytes(folder / "not" / "made" / "yet");
    EXPECT_GT(below, 0);
    // Same file system: within what other processes may write meanwhile.
    EXPECT_LT(std::llabs(below - here), 1LL << 30);
    // A relative name of one part has an empty parent path, so climbing up through the parents
    // reaches no named folder; the call must still find a file system to ask.
    EXPECT_GT(freeBytes("relative-folder-that-does-not-exist"), 0);
}
