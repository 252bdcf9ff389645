/*
 * Checks the INI reader and writer in both directions: what text is read into which document,
 * which lines are reported as problems, and what text a document is written as. The reading tests
 * run tables of small inputs through ini::parse and compare either the document, condensed by
 * flatten, or the problem's kind and line. The writing tests build sections with set, which the
 * writer turns into text, and one of them parses that text again to close the circle.
 */
#include "settings/ini_codec.h"

#include <gtest/gtest.h>

namespace {

// The one section of a document as "name=value" lines, for compact checks.
QString flatten(const ini::Document& document)
{
    // An option is preceded by one blank and a section ends with a line feed, so a section without
    // options still shows, as "[a]\n", and an empty value as "path=".
    QString text;
    for (const ini::Section& section : document.sections) {
        text += u'[' + section.name + u']';
        for (const ini::Option& option : section.options)
            text += u' ' + option.name + u'=' + option.value;
        text += u'\n';
    }
    return text;
}

struct DialectCase {
    const char* name;
    const char* text;
    const char* flattened;
};

TEST(IniCodec, ReadsTheHandEditedDialect)
{
    const DialectCase cases[] = {
        {"CR LF", "[DEFAULT]\r\na = 1\r\nb = 2\r\n\r\n", "[DEFAULT] a=1 b=2\n"},
        {"LF", "[DEFAULT]\na = 1\nb = 2\n", "[DEFAULT] a=1 b=2\n"},
        {"CR", "[DEFAULT]\ra = 1\rb = 2\r", "[DEFAULT] a=1 b=2\n"},
        {"mixed, last line without ending", "[DEFAULT]\r\na = 1\nb = 2", "[DEFAULT] a=1 b=2\n"},
        {"colon and blanks dropped", "[DEFAULT]\n  Key :   some value  \n",
         "[DEFAULT] key=some value\n"},
        {"first delimiter splits", "[DEFAULT]\npath = C:\\a=b\nx: y = z\n",
         "[DEFAULT] path=C:\\a=b x=y = z\n"},
        {"empty value", "[DEFAULT]\npath =\nother = \n", "[DEFAULT] path= other=\n"},
        {"comments and blank lines", "# top\n; also\n[DEFAULT]\n   # indented\n\n\t\na = 1\n",
         "[DEFAULT] a=1\n"},
        {"percent is ordinary", "[DEFAULT]\np = 100% %(x)s %%\n", "[DEFAULT] p=100% %(x)s %%\n"},
        {"several sections in order", "[b]\nx = 1\n[DEFAULT]\ny = 2\n[a]\n",
         "[b] x=1\n[DEFAULT] y=2\n[a]\n"},
        {"section name is case sensitive", "[default]\nx = 1\n", "[default] x=1\n"},
        {"byte-order mark ignored", "\xEF\xBB\xBF[DEFAULT]\na = 1\n", "[DEFAULT] a=1\n"},
    };
    for (const DialectCase& c : cases) {
        SCOPED_TRACE(c.name);
        const ini::ParseResult result = ini::parse(QString::fromUtf8(c.text));
        // The streamed message is evaluated only when the expectation fails, so front() is not
        // called for a row that reads without problems.
        EXPECT_TRUE(result.readable()) << result.problems.front().describe().toStdString();
        EXPECT_EQ(flatten(result.document).toStdString(), c.flattened);
    }
}

TEST(IniCodec, FindsNamesWithoutRegardToCase)
{
    const ini::ParseResult result = ini::parse(u"[DEFAULT]\nFootPedalType: 1\n");
    const ini::Section* section = result.document.section(u"DEFAULT");
    ASSERT_NE(section, nullptr);
    for (const char16_t* name : {u"footpedaltype", u"FootPedalType", u"FOOTPEDALTYPE"}) {
        const ini::Option* option = section->find(name);
        ASSERT_NE(option, nullptr);
        EXPECT_EQ(option->value, u"1");
        EXPECT_EQ(option->name, u"footpedaltype");
    }
    // A name has to match whole: the first eight letters of an existing name find nothing.
    EXPECT_EQ(section->find(u"footpedal"), nullptr);
}

// An input with exactly one fault, and the line, counted from 1, where it must be reported.
struct ProblemCase {
    const char* name;
    const char* text;
    int line;
    ini::Problem::Kind kind;
};

TEST(IniCodec, NamesEveryUnreadableLine)
{
    using Kind = ini::Problem::Kind;
    const ProblemCase cases[] = {
        {"option before any section", "a = 1\n[DEFAULT]\n", 1, Kind::OptionBeforeSection},
        {"text before any section", "hello\n[DEFAULT]\n", 1, Kind::NoKind},
        {"line of no kind", "[DEFAULT]\na = 1\njust words\n", 3, Kind::NoKind},
        {"empty name", "[DEFAULT]\n = 1\n", 2, Kind::NoKind},
        {"empty section name", "[]\n", 1, Kind::NoKind},
        {"name repeated in another case", "[DEFAULT]\r\nPath = a\r\n\r\npath: b\r\n", 4,
         Kind::RepeatedName},
        {"section repeated", "[DEFAULT]\na = 1\n[x]\n[DEFAULT]\nb = 2\n", 4, Kind::RepeatedSection},
    };
    for (const ProblemCase& c : cases) {
        SCOPED_TRACE(c.name);
        const ini::ParseResult result = ini::parse(QString::fromUtf8(c.text));
        // Stops the test on another count, since problems[0] is read below; it also catches one
        // fault reported twice.
        ASSERT_EQ(result.problems.size(), 1u);
        EXPECT_FALSE(result.readable());
        EXPECT_EQ(result.problems[0].line, c.line);
        EXPECT_EQ(result.problems[0].kind, c.kind);
        EXPECT_TRUE(result.problems[0].describe().contains(QString::number(c.line)));
    }
}

TEST(IniCodec, KeepsWhatIsReadableAroundAProblem)
{
    // The three problems are the second path, "broken" and the second [DEFAULT]. The first path
    // keeps its value /a, and z from the repeated section joins the first one.
    const ini::ParseResult result = ini::parse(
        u"[DEFAULT]\npath = /a\npath = /b\nbroken\nresolution = 1x1\n[DEFAULT]\nz = 9\n");
    EXPECT_EQ(result.problems.size(), 3u);
    EXPECT_EQ(flatten(result.document), u"[DEFAULT] path=/a resolution=1x1 z=9\n");
    EXPECT_TRUE(result.isRepeated(u"DEFAULT", u"PATH"));
    EXPECT_FALSE(result.isRepeated(u"DEFAULT", u"resolution"));
}

TEST(IniCodec, WritesCrLfWithBlankAroundEquals)
{
    ini::Section first{QStringLiteral("DEFAULT"), {}};
    first.set(QStringLiteral("Path"), QString());
    first.set(QStringLiteral("b"), QStringLiteral("x = y"));
    first.set(QStringLiteral("PATH"), QStringLiteral("/z")); // replaced in its place
    ini::Section second{QStringLiteral("other"), {}};
    const QString text = ini::write(ini::Document{{first, second}});
    EXPECT_EQ(text, u"[DEFAULT]\r\npath = /z\r\nb = x = y\r\n\r\n[other]\r\n\r\n");

    // Emptying a value keeps the option in its place; it is written with the blank after the
    // equals sign.
    first.set(QStringLiteral("path"), QString());
    EXPECT_EQ(ini::write(ini::Document{{first}}), u"[DEFAULT]\r\npath = \r\nb = x = y\r\n\r\n");
}

TEST(IniCodec, WrittenTextReadsBackTheSame)
{
    ini::Section section{QStringLiteral("DEFAULT"), {}};
    // The value holds delimiters, comment signs, a percent sign and a non-ASCII letter, but no
    // blanks at its ends, because the reader drops those.
    section.set(QStringLiteral("path"), QStringLiteral("C:\\Exams\\100% Ärzte ; # : = x"));
    section.set(QStringLiteral("empty"), QString());
    const ini::Document document{{section}};
    const ini::ParseResult back = ini::parse(ini::write(document));
    ASSERT_TRUE(back.readable());
    EXPECT_EQ(flatten(back.document), flatten(document));
}

TEST(IniCodec, LineBreaksCannotBeStored)
{
    // Either character alone has to count, since the reader ends a line at a lone CR as well as at
    // LF.
    EXPECT_FALSE(ini::holdsLineBreak(u"/a b/c"));
    EXPECT_TRUE(ini::holdsLineBreak(u"/a\nb"));
    EXPECT_TRUE(ini::holdsLineBreak(u"/a\rb"));
}

} // namespace
