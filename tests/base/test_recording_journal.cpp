// The recording journal: what it names survives the process, and a change
// never leaves it half-written.

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "base/recording_journal.h"

namespace fs = std::filesystem;

namespace {

class JournalFolder : public ::testing::Test {
  protected:
    JournalFolder()
    {
        std::random_device seed;
        m_folder = fs::temp_directory_path() / ("pelmor-journal-" + std::to_string(seed()));
        fs::create_directories(m_folder);
    }
    ~JournalFolder() override
    {
        std::error_code ignored;
        fs::remove_all(m_folder, ignored);
    }
    fs::path file() const { return m_folder / "PelmorViewer" / "recordings.journal"; }
    fs::path m_folder;
};

std::string contents(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

TEST_F(JournalFolder, EntriesComeAndGoAndALaterObjectReadsThem)
{
    RecordingJournal journal(file());
    EXPECT_TRUE(journal.entries().empty());
    EXPECT_EQ(journal.add("/data/RN1/RN120261217050000.avi"), "");
    EXPECT_EQ(journal.add("/data/RN1/RN120261217050100.avi"), "");
    EXPECT_EQ(journal.add("/data/RN1/RN120261217050000.avi"), "") << "a second add of one path";
    EXPECT_EQ(contents(file()),
              "/data/RN1/RN120261217050000.avi\n/data/RN1/RN120261217050100.avi\n");

    // What a crash leaves: the next start's object sees the same entries.
    RecordingJournal afterCrash(file());
    EXPECT_EQ(afterCrash.entries(), (std::vector<fs::path>{"/data/RN1/RN120261217050000.avi",
                                                           "/data/RN1/RN120261217050100.avi"}));

    EXPECT_EQ(journal.remove("/data/RN1/RN120261217050000.avi"), "");
    EXPECT_EQ(journal.entries(), (std::vector<fs::path>{"/data/RN1/RN120261217050100.avi"}));
    EXPECT_EQ(journal.remove("/elsewhere.avi"), "") << "removing what it does not name";
    EXPECT_EQ(journal.remove("/data/RN1/RN120261217050100.avi"), "");
    EXPECT_FALSE(fs::exists(file())) << "an empty journal leaves no file";
    EXPECT_FALSE(fs::exists(file().string() + ".tmp"));
}

TEST(RecordingJournalText, PathsWithLineBreaksAndPercentSignsComeBackWhole)
{
    const std::vector<fs::path> entries = {"/a/100% done/x.avi", "/b/two\nlines.avi", "/c/cr\r.avi",
                                           "/d/%0A literally.avi"};
    const std::string text = RecordingJournal::encode(entries);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4) << text;
    EXPECT_EQ(RecordingJournal::decode(text), entries);
    EXPECT_EQ(RecordingJournal::decode("C:\\data\\x.avi\r\n\r\n"),
              (std::vector<fs::path>{"C:\\data\\x.avi"}))
        << "line ends of another system and empty lines";
}

TEST_F(JournalFolder, AJournalThatCannotBeWrittenSaysWhyAndKeepsNothing)
{
    // A plain file where the folder should be.
    std::ofstream(m_folder / "blocked") << "x";
    RecordingJournal journal(m_folder / "blocked" / "recordings.journal");
    EXPECT_NE(journal.add("/data/x.avi"), "");
    EXPECT_TRUE(journal.entries().empty());

    RecordingJournal none({});
    EXPECT_EQ(none.add("/data/x.avi"), "");
    EXPECT_TRUE(none.entries().empty()) << "the journal without a file keeps nothing";
}

// A repair begun is counted before it changes the file, so the next start
// knows a repair was cut short; the count stays with its path, survives the
// process and goes with the entry.
TEST_F(JournalFolder, RepairsBegunAreCountedPerRecording)
{
    RecordingJournal journal(file());
    journal.add("/data/a.avi");
    journal.add("/data/b.avi");
    EXPECT_EQ(journal.markAttempt("/data/b.avi"), "");
    EXPECT_EQ(journal.markAttempt("/data/b.avi"), "");
    EXPECT_EQ(contents(file()), "/data/a.avi\n%!2 /data/b.avi\n");

    RecordingJournal nextStart(file());
    EXPECT_EQ(nextStart.entriesWithAttempts(),
              (std::vector<RecordingJournal::Entry>{{"/data/a.avi", 0}, {"/data/b.avi", 2}}));
    EXPECT_EQ(nextStart.entries(), (std::vector<fs::path>{"/data/a.avi", "/data/b.avi"}));
    nextStart.remove("/data/b.avi");
    EXPECT_EQ(contents(file()), "/data/a.avi\n");
}

TEST(RecordingJournalText, AttemptCountsAndPathsThatLookLikeThemAreTold)
{
    struct Row {
        const char* name;
        std::string text;
        std::vector<RecordingJournal::Entry> entries;
    };
    const Row rows[] = {
        {"a journal without counts, as earlier versions wrote it",
         "/x.avi\n/y.avi\n",
         {{"/x.avi", 0}, {"/y.avi", 0}}},
        {"a counted entry", "%!3 /x.avi\n", {{"/x.avi", 3}}},
        {"a path that starts with the count's sign is escaped",
         "%25!3 /x.avi\n",
         {{"%!3 /x.avi", 0}}},
        {"a count without a path is read as a path", "%!3\n", {{"%!3", 0}}},
        {"a count that is not a number is read as a path", "%!x /x.avi\n", {{"%!x /x.avi", 0}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(RecordingJournal::decodeEntries(row.text), row.entries);
    }
    const std::vector<RecordingJournal::Entry> entries = {{"%!3 /odd.avi", 0}, {"/b.avi", 4}};
    EXPECT_EQ(RecordingJournal::decodeEntries(RecordingJournal::encodeEntries(entries)), entries);
}
