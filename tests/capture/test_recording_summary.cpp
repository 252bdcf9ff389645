// The pure pieces of a recording's end: the one summary sentence, the
// warning for a file that could not be written, the largest file a
// destination allows and the names of the files that continue a recording.

#include <cerrno>

#include <sys/resource.h>

#include <gtest/gtest.h>

#include "capture/capture_files.h"
#include "capture/recording_summary.h"

namespace {

// Each row feeds a fresh summary and compares the whole sentence. The table fixes the heading: a
// single loss reads "Recording: ...", two or more read "Recording incomplete: ...", and the
// encoder's drops take the second form even alone. A stop reason replaces the heading and is
// followed by a semicolon.
TEST(RecordingSummary, TellsEverythingThatWentWrongInOneSentence)
{
    struct Case {
        const char* name;
        std::vector<std::string> reasons; // in the order they were noted
        // Told alone, this loss is just "5 frames lost"; its cause in brackets is added once a
        // stop reason or another loss stands in the sentence.
        long long readerLost;
        long long damaged;
        long long encoderBehind;
        std::string sentence;
        // The last two fields have defaults, so the rows that don't concern the camera's counter
        // can end at the sentence.
        long long atDevice = 0;
        long long skipped = 0; // numbers the camera's counter jumped over
    };
    const Case cases[] = {
        {"nothing went wrong: nothing to say", {}, 0, 0, 0, ""},
        {"the time limit alone reads as it always has",
         {kTimeLimitText},
         0,
         0,
         0,
         "Recording stopped at the 30-minute limit: press Record to continue"},
        {"the encoder's drops alone read as they always have",
         {},
         0,
         0,
         15,
         "Recording incomplete: 15 frames dropped (the encoder fell behind)"},
        {"the reader's losses alone read as they always have",
         {},
         5,
         0,
         0,
         "Recording: 5 frames lost"},
        {"the camera's damaged frames alone",
         {},
         0,
         3,
         0,
         "Recording: 3 damaged frames from the camera dropped"},
        {"two losses and no stop reason are joined under one heading",
         {},
         5,
         0,
         15,
         "Recording incomplete: 5 frames lost (the capture loop fell behind the source) and 15 "
         "frames dropped (the encoder fell behind)"},
        {"the first stop reason leads and every loss follows",
         {"Recording stopped: the disk is full", "Recording stopped: disk full"},
         2,
         3,
         4,
         "Recording stopped: the disk is full; 2 frames lost (the capture loop fell behind the "
         "source), 3 damaged frames from the camera dropped and 4 frames dropped (the encoder "
         "fell behind)"},
        {"frames the camera never delivered alone",
         {},
         0,
         0,
         0,
         "Recording: 7 frames lost at the camera (never delivered)",
         7},
        {"frames the camera never delivered come first, where the frames were lost first",
         {kTimeLimitText},
         1,
         0,
         0,
         "Recording stopped at the 30-minute limit: press Record to continue; 7 frames lost at "
         "the camera (never delivered) and 1 frames lost (the capture loop fell behind the "
         "source)",
         7},
        {"numbers the camera skipped alone: the file lost no frame, so not incomplete",
         {},
         0,
         0,
         0,
         "Recording: the camera's numbering skipped 2147483000 frames",
         0,
         2147483000},
        {"a counter that jumped: the frames lost at the camera, then the numbers it skipped",
         {},
         0,
         0,
         0,
         "Recording incomplete: 60 frames lost at the camera (never delivered) and the camera's "
         "numbering skipped 2147483588 frames",
         60,
         2147483588},
        {"numbers skipped come first where the camera lost no frame",
         {},
         4,
         0,
         2,
         "Recording incomplete: the camera's numbering skipped 9 frames, 4 frames lost (the "
         "capture loop fell behind the source) and 2 frames dropped (the encoder fell behind)",
         0,
         9},
        {"numbers skipped after the stop reason",
         {"Recording stopped: the disk is full"},
         0,
         0,
         0,
         "Recording stopped: the disk is full; the camera's numbering skipped 9 frames",
         0,
         9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingSummary summary;
        // Every reason is noted, but only the first is told: the row with two reasons expects
        // nothing of "disk full" from the second.
        for (const std::string& reason : c.reasons)
            summary.noteStopReason(reason);
        // The calls are made in a different order from the sentence, which puts losses at the
        // camera first, then skipped numbers, the reader's losses, damaged frames and the
        // encoder's drops. The order told thus depends on the kind of loss and not on when it was
        // noted. A count of 0 is noted too and must leave no trace.
        summary.noteLoss(FrameLoss::ReaderLost, c.readerLost);
        summary.noteLoss(FrameLoss::DamagedFromCamera, c.damaged);
        summary.noteLoss(FrameLoss::LostAtDevice, c.atDevice);
        // Two unequal parts show that skips add up: 9 arrives as 3 and 6. Taking the second part
        // as the remainder keeps the total exact when the count does not divide by three.
        summary.noteNumberingSkip(c.skipped / 3);
        summary.noteNumberingSkip(c.skipped - c.skipped / 3);
        // Losses arrive in parts; the sentence tells their sum.
        summary.noteLoss(FrameLoss::EncoderBehind, c.encoderBehind / 2);
        // The remainder carries the odd frame: 15 drops arrive as 7 and 8.
        summary.noteLoss(FrameLoss::EncoderBehind, c.encoderBehind - c.encoderBehind / 2);
        EXPECT_EQ(summary.sentence(), c.sentence);
        EXPECT_EQ(summary.empty(), c.sentence.empty());
        // However many stop reasons were noted, they make one part, and each kind of loss above
        // zero makes one more. The row with two reasons and losses of 2, 3 and 4 gives 1 + 3 = 4.
        const int parts = (c.reasons.empty() ? 0 : 1) + (c.readerLost > 0) + (c.damaged > 0) +
                          (c.encoderBehind > 0) + (c.atDevice > 0) + (c.skipped > 0);
        EXPECT_EQ(summary.parts(), parts);
        // Skipped numbers are told, never counted as frames lost.
        EXPECT_EQ(summary.numberingSkipped(), c.skipped);
        EXPECT_EQ(summary.losses(FrameLoss::LostAtDevice), c.atDevice);
    }
}

// A full disk and an exceeded quota share one text, and a missing device or a vanished folder
// share another. Any other failure is a write error with its cause in brackets.
TEST(RecordingSummary, AFailedWriteIsToldInTheOperatorsWords)
{
    struct Case {
        const char* name;
        // An errno value. With 0 there is no system error to name, so the detail is quoted whole;
        // with EFBIG the system's own text is used and the file name in the detail is left out.
        int error;
        std::string detail;
        // Decides between the two EIO rows: the same error means a lost destination when true and
        // a plain write error when false. ENODEV needs no such hint.
        bool destinationGone;
        std::string text;
    };
    const Case cases[] = {
        {"no space left", ENOSPC, "cannot write x.avi: No space left on device", false,
         "Recording stopped: the disk is full"},
        {"over the quota", EDQUOT, "", false, "Recording stopped: the disk is full"},
        {"the stick pulled out: the device is gone", ENODEV, "", false,
         "Recording stopped: the destination is no longer available"},
        {"an I/O error where the folder has vanished", EIO, "", true,
         "Recording stopped: the destination is no longer available"},
        {"the file-size limit", EFBIG, "cannot write x.avi: File too large", false,
         "Recording stopped: write error (File too large)"},
        {"an I/O error on a present destination", EIO, "", false,
         "Recording stopped: write error (Input/output error)"},
        {"the encoder failed", 0, "the encoder failed on x.avi: Invalid argument", false,
         "Recording stopped: write error (the encoder failed on x.avi: Invalid argument)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(writeFailureText(c.error, c.detail, c.destinationGone), c.text);
    }
}

// The limit is computed from facts passed in, so file systems that are not mounted here can be
// tested.
TEST(LargestFile, TheSmallerOfTheFileSystemsAndTheProcesssLimit)
{
    constexpr long kFat = 0x4d44;  // vfat and msdos
    constexpr long kExt4 = 0xEF53; // no limit a recording reaches
    constexpr long kTmpfs = 0x01021994;
    // 2^32 - 1, the largest size FAT's 32-bit length field can hold.
    constexpr long long kFatLargest = 4294967295LL;
    struct Case {
        const char* name;
        capture_files::FileSizeFacts facts;
        // 0 means no limit, so a caller must not compare a file's size with it directly.
        long long largest;
    };
    const Case cases[] = {
        {"ext4, no process limit: unlimited", {kExt4, RLIM_INFINITY}, 0},
        {"tmpfs, no process limit: unlimited", {kTmpfs, RLIM_INFINITY}, 0},
        {"a FAT stick: 4 GiB less one byte", {kFat, RLIM_INFINITY}, kFatLargest},
        {"a FAT stick under a smaller process limit", {kFat, 1LL << 20}, 1LL << 20},
        {"a FAT stick under a larger process limit", {kFat, 1LL << 40}, kFatLargest},
        {"ext4 under a process limit", {kExt4, 5000000}, 5000000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(capture_files::largestFileBytes(c.facts), c.largest);
    }
}

// The expected value is read from the running process, since the limit differs between machines
// and shells. The soft limit is compared because that is the one the kernel enforces.
TEST(LargestFile, TheProbeReadsThisProcesssLimit)
{
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
    const capture_files::FileSizeFacts facts = capture_files::probeFileSizeFacts("/tmp");
    // The type of /tmp varies by machine, so only its presence is checked.
    EXPECT_NE(facts.fileSystemType, 0) << "statfs gave no type";
    // An unlimited process is expected as all bits set, the value the probe's facts use for "no
    // limit".
    if (limit.rlim_cur == RLIM_INFINITY)
        EXPECT_EQ(facts.processLimit, ~0ULL);
    else
        EXPECT_EQ(facts.processLimit, limit.rlim_cur);
}

// The number goes before the extension, and counting starts at 2 because the first file carries no
// suffix.
TEST(LargestFile, ContinuationsAreNamedAfterTheFirstFile)
{
    EXPECT_EQ(capture_files::continuationName("RN0120210302140509.avi", 2),
              "RN0120210302140509_2.avi");
    // The third name is also built from the first file's name, so suffixes never pile up as in
    // "_2_3".
    EXPECT_EQ(capture_files::continuationName("RN0120210302140509.avi", 3),
              "RN0120210302140509_3.avi");
}

} // namespace
