/*
 * Keeps the program's settings in one INI file, with a copy in memory for when that file cannot be
 * written. createConfigFile() comes first at start-up: it makes the file if needed, salvages the
 * readable values and writes them back in normal form. If that fails, the values go into
 * m_unsaved, which readText() then prefers to the file until a writeText() succeeds. Salvaging is
 * confined to normalForm(); updateConfig() and getParam() parse the text anew on each call and
 * throw on any problem in it.
 */
#include "settings/settings_file.h"

#include "base/diagnostics.h"
#include "settings/ini_codec.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringList>

#include <algorithm>
#include <iterator>
#include <string_view>
#include <utility>

namespace {

// Section names are compared exactly, so a "[default]" in the file is a different section.
const QString defaultSection = QStringLiteral("DEFAULT");

// One row of the table behind freshValue(), freshText() and normalForm(); the table's order is the
// order of the lines in a normalised file.
struct Key {
    const char* name;
    const char* freshValue;
};

// The six keys in the order a normalised file holds them.
constexpr Key keys[] = {
    {"refstr", "RN01"},          {"path", ""},
    {"footpedaltype", "0"},      {"version", SettingsFile::softwareVersion},
    {"resolution", "1920x1080"}, {"voice", "0"},
};

// The keys whose stored value start-up carries over.
constexpr const char* carriedKeys[] = {"refstr", "path", "footpedaltype", "resolution"};

// Accepts decimal text within the range of int: "12" passes, while "", "0x10" and "2147483648"
// fail. On failure *value keeps what it held.
bool isInteger(const QString& text, int* value = nullptr)
{
    bool ok = false;
    const int number = text.toInt(&ok, 10);
    if (ok && value)
        *value = number;
    return ok;
}

std::string quoted(const QString& text)
{
    return '"' + text.toStdString() + '"';
}

} // namespace

QString SettingsFile::defaultPath()
{
    return pathFromEnvironment(qEnvironmentVariable("APPDATA"),
                               qEnvironmentVariable("XDG_CONFIG_HOME"), QDir::homePath());
}

QString SettingsFile::pathFromEnvironment(const QString& appData, const QString& xdgConfigHome,
                                          const QString& home)
{
    // An unset variable arrives as an empty string, so unset and empty fall through to the next
    // choice alike.
    QString base = appData;
    if (base.isEmpty())
        base = xdgConfigHome;
    if (base.isEmpty())
        base = home + QStringLiteral("/.config");
    // Separators become "/" before cleanPath(), which works on that form and removes doubled ones,
    // and turn native at the end. With both variables empty and home "/home/u" the result on Linux
    // is "/home/u/.config/PelmorViewer/config.txt".
    const QString joined = QDir::fromNativeSeparators(base) + u'/' + QLatin1String(softwareName) +
                           u'/' + QLatin1String(fileName);
    return QDir::toNativeSeparators(QDir::cleanPath(joined));
}

QString SettingsFile::freshValue(const QString& param)
{
    for (const Key& key : keys) {
        if (param.compare(QLatin1String(key.name), Qt::CaseInsensitive) == 0)
            return QString::fromLatin1(key.freshValue);
    }
    // An unknown name gives an empty string, just as "path" does, so the result cannot tell the
    // two apart.
    return {};
}

SettingsFile::SettingsFile(QString settingsPath, Diagnostics& diagnostics)
    : m_settingsPath(std::move(settingsPath)), m_diagnostics(diagnostics)
{
}

std::string SettingsFile::describedFile() const
{
    return "Settings file " + quoted(m_settingsPath);
}

QString SettingsFile::readText() const
{
    // Once start-up has failed to write, the file may be absent or stale, so the values in memory
    // take precedence and the disk is not touched.
    if (m_unsaved)
        return *m_unsaved;
    const QFileInfo info(m_settingsPath);
    if (info.isDir())
        throw SettingsError(describedFile() + " is a folder, not a file");
    if (!info.exists())
        throw SettingsError(describedFile() + " does not exist");
    QFile file(m_settingsPath);
    if (!file.open(QIODevice::ReadOnly))
        throw SettingsError(describedFile() +
                            " cannot be opened: " + file.errorString().toStdString());
    const QByteArray bytes = file.readAll();
    // readAll() returns whatever it got without signalling a failure, so the error state has to be
    // asked for; otherwise a cut-off text could pass for the whole file.
    if (file.error() != QFileDevice::NoError)
        throw SettingsError(describedFile() +
                            " cannot be read: " + file.errorString().toStdString());
    return QString::fromLocal8Bit(bytes);
}

