// The recording journal: what it names survives the process, and a change
// never leaves it half-written.

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "base/recording_journal.h"

namespace fs = std::filesystem;

namespace {

// Gives each test its own folder under the system's temporary one and removes it afterwards.
// file() lies one folder deeper, in a folder the fixture does not make, so the journal has to
// create it at its first write.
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
        // The error_code overload does not throw on a failed removal; an exception leaving a
        // destructor would end the test program.
        std::error_code ignored;
        fs::remove_all(m_folder, ignored);
    }
    fs::path file() const { return m_folder / "PelmorViewer" / "recordings.journal"; }
    fs::path m_folder;
};

using Entry = RecordingJournal::Entry;
using Identity = RecordingJournal::Identity;

// The defaults describe a plain entry, so a test spells out only the facts that matter to it. The
// order of the values is that of Entry's members.
Entry entry(fs::path path, int attempts = 0, Identity identity = {}, bool told = false)
{
    return {std::move(path), attempts, std::move(identity), told};
}

// Reads the raw bytes, with no translation of line ends, so tests can pin the exact format. A
// missing file gives an empty string.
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
    // Adding a path again succeeds but writes no second line, and the entry keeps its place in the
    // order.
    EXPECT_EQ(journal.add("/data/RN1/RN120261217050000.avi"), "") << "a second add of one path";
    EXPECT_EQ(contents(file()),
              "/data/RN1/RN120261217050000.avi\n/data/RN1/RN120261217050100.avi\n");

    // What a crash leaves: the next start's object sees the same entries.
    RecordingJournal afterCrash(file());
    EXPECT_EQ(afterCrash.entries(), (std::vector<fs::path>{"/data/RN1/RN120261217050000.avi",
                                                           "/data/RN1/RN120261217050100.avi"}));

    // The first object goes on working beside the second one; removal leaves the other entry as it
    // was.
    EXPECT_EQ(journal.remove("/data/RN1/RN120261217050000.avi"), "");
    EXPECT_EQ(journal.entries(), (std::vector<fs::path>{"/data/RN1/RN120261217050100.avi"}));
    EXPECT_EQ(journal.remove("/elsewhere.avi"), "") << "removing what it does not name";
    EXPECT_EQ(journal.remove("/data/RN1/RN120261217050100.avi"), "");
    EXPECT_FALSE(fs::exists(file())) << "an empty journal leaves no file";
    // No side file may be left next to the journal once the changes are done.
    EXPECT_FALSE(fs::exists(file().string() + ".tmp"));
}

TEST(RecordingJournalText, PathsWithLineBreaksAndPercentSignsComeBackWhole)
{
    // Each path holds something that could be mistaken for the format: a line feed would split the
    // entry, and a literal %0A must not come back as a line feed, so the percent sign itself needs
    // escaping.
    const std::vector<fs::path> entries = {"/a/100% done/x.avi", "/b/two\nlines.avi", "/c/cr\r.avi",
                                           "/d/%0A literally.avi"};
    const std::string text = RecordingJournal::encode(entries);
    // Four entries give four line feeds, so the one inside the second path is not written raw.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4) << text;
    EXPECT_EQ(RecordingJournal::decode(text), entries);
    // The carriage return before the line feed is dropped and the empty second line gives no
    // entry, which leaves one path from two lines.
    EXPECT_EQ(RecordingJournal::decode("C:\\data\\x.avi\r\n\r\n"),
              (std::vector<fs::path>{"C:\\data\\x.avi"}))
        << "line ends of another system and empty lines";
}

