/*
 * Runs SettingsFile against a real config.txt in a temporary folder and compares the result byte
 * for byte. The usual path through a test is that writeFile puts down the starting bytes,
 * createConfigFile or updateConfig rewrites them, and readFile or getParam shows what became of
 * them. Two string streams take the place of standard output and standard error, so the tests also
 * fix what is reported and when nothing may be. The two writers differ: start-up brings a file to
 * one fixed form and repairs it where needed, while an update keeps additional keys and sections
 * and refuses a file it cannot read.
 */
#include "settings/settings_file.h"

#include "base/diagnostics.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sstream>

namespace {

// Each line ends in CR LF, "path = " keeps its blank after the equals sign, and an empty line
// closes the section. The comparisons are on bytes, so a change to any of these breaks them.
const QByteArray freshFile = "[DEFAULT]\r\n"
                             "refstr = RN01\r\n"
                             "path = \r\n"
                             "footpedaltype = 0\r\n"
                             "version = Ver. 2.6.8\r\n"
                             "resolution = 1920x1080\r\n"
                             "voice = 0\r\n"
                             "\r\n";

// The normal form that start-up writes, with the four carried values.
QByteArray normalForm(const QByteArray& referenceNumber, const QByteArray& path,
                      const QByteArray& type, const QByteArray& resolution)
{
    // Version and voice are fixed here because start-up does not carry them over. With "RN01", an
    // empty path, "0" and "1920x1080" the result equals freshFile.
    return "[DEFAULT]\r\nrefstr = " + referenceNumber + "\r\npath = " + path +
           "\r\nfootpedaltype = " + type +
           "\r\nversion = Ver. 2.6.8\r\nresolution = " + resolution + "\r\nvoice = 0\r\n\r\n";
}

// GoogleTest builds a new fixture for each test, so no test sees another's folder, streams or
// settings object. Within a test the streams collect text until they are cleared, which is why the
// table loops reset them for each case.
class Settings : public ::testing::Test {
  protected:
    // A fatal failure in SetUp keeps the test body from running, so no test goes on with a folder
    // that could not be made.
    void SetUp() override { ASSERT_TRUE(folder.isValid()); }

    QString settingsPath() const
    {
        return folder.filePath(QStringLiteral("PelmorViewer/config.txt"));
    }