void SettingsFile::writeText(const QString& text)
{
    // While the file cannot be written, the new values still count for the
    // rest of the run; the next successful write saves them.
    if (m_unsaved)
        m_unsaved = text;
    const QByteArray bytes = text.toLocal8Bit();
    // Where the code page lacks a character it would be replaced silently
    // and the value would not come back as given.
    if (QString::fromLocal8Bit(bytes) != text)
        throw SettingsError(describedFile() +
                            " cannot hold a character of the new values in the system code page");

    if (QFileInfo(m_settingsPath).isDir())
        throw SettingsError(describedFile() + " is a folder, not a file");
    // Written beside the target and renamed over it on commit: a failure on
    // the way leaves the old file whole.
    QSaveFile file(m_settingsPath);
    if (!file.open(QIODevice::WriteOnly))
        throw SettingsError(describedFile() +
                            " cannot be written: " + file.errorString().toStdString());
    if (file.write(bytes) != bytes.size()) {
        // Taken before cancelWriting(), which sets an error text of its own and would hide the
        // real reason.
        const std::string reason = file.errorString().toStdString();
        file.cancelWriting();
        throw SettingsError(describedFile() + " cannot be written: " + reason);
    }
    // The old file is replaced only here; every throw above leaves it as it was.
    if (!file.commit())
        throw SettingsError(describedFile() +
                            " cannot be written: " + file.errorString().toStdString());
    // From here on the file holds the values again, so readText() goes back to reading it.
    m_unsaved.reset();
}

void SettingsFile::createConfigFile()
{
    // Drops any copy from an earlier call, so that readText() below reads the disk and not that
    // copy.
    m_unsaved.reset();
    QString normalText;
    try {
        const QFileInfo info(m_settingsPath);
        const QString folder = info.absolutePath();
        if (!QFileInfo(folder).isDir() && !QDir().mkpath(folder))
            throw SettingsError("Settings folder " + quoted(folder) + " cannot be created");
        if (info.isDir())
            throw SettingsError(describedFile() + " is a folder, not a file");
        // A new file then takes the same path as an old one; its text comes out of normalForm()
        // unchanged and without notes.
        if (!info.exists())
            writeText(freshText());
        // Assigned before the write so that the handler can tell the cases apart: normalForm()
        // never returns empty text, so an empty normalText means that nothing was read.
        normalText = normalForm(readText());
        writeText(normalText);
    } catch (const SettingsError& error) {
        // The program goes on: with the values that could be read, else the
        // defaults, held for this run.
        m_unsaved = normalText.isEmpty() ? freshText() : normalText;
        // Thrown on although the values are now in memory, so that the caller can tell the user
        // that they are not on disk.
        throw SettingsError(std::string(error.what()) +
                            "; the settings are kept in memory for this run");
    }
}

QString SettingsFile::freshText()
{
    ini::Section fresh{defaultSection, {}};
    for (const Key& key : keys)
        fresh.set(QLatin1String(key.name), QString::fromLatin1(key.freshValue));
    return ini::write(ini::Document{{fresh}});
}

// Builds the text from the key table alone, so other keys and sections are dropped, and "version"
// and "voice" always get their fresh values. Whatever could not be read goes into a single report.
QString SettingsFile::normalForm(const QString& storedText) const
{
    // Salvage what can be read: each carried key keeps a readable value, and
    // only a missing or unreadable one takes the fresh file's default.
    const ini::ParseResult parsed = ini::parse(storedText);
    QStringList notes;
    // A file of garbage would give a line per problem; the first few say enough.
    constexpr std::size_t namedProblems = 3;
    for (std::size_t i = 0; i < parsed.problems.size() && i < namedProblems; ++i)
        notes << parsed.problems[i].describe();
    // With five problems the report names three and adds "2 more unreadable lines".
    if (parsed.problems.size() > namedProblems)
        notes << QStringLiteral("%1 more unreadable lines")
                     .arg(parsed.problems.size() - namedProblems);
    // Points into parsed, which must therefore stay alive and unchanged through the loop below.
    const ini::Section* stored = parsed.document.section(defaultSection);
    if (!stored)
        notes << QStringLiteral("there is no section [DEFAULT]");

    QStringList replaced;
    ini::Section normal{defaultSection, {}};
    for (const Key& key : keys) {
        const QString name = QLatin1String(key.name);
        QString value = QString::fromLatin1(key.freshValue);
        // The string_view makes find() compare characters; two plain const char pointers would be
        // compared by address.
        const bool carried = std::find(std::begin(carriedKeys), std::end(carriedKeys),
                                       std::string_view(key.name)) != std::end(carriedKeys);
        if (carried) {
            // A repeated name leaves its value in doubt: the problem is noted
            // above, and the default takes its place.
            const ini::Option* option = stored ? stored->find(name) : nullptr;
            // Without a section each key would be missing, and the note above already says so
            // once.
            if (stored && !option)
                notes << QStringLiteral("\"%1\" is missing").arg(name);
            bool kept = false;
            // An option with an empty value, such as "path =", counts as readable and is kept.
            if (option && !parsed.isRepeated(defaultSection, name)) {
                // "footpedaltype = two" is noted and replaced by "0", so that
                // footPedalTypeNumber() finds an integer after start-up.
                if (name == QLatin1String("footpedaltype") && !isInteger(option->value)) {
                    notes
                        << QStringLiteral("\"%1\" is \"%2\", no integer").arg(name, option->value);
                } else {
                    value = option->value;
                    kept = true;
                }
            }
            if (!kept)
                replaced << QStringLiteral("%1 = \"%2\"").arg(name, value);
        }
        normal.set(name, value);
    }

    if (!notes.isEmpty()) {
        // Nothing is replaced when the trouble lay outside the carried keys, for example in a
        // stray line without "=" or ":".
        const QString ending = replaced.isEmpty()
                                   ? QStringLiteral("rewritten without what could not be read")
                                   : QStringLiteral("defaults used for ") + replaced.join(u", ");
        m_diagnostics.report(describedFile() + ": " + notes.join(u"; ").toStdString() + "; " +
                             ending.toStdString());
    }
    return ini::write(ini::Document{{normal}});
}