TEST_F(JournalFolder, AJournalThatCannotBeWrittenSaysWhyAndKeepsNothing)
{
    // A plain file where the folder should be.
    std::ofstream(m_folder / "blocked") << "x";
    // The parent is a plain file, so no folder can be made for the journal and the add has to fail
    // with a reason.
    RecordingJournal journal(m_folder / "blocked" / "recordings.journal");
    EXPECT_NE(journal.add("/data/x.avi"), "");
    EXPECT_TRUE(journal.entries().empty());

    // With an empty path the journal is switched off: add() reports success, yet nothing is kept.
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
    // Each call raises the count by one, from 0 to 2. An entry with count 0 is written as the bare
    // path, so only b.avi gets the %!2 in front.
    EXPECT_EQ(journal.markAttempt("/data/b.avi"), "");
    EXPECT_EQ(journal.markAttempt("/data/b.avi"), "");
    EXPECT_EQ(contents(file()), "/data/a.avi\n%!2 /data/b.avi\n");

    RecordingJournal nextStart(file());
    EXPECT_EQ(nextStart.list().entries,
              (std::vector<Entry>{entry("/data/a.avi"), entry("/data/b.avi", 2)}));
    // entries() gives the paths alone, while list() gives them with their facts.
    EXPECT_EQ(nextStart.entries(), (std::vector<fs::path>{"/data/a.avi", "/data/b.avi"}));
    nextStart.remove("/data/b.avi");
    EXPECT_EQ(contents(file()), "/data/a.avi\n");
}