    // The ASSERT macros need a function returning void, and they leave only this helper: after a
    // failed write the calling test still continues, though it is marked as failed.
    void writeFile(const QByteArray& bytes)
    {
        // The temporary folder starts empty, so the parent folder has to be made before the file
        // can be opened. mkpath also succeeds when the folder is already there.
        QDir().mkpath(QFileInfo(settingsPath()).absolutePath());
        // The file is closed when this local object goes out of scope, so the bytes are on disk
        // before the test calls SettingsFile.
        QFile file(settingsPath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(file.write(bytes), bytes.size());
    }

    QByteArray readFile() const
    {
        QFile file(settingsPath());
        // The marker keeps a missing file apart from an empty one, which reads as no bytes at all.
        // FailedUpdateLeavesTheFileAsItWas relies on it to show that no file was created.
        if (!file.open(QIODevice::ReadOnly))
            return "<missing>";
        return file.readAll();
    }

    int errorLines() const
    {
        const std::string text = err.str();
        // Counts line ends, so a last message without a newline would not be counted.
        return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    }

    // Declaration order matters here. Members are initialised from top to bottom: settings calls
    // settingsPath(), which reads folder, and takes diagnostics, which in turn is built on out and
    // err.
    QTemporaryDir folder;
    std::ostringstream out;
    std::ostringstream err;
    Diagnostics diagnostics{out, err};
    SettingsFile settings{settingsPath(), diagnostics};
};

TEST_F(Settings, FirstStartCreatesFolderAndTheFreshFileToTheByte)
{
    // Checks the expected text itself, so that an accidental edit to the constant is noticed
    // before it is compared with the file.
    ASSERT_EQ(freshFile.size(), 113);
    // The parent folder must be absent at this point, otherwise the test would not show that
    // createConfigFile makes it.
    ASSERT_FALSE(QFileInfo::exists(QFileInfo(settingsPath()).absolutePath()));

    settings.createConfigFile();

    EXPECT_EQ(readFile(), freshFile);
    // QString's comparison treats a null and an empty string as equal, so this checks that the key
    // is found and holds no text, not which of the two comes back.
    EXPECT_EQ(settings.getParam(QStringLiteral("path")), QString());
    EXPECT_EQ(settings.getParam(QStringLiteral("version")), u"Ver. 2.6.8");
    EXPECT_EQ(err.str(), "");
    EXPECT_EQ(out.str(), "");
    // Written beside the target and renamed: nothing else is left behind.
    EXPECT_EQ(QDir(QFileInfo(settingsPath()).absolutePath()).entryList(QDir::Files | QDir::Hidden),
              QStringList{QStringLiteral("config.txt")});
}

// freshValue is called without an object, so these defaults do not depend on a file. The name is
// matched without regard to case, as "FootPedalType" shows.
TEST_F(Settings, FreshValuesAreThoseOfTheFreshFile)
{
    EXPECT_EQ(SettingsFile::freshValue(QStringLiteral("FootPedalType")), u"0");
    EXPECT_EQ(SettingsFile::freshValue(QStringLiteral("resolution")), u"1920x1080");
    EXPECT_EQ(SettingsFile::freshValue(QStringLiteral("path")), QString());
    EXPECT_EQ(SettingsFile::freshValue(QStringLiteral("refstr")), u"RN01");
}

struct NormaliseCase {
    const char* name;
    QByteArray before;
    QByteArray after;
};

// Start-up carries refstr, path, footpedaltype and resolution over as text and writes everything
// else anew. These inputs can all be read, so the rewrite has to happen without a message.
TEST_F(Settings, StartUpNormalisesReadableFiles)
{
    // In the first case "Ver. 2.5.0" becomes "Ver. 2.6.8" and voice 1 becomes 0, while AB12, the
    // path, the pedal type and 1280x720 stay. In the second, the blanks around the resolution are
    // trimmed, the colon becomes an equals sign, and the comment and the brightness key are gone.
    // In the third, the [extra] section is dropped and the keys return to the fixed order.
    const NormaliseCase cases[] = {
        {"written by an earlier version",
         "[DEFAULT]\r\nrefstr = AB12\r\npath = /data/exams\r\nfootpedaltype = 1\r\n"
         "version = Ver. 2.5.0\r\nresolution = 1280x720\r\nvoice = 1\r\n\r\n",
         normalForm("AB12", "/data/exams", "1", "1280x720")},
        {"edited by hand: colon, extra key, comment, other name case, LF",
         "[DEFAULT]\n; the pedal was changed by hand\nRefStr = RN01\nPATH=/srv/exams\n"
         "FootPedalType: 1\nversion = Ver. 2.6.8\nbrightness = 7\nResolution =  1920x1080  \n"
         "voice = 0\n",
         normalForm("RN01", "/srv/exams", "1", "1920x1080")},
        {"keys in another order, other sections, CR line ends",
         "[extra]\rkey = v\r[DEFAULT]\rvoice = 0\rresolution = 640x480\rfootpedaltype = 0\r"
         "path = /p\rrefstr = X\r",
         normalForm("X", "/p", "0", "640x480")},
        {"pedal type 2 is carried as it is", normalForm("RN01", "/p", "2", "1920x1080"),
         normalForm("RN01", "/p", "2", "1920x1080")},
        {"pedal type 01 is carried as text, not converted",
         normalForm("RN01", "/p", "01", "1920x1080"), normalForm("RN01", "/p", "01", "1920x1080")},
    };
    for (const NormaliseCase& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(c.before);
        // Empties the stream so that a message from one case cannot make the next one fail too.
        err.str({});
        settings.createConfigFile();
        EXPECT_EQ(readFile(), c.after);
        EXPECT_EQ(err.str(), "");
        // A second start changes nothing.
        settings.createConfigFile();
        EXPECT_EQ(readFile(), c.after);
    }
}

// Reads straight from the file as it was typed, without createConfigFile first: LF line ends, a
// "#" comment, a colon and mixed case have to be understood by the readers as well as by start-up.
TEST_F(Settings, HandEditedPedalTypeIsReadBeforeNormalisation)
{
    writeFile("[DEFAULT]\n# by hand\nFootPedalType: 1\nresolution = 1920x1080\n");
    EXPECT_EQ(settings.footPedalTypeNumber(), 1);
    EXPECT_EQ(settings.getParam(QStringLiteral("FootPedalType")), u"1");
    // Both reads have run by now, yet there is one line: footPedalTypeNumber prints the number it
    // returns and getParam prints nothing.
    EXPECT_EQ(out.str(), "1\n");
}

// The integer read converts and the text read does not. For "01" footPedalTypeNumber returns 1 and
// prints "1", while getParam still gives "01".
TEST_F(Settings, PedalTypeReadAsInteger)
{
    struct {
        QByteArray stored;
        int type;
    } const cases[] = {{"0", 0}, {"1", 1}, {"2", 2}, {"01", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored.toStdString());
        writeFile(normalForm("RN01", "", c.stored, "1920x1080"));
        out.str({});
        EXPECT_EQ(settings.footPedalTypeNumber(), c.type);
        EXPECT_EQ(out.str(), std::to_string(c.type) + "\n");
        EXPECT_EQ(settings.getParam(QStringLiteral("FootPedalType")).toUtf8(), c.stored);
    }
}

TEST_F(Settings, PedalTypeThatIsNoIntegerFailsTheIntegerRead)
{
    writeFile(normalForm("RN01", "", "x", "1920x1080"));
    EXPECT_THROW(settings.footPedalTypeNumber(), SettingsError);
    // Nothing may be printed when the conversion fails. The text itself remains readable through
    // getParam, which does not ask for an integer.
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(settings.getParam(QStringLiteral("footpedaltype")), u"x");
}

struct FallbackCase {
    const char* name;
    QByteArray before;
    QByteArray after;
    const char* mentioned; // part of the one line on standard error
};

// Damage must not stop start-up: createConfigFile takes what it can still read, fills the rest
// with fresh values and reports this in a single line.
TEST_F(Settings, StartUpReplacesWhatCannotBeReadAndKeepsTheRest)
{
    const FallbackCase cases[] = {
        {"garbage", "this is no settings file\r\n\x01\xff\xfe\r\n", freshFile, "line 1"},
        {"empty file", "", freshFile, "[DEFAULT]"},
        {"missing keys", "[DEFAULT]\r\npath = /keep\r\nresolution = 1280x720\r\n\r\n",
         normalForm("RN01", "/keep", "0", "1280x720"), "\"refstr\" is missing"},
        {"pedal type x", normalForm("AB12", "/keep", "x", "1280x720"),
         normalForm("AB12", "/keep", "0", "1280x720"), "\"footpedaltype\" is \"x\", no integer"},
        {"repeated name",
         "[DEFAULT]\r\nrefstr = AB12\r\npath = /keep\r\nfootpedaltype = 1\r\nFootPedalType = 0\r\n"
         "resolution = 1280x720\r\n\r\n",
         normalForm("AB12", "/keep", "0", "1280x720"), "line 5 repeats \"footpedaltype\""},
        {"line of no kind among the keys",
         "[DEFAULT]\r\nrefstr = AB12\r\npath = /keep\r\nwhat is this\r\nfootpedaltype = 1\r\n"
         "resolution = 1280x720\r\n\r\n",
         normalForm("AB12", "/keep", "1", "1280x720"), "line 4"},
        {"option before the first section",
         "path = /early\r\n[DEFAULT]\r\nrefstr = AB12\r\npath = /keep\r\nfootpedaltype = 1\r\n"
         "resolution = 1280x720\r\n",
         normalForm("AB12", "/keep", "1", "1280x720"), "line 1"},
        {"many broken lines before a readable section",
         QByteArray("junk\r\n").repeated(10) + normalForm("AB12", "/keep", "1", "1280x720"),
         normalForm("AB12", "/keep", "1", "1280x720"), "7 more unreadable lines"},
    };
    for (const FallbackCase& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(c.before);
        // Both streams are cleared because errorLines counts the whole buffer; text left from an
        // earlier case would push the count past one.
        err.str({});
        out.str({});
        ASSERT_NO_THROW(settings.createConfigFile());
        EXPECT_EQ(readFile(), c.after);
        // One line is expected even where several things are wrong: "missing keys" lacks both
        // refstr and footpedaltype.
        EXPECT_EQ(errorLines(), 1) << err.str();
        EXPECT_NE(err.str().find(c.mentioned), std::string::npos) << err.str();
        EXPECT_EQ(out.str(), "");
        // The file is readable again from now on.
        EXPECT_NO_THROW(settings.footPedalTypeNumber());
    }
}

TEST_F(Settings, GetParamIgnoresTheCaseOfTheName)
{
    settings.createConfigFile();
    EXPECT_EQ(settings.getParam(QStringLiteral("FootPedalType")), u"0");
    EXPECT_EQ(settings.getParam(QStringLiteral("VERSION")), u"Ver. 2.6.8");
    EXPECT_EQ(settings.getParam(QStringLiteral("Resolution")), u"1920x1080");
}

TEST_F(Settings, GetParamFailsForMissingKeyFileOrUnreadableFile)
{
    // A plain read does not create the file or fall back to the fresh values; before the first
    // start it fails.
    EXPECT_THROW(settings.getParam(QStringLiteral("path")), SettingsError); // no file yet

    settings.createConfigFile();
    EXPECT_THROW(settings.getParam(QStringLiteral("colour")), SettingsError);
    // DEFAULT is the name of the section, not of a key in it, so asking for it fails like any
    // unknown name.
    EXPECT_THROW(settings.getParam(QStringLiteral("DEFAULT")), SettingsError);

    // A repeated key makes getParam throw instead of picking one of the two values. Start-up, by
    // contrast, repairs such a file.
    writeFile("[DEFAULT]\r\npath = /a\r\npath = /b\r\n");
    EXPECT_THROW(settings.getParam(QStringLiteral("path")), SettingsError);
    // Only keys under [DEFAULT] count; the same name in another section is not found.
    writeFile("[other]\r\npath = /a\r\n");
    EXPECT_THROW(settings.getParam(QStringLiteral("path")), SettingsError);
}

TEST_F(Settings, UpdateWithEmptyPathWritesTheTrailingBlank)
{
    settings.createConfigFile();
    settings.updateConfig(QString(), QStringLiteral("1"));
    EXPECT_EQ(readFile(), normalForm("RN01", "", "1", "1920x1080"));
    // Spelled out although the line above covers it, because the blank after the equals sign is
    // easily lost when the value is empty.
    EXPECT_TRUE(readFile().contains("\r\npath = \r\n"));
    EXPECT_EQ(settings.getParam(QStringLiteral("path")), QString());
    EXPECT_EQ(err.str(), "");
}

// An update, unlike start-up, keeps what it does not know. [DEFAULT] moves to the front, and its
// keys stay in the order read, with refstr, version and voice added at the end because the input
// lacks them. Names and separators are still brought to one form: "note: hi" becomes "note = hi"
// and FootPedalType becomes lower case. Each section ends with an empty line.
TEST_F(Settings, UpdateKeepsOtherKeysAndSectionsInTheOrderRead)
{
    writeFile("[extra]\r\nadded = by hand\r\n\r\n"
              "[DEFAULT]\r\nresolution = 1280x720\r\nnote: hi\r\npath = /old\r\n"
              "FootPedalType = 1\r\n\r\n"
              "[more]\r\nk = v\r\n");
    settings.updateConfig(QStringLiteral("/new"), QStringLiteral("0"));
    EXPECT_EQ(readFile(),
              QByteArray("[DEFAULT]\r\nresolution = 1280x720\r\nnote = hi\r\npath = /new\r\n"
                         "footpedaltype = 0\r\nrefstr = RN01\r\nversion = Ver. 2.6.8\r\n"
                         "voice = 0\r\n\r\n"
                         "[extra]\r\nadded = by hand\r\n\r\n"
                         "[more]\r\nk = v\r\n\r\n"));
}

TEST_F(Settings, SectionAddedByHandWhileRunningIsWrittenBackAfterDefault)
{
    settings.createConfigFile();
    // The edit happens behind the back of a SettingsFile that has already written the file. The
    // section survives only if updateConfig reads the file again before it writes.
    QByteArray edited = readFile() + "[printer]\r\nname = ward 3\r\n";
    writeFile(edited);
    settings.updateConfig(QStringLiteral("/exams"), QStringLiteral("1"));
    EXPECT_EQ(readFile(), normalForm("RN01", "/exams", "1", "1920x1080") +
                              "[printer]\r\nname = ward 3\r\n\r\n");
}

TEST_F(Settings, DestinationPathComesBackUnchanged)
{
    // The first path shows that percent signs and "%(path)s" are plain text and nothing is
    // substituted. The second needs characters beyond ASCII. The third holds "=", ";", "#" and
    // ":", which inside a value must neither split it again nor begin a comment.
    const QString paths[] = {
        QStringLiteral("/data/100% sure/%(path)s/%%"),
        QString::fromUtf8("/home/anna/Untersuchungen Ärzte/検査 ñ"),
        QStringLiteral("C:\\Exams\\a=b;c#d:e"),
    };
    settings.createConfigFile();
    for (const QString& path : paths) {
        SCOPED_TRACE(path.toStdString());
        settings.updateConfig(path, QStringLiteral("0"));
        EXPECT_EQ(settings.getParam(QStringLiteral("path")), path);
        // A start reads and rewrites the file, so the path passes through reader and writer once
        // more and would show any escaping that is applied twice.
        settings.createConfigFile();
        EXPECT_EQ(settings.getParam(QStringLiteral("path")), path);
        EXPECT_TRUE(readFile().contains("\r\npath = " + path.toLocal8Bit() + "\r\n"));
    }
    EXPECT_EQ(err.str(), "");
}

// updateConfig takes no resolution, so it has to carry the stored one along. The pedal type
// changes with each round, 0, 1, 0, so that the file really differs between writes.
TEST_F(Settings, ResolutionSurvivesUpdatesAndStarts)
{
    writeFile(normalForm("RN01", "", "0", "1280x720"));
    for (int round = 0; round < 3; ++round) {
        settings.createConfigFile();
        settings.updateConfig(QStringLiteral("/r"), QString::number(round % 2));
    }
    EXPECT_EQ(settings.getParam(QStringLiteral("resolution")), u"1280x720");
}

TEST_F(Settings, RefstrSurvivesStartsButBecomesRn01AtUpdate)
{
    writeFile(normalForm("AB12", "/p", "1", "1920x1080"));
    settings.createConfigFile();
    settings.createConfigFile();
    EXPECT_EQ(settings.getParam(QStringLiteral("refstr")), u"AB12");
    // An update puts the fresh value into refstr whatever was stored, whereas the two starts above
    // left AB12 alone.
    settings.updateConfig(QStringLiteral("/p"), QStringLiteral("1"));
    EXPECT_EQ(settings.getParam(QStringLiteral("refstr")), u"RN01");
}

TEST_F(Settings, PedalTypeTwoIsWrittenBackByUpdates)
{
    writeFile(normalForm("RN01", "/p", "2", "1920x1080"));
    settings.createConfigFile();
    // The value goes back as the text that was read, so a type other than 0 or 1 survives an
    // update.
    const QString kept = settings.getParam(QStringLiteral("FootPedalType"));
    settings.updateConfig(QStringLiteral("/q"), kept);
    EXPECT_EQ(readFile(), normalForm("RN01", "/q", "2", "1920x1080"));
    EXPECT_EQ(settings.footPedalTypeNumber(), 2);
}

struct FailedUpdateCase {
    const char* name;
    QByteArray before; // empty: no file
    QString path;
};

TEST_F(Settings, FailedUpdateLeavesTheFileAsItWas)
{
    // An update needs a readable file with a resolution to carry over, so the first three cases
    // fail on the file. The last two fail on the path: the format holds one value per line, and a
    // line break would cut the path in two.
    const FailedUpdateCase cases[] = {
        {"no file", "", QStringLiteral("/p")},
        {"no resolution", "[DEFAULT]\r\npath = /old\r\nfootpedaltype = 1\r\n\r\n",
         QStringLiteral("/p")},
        {"unreadable file", "[DEFAULT]\r\nresolution = 1x1\r\nresolution = 2x2\r\n",
         QStringLiteral("/p")},
        {"line break in the path", freshFile, QStringLiteral("/p\nq")},
        {"carriage return in the path", freshFile, QStringLiteral("/p\rq")},
    };
    for (const FailedUpdateCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes what the previous case left, so that the case without a file really starts
        // without one.
        QFile::remove(settingsPath());
        if (!c.before.isEmpty())
            writeFile(c.before);
        // For the first case this is "<missing>", and the comparison below then shows that the
        // failed update created nothing.
        const QByteArray before = readFile();
        EXPECT_THROW(settings.updateConfig(c.path, QStringLiteral("1")), SettingsError);
        EXPECT_EQ(readFile(), before);
    }
}

TEST_F(Settings, SettingsPathThatIsAFolderGivesAnErrorTouchesNothingAndKeepsValuesInMemory)
{
    // mkpath makes config.txt itself a folder, so the settings can be neither read nor written at
    // that path.
    ASSERT_TRUE(QDir().mkpath(settingsPath()));
    QFile inside(settingsPath() + QStringLiteral("/keep.txt"));
    ASSERT_TRUE(inside.open(QIODevice::WriteOnly));
    inside.write("old");
    inside.close();

    // A try block instead of EXPECT_THROW, because the text of the message is checked as well.
    // FAIL() returns from the test if nothing is thrown.
    try {
        settings.createConfigFile();
        FAIL() << "no SettingsError";
    } catch (const SettingsError& error) {
        EXPECT_NE(std::string(error.what()).find("is a folder"), std::string::npos) << error.what();
        EXPECT_NE(std::string(error.what()).find("kept in memory"), std::string::npos);
    }
    // The run goes on with the defaults; an update cannot be saved but counts.
    EXPECT_EQ(settings.getParam(QStringLiteral("version")), QStringLiteral("Ver. 2.6.8"));
    EXPECT_EQ(settings.footPedalTypeNumber(), 0);
    // The exception reports only that saving failed. The new path and pedal type are already in
    // memory, as the next two reads show.
    EXPECT_THROW(settings.updateConfig(QStringLiteral("/p"), QStringLiteral("1")), SettingsError);
    EXPECT_EQ(settings.getParam(QStringLiteral("path")), QStringLiteral("/p"));
    EXPECT_EQ(settings.getParam(QStringLiteral("FootPedalType")), QStringLiteral("1"));

    ASSERT_TRUE(QFileInfo(settingsPath()).isDir());
    ASSERT_TRUE(inside.open(QIODevice::ReadOnly));
    EXPECT_EQ(inside.readAll(), "old");
    // Hidden files are listed too, so a temporary file left inside the folder would be noticed.
    EXPECT_EQ(QDir(settingsPath()).entryList(QDir::Files | QDir::Hidden),
              QStringList{QStringLiteral("keep.txt")});
}

TEST_F(Settings, FolderThatCannotBeMadeGivesAnErrorAndKeepsValuesInMemory)
{
    // A regular file where a parent folder should be stops root too.
    const QString blocker = folder.filePath(QStringLiteral("blocker"));
    QFile file(blocker);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("mine");
    file.close();
    // A second object with its own path; it shares the fixture's diagnostics but not its settings
    // file.
    SettingsFile blocked(blocker + QStringLiteral("/PelmorViewer/config.txt"), diagnostics);

    try {
        blocked.createConfigFile();
        FAIL() << "no SettingsError";
    } catch (const SettingsError& error) {
        EXPECT_NE(std::string(error.what()).find("cannot be created"), std::string::npos)
            << error.what();
    }
    EXPECT_EQ(blocked.getParam(QStringLiteral("path")), QString());
    EXPECT_THROW(blocked.updateConfig(QStringLiteral("/p"), QStringLiteral("0")), SettingsError);
    EXPECT_EQ(blocked.getParam(QStringLiteral("path")), QStringLiteral("/p"));

    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), "mine");
}