void SettingsFile::updateConfig(const QString& path, const QString& footPedalType)
{
    // Checked before anything is read or changed: a break inside a value would end its line, and
    // the rest would be parsed as a line of its own.
    if (ini::holdsLineBreak(path))
        throw SettingsError("The destination folder's name cannot contain a line break");
    if (ini::holdsLineBreak(footPedalType))
        throw SettingsError("The foot pedal type cannot contain a line break");

    const ini::ParseResult parsed = ini::parse(readText());
    // Stricter than start-up, because parse() leaves out the lines it has trouble with and writing
    // the document back would delete them from the file.
    if (!parsed.readable())
        throw SettingsError(describedFile() +
                            " cannot be read: " + parsed.problems.front().describe().toStdString());

    ini::Document document = parsed.document;
    ini::Section* settings = document.section(defaultSection);
    const ini::Option* resolution = settings ? settings->find(u"resolution") : nullptr;
    if (!resolution)
        throw SettingsError(describedFile() + " has no \"resolution\" in [DEFAULT]");
    // A copy, since the set() calls below may add options and so move the one that resolution
    // points to.
    const QString keptResolution = resolution->value;

    settings->set(QStringLiteral("refstr"), QStringLiteral("RN01"));
    settings->set(QStringLiteral("path"), path);
    settings->set(QStringLiteral("footpedaltype"), footPedalType);
    settings->set(QStringLiteral("version"), QLatin1String(softwareVersion));
    settings->set(QStringLiteral("resolution"), keptResolution);
    // The last use of settings: the partition below moves sections about, after which the pointer
    // may lead to another one. Sections X, DEFAULT, Y end up as DEFAULT, X, Y.
    settings->set(QStringLiteral("voice"), QStringLiteral("0"));

    // [DEFAULT] is written first, the other sections after it in the order read.
    std::stable_partition(document.sections.begin(), document.sections.end(),
                          [](const ini::Section& s) { return s.name == defaultSection; });
    writeText(ini::write(document));
}

QString SettingsFile::getParam(const QString& param) const
{
    const ini::ParseResult parsed = ini::parse(readText());
    // One bad line anywhere in the text makes every lookup throw, even for a key that was itself
    // read without trouble.
    if (!parsed.readable())
        throw SettingsError(describedFile() +
                            " cannot be read: " + parsed.problems.front().describe().toStdString());
    const ini::Section* settings = parsed.document.section(defaultSection);
    const ini::Option* option = settings ? settings->find(param) : nullptr;
    if (!option)
        throw SettingsError(describedFile() + " has no " + quoted(param) + " in [DEFAULT]");
    // Returned by value, as the option belongs to parsed, which ends with this call.
    return option->value;
}

int SettingsFile::footPedalTypeNumber() const
{
    const QString text = getParam(QStringLiteral("FootPedalType"));
    int type = 0;
    // updateConfig() stores the pedal type as given, without a number check, so text that is no
    // integer can turn up here.
    if (!isInteger(text, &type))
        throw SettingsError(describedFile() + ": \"footpedaltype\" is " + quoted(text) +
                            ", no integer");
    // Reached only with a valid number, so a failed conversion puts out no line.
    m_diagnostics.line(std::to_string(type));
    return type;
}