TEST(RecordingJournalText, FactsBeforeThePathAndPathsThatLookLikeThemAreTold)
{
    // In the text the three parts are joined by colons after %@, the hex digits first and the
    // inode last.
    const Identity id{"0123456789abcdef0123456789abcdef", 2049, 131077};
    struct Row {
        const char* name;
        std::string text;
        std::vector<Entry> entries;
    };
    // Facts stand before the path, each ended by a space: %! with a count, %@ with an identity, %?
    // as a bare mark. What follows them is the path, spaces included. Text that does not parse as
    // a fact is taken whole as a path, so no recording is lost over an odd name.
    const Row rows[] = {
        {"a journal without facts, as earlier versions wrote it",
         "/x.avi\n/y.avi\n",
         {entry("/x.avi"), entry("/y.avi")}},
        {"a counted entry", "%!3 /x.avi\n", {entry("/x.avi", 3)}},
        {"an entry with the file's identity",
         "%@0123456789abcdef0123456789abcdef:2049:131077 /x.avi\n",
         {entry("/x.avi", 0, id)}},
        {"every fact at once",
         "%!2 %@0123456789abcdef0123456789abcdef:2049:131077 %? /x y.avi\n",
         {entry("/x y.avi", 2, id, true)}},
        {"a path that starts with the count's sign is escaped",
         "%25!3 /x.avi\n",
         {entry("%!3 /x.avi")}},
        {"a count without a path is read as a path", "%!3\n", {entry("%!3")}},
        {"a count that is not a number is read as a path", "%!x /x.avi\n", {entry("%!x /x.avi")}},
        {"an identity that is not hex digits is read as a path",
         "%@XYZ:1:2 /x.avi\n",
         {entry("%@XYZ:1:2 /x.avi")}},
        {"an identity without its inode is read as a path",
         "%@ab:1 /x.avi\n",
         {entry("%@ab:1 /x.avi")}},
        {"a mark with something after it is read as a path", "%?x /x.avi\n", {entry("%?x /x.avi")}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(RecordingJournal::decodeEntries(row.text), row.entries);
    }
    // Two of these paths read like valid facts. Unless encoding escapes their percent sign, the
    // first would come back as /odd.avi with a count of 3.
    const std::vector<Entry> entries = {entry("%!3 /odd.avi"), entry("/b.avi", 4),
                                        entry("/c.avi", 1, id, true), entry("%@ab:1:2 /d.avi")};
    EXPECT_EQ(RecordingJournal::decodeEntries(RecordingJournal::encodeEntries(entries)), entries);
}

// The writer's identity of a file goes with its entry; a new file under the
// name of an old entry starts afresh.
TEST_F(JournalFolder, IdentitiesAndTheFolderMissingMarkStayWithTheirEntry)
{
    const Identity first{"00000000000000000000000000000001", 1, 10};
    const Identity second{"00000000000000000000000000000002", 1, 11};
    RecordingJournal journal(file());
    EXPECT_EQ(journal.add("/data/a.avi", first), "");
    // Sets the count to 1, so that the adds below have something to keep or to reset.
    journal.markAttempt("/data/a.avi");
    EXPECT_EQ(journal.markFolderMissingTold("/data/a.avi"), "");
    EXPECT_EQ(journal.list().entries, (std::vector<Entry>{entry("/data/a.avi", 1, first, true)}));
    EXPECT_EQ(journal.add("/data/a.avi", first), "");
    EXPECT_EQ(journal.list().entries, (std::vector<Entry>{entry("/data/a.avi", 1, first, true)}))
        << "the same file added again changes nothing";
    // Another identity under the same path replaces the entry instead of adding one: the count
    // drops from 1 to 0 and the mark is cleared. Reading through a new object shows that this
    // reached the file.
    EXPECT_EQ(journal.add("/data/a.avi", second), "");
    EXPECT_EQ(RecordingJournal(file()).list().entries,
              (std::vector<Entry>{entry("/data/a.avi", 0, second)}));
}

// A journal that cannot be read is an error, and no change is written over
// the entries it could not see.
TEST_F(JournalFolder, AJournalThatCannotBeReadRefusesChangesAndSaysWhy)
{
    fs::create_directories(file()); // a folder where the journal should be: read() fails
    RecordingJournal journal(file());
    const RecordingJournal::Listing listing = journal.list();
    EXPECT_TRUE(listing.entries.empty());
    EXPECT_NE(listing.error.find(file().string()), std::string::npos) << listing.error;
    // Every change reads the journal first and returns the same error as list(), so a caller can
    // show either one.
    for (const std::string& error :
         {journal.add("/data/a.avi"), journal.remove("/data/a.avi"),
          journal.markAttempt("/data/a.avi"), journal.markFolderMissingTold("/data/a.avi")})
        EXPECT_EQ(error, listing.error);
    // The folder still stands and no side file exists: the refused changes replaced nothing.
    EXPECT_TRUE(fs::is_directory(file()));
    EXPECT_FALSE(fs::exists(file().string() + ".tmp"));

    // A missing file must not count as a read error, or the first add on a new machine would be
    // refused.
    RecordingJournal notThere(m_folder / "elsewhere" / "recordings.journal");
    EXPECT_EQ(notThere.list().error, "") << "a journal not there yet is an empty one";
}

// One journal object holds the lock for the run: a second object, as a
// second instance would make, cannot take it until the first is gone.
TEST_F(JournalFolder, TheInstanceLockIsHeldByOneObjectAtATime)
{
    std::string why;
    // Held by pointer so that the test can end this object, and with it the lock, while the second
    // one lives on.
    auto first = std::make_unique<RecordingJournal>(file());
    EXPECT_EQ(first->lockForThisRun(why), RecordingJournal::LockResult::Taken) << why;
    EXPECT_EQ(first->lockFile().parent_path(), file().parent_path());
    RecordingJournal second(file());
    // Both objects live in one process, so the lock has to belong to the object. A POSIX record
    // lock belongs to the process and would let the second one through.
    EXPECT_EQ(second.lockForThisRun(why), RecordingJournal::LockResult::HeldByAnother);
    EXPECT_NE(why, "");
    first.reset();
    // The same object may try again after a refusal; the lock is free once its holder is
    // destroyed.
    EXPECT_EQ(second.lockForThisRun(why), RecordingJournal::LockResult::Taken) << why;

    std::ofstream(m_folder / "blocked") << "x";
    // No lock file can be made below a plain file. The result differs from HeldByAnother, so a
    // caller can tell a folder it cannot use from a second instance.
    RecordingJournal unwritable(m_folder / "blocked" / "recordings.journal");
    EXPECT_EQ(unwritable.lockForThisRun(why), RecordingJournal::LockResult::Unavailable);
    EXPECT_NE(why, "");
}