// The three variables are passed as arguments, so the order of precedence is tested without
// changing the environment of the test process. A null QString stands for an unset variable.
TEST(SettingsPath, FollowsTheEnvironment)
{
    struct {
        const char* name;
        QString appData, xdg, home, expected;
    } const cases[] = {
        {"APPDATA first", QStringLiteral("/a/roaming"), QStringLiteral("/x"), QStringLiteral("/h"),
         QStringLiteral("/a/roaming/PelmorViewer/config.txt")},
        {"XDG_CONFIG_HOME when APPDATA is unset", QString(), QStringLiteral("/x/conf/"),
         QStringLiteral("/h"), QStringLiteral("/x/conf/PelmorViewer/config.txt")},
        {"~/.config when both are unset", QString(), QString(), QStringLiteral("/home/u"),
         QStringLiteral("/home/u/.config/PelmorViewer/config.txt")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SettingsFile::pathFromEnvironment(c.appData, c.xdg, c.home),
                  QDir::toNativeSeparators(c.expected));
    }
    // The real default depends on the machine, so only its tail is checked, after converting to
    // forward slashes so that one expectation fits every platform.
    EXPECT_TRUE(QDir::fromNativeSeparators(SettingsFile::defaultPath())
                    .endsWith(QStringLiteral("/PelmorViewer/config.txt")));
}

} // namespace
