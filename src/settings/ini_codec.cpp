/*
 * Turns settings text into a Document of sections and options and back, keeping nothing between
 * calls. parse() cuts the text into lines, tries each one first as a section and then as an
 * option, and adds it to the section opened last. A line that fits nowhere becomes a Problem with
 * its line number instead of stopping the parse, so the caller decides whether a partly readable
 * text will do. write() puts out sections and options in their stored order.
 */
#include "settings/ini_codec.h"

#include <algorithm>

namespace ini {

const Option* Section::find(QStringView optionName) const
{
    const auto it = std::find_if(options.begin(), options.end(), [&](const Option& option) {
        return option.name.compare(optionName, Qt::CaseInsensitive) == 0;
    });
    // The pointer leads into the vector, so it holds only until an option is added; set() may do
    // that.
    return it == options.end() ? nullptr : &*it;
}

void Section::set(const QString& optionName, const QString& value)
{
    // The comparison below is exact, so it relies on stored names being lower case, as
    // optionLine() and this method leave them.
    const QString name = optionName.toLower();
    for (Option& option : options) {
        if (option.name == name) {
            option.value = value;
            return;
        }
    }
    options.push_back({name, value});
}

const Section* Document::section(QStringView sectionName) const
{
    const auto it = std::find_if(sections.begin(), sections.end(),
                                 [&](const Section& s) { return s.name == sectionName; });
    return it == sections.end() ? nullptr : &*it;
}

Section* Document::section(QStringView sectionName)
{
    // Casting const away is sound because this overload runs only on a non-const Document, whose
    // sections are therefore non-const too.
    return const_cast<Section*>(std::as_const(*this).section(sectionName));
}

QString Problem::describe() const
{
    switch (kind) {
    case Kind::OptionBeforeSection:
        return QStringLiteral("line %1 holds an option before the first section").arg(line);
    case Kind::NoKind:
        return QStringLiteral("line %1 is neither a section, an option nor a comment").arg(line);
    case Kind::RepeatedName:
        // Name and section go in with one two-argument call, so a "%3" inside a name from the file
        // is not taken for a placeholder.
        return QStringLiteral("line %1 repeats \"%2\" in [%3]").arg(line).arg(name, section);
    case Kind::RepeatedSection:
        return QStringLiteral("line %1 opens [%2] a second time").arg(line).arg(name);
    }
    return {};
}

bool ParseResult::isRepeated(QStringView sectionName, QStringView optionName) const
{
    // A name repeated after its section was opened again counts too, since parse() adds those
    // lines to the first section of that name.
    return std::any_of(problems.begin(), problems.end(), [&](const Problem& p) {
        return p.kind == Problem::Kind::RepeatedName && p.section == sectionName &&
               p.name.compare(optionName, Qt::CaseInsensitive) == 0;
    });
}

namespace {

// Splits at CR LF, LF or CR; a last line without an ending counts too.
std::vector<QStringView> splitLines(QStringView text)
{
    std::vector<QStringView> lines;
    qsizetype start = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c != u'\r' && c != u'\n')
            continue;
        lines.push_back(text.mid(start, i - start));
        if (c == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n')
            ++i;
        start = i + 1;
    }
    // Text ending in a line break adds no empty last line: "a\r\nb" and "a\r\nb\r\n" both give "a"
    // and "b".
    if (start < text.size())
        lines.push_back(text.mid(start));
    return lines;
}

// A section line: "[" name "]", the name reaching to the last "]" (at least
// one character), anything after that ignored as the common dialect does.
bool sectionName(QStringView trimmed, QString* name)
{
    if (!trimmed.startsWith(u'['))
        return false;
    const qsizetype close = trimmed.lastIndexOf(u']');
    // A missing "]" gives -1 and "[]" gives 1, both refused; "[a]" gives 2 and the name "a".
    if (close < 2)
        return false;
    *name = trimmed.mid(1, close - 1).toString();
    return true;
}

// An option line: name, the first "=" or ":", value; the name is not empty.
bool optionLine(QStringView trimmed, Option* option)
{
    qsizetype delimiter = -1;
    // The first delimiter wins, so "a:b=c" is option "a" with the value "b=c".
    for (qsizetype i = 0; i < trimmed.size(); ++i) {
        if (trimmed[i] == u'=' || trimmed[i] == u':') {
            delimiter = i;
            break;
        }
    }
    if (delimiter < 0)
        return false;
    const QStringView name = trimmed.left(delimiter).trimmed();
    if (name.isEmpty())
        return false;
    option->name = name.toString().toLower();
    option->value = trimmed.mid(delimiter + 1).trimmed().toString();
    return true;
}

} // namespace

ParseResult parse(QStringView text)
{
    // An editor may have put a byte-order mark in front; it is no part of the text.
    if (text.startsWith(QChar(0xFEFF)))
        text = text.mid(1);

    ParseResult result;
    Section* current = nullptr;
    std::vector<QString> opened;
    int lineNumber = 0;
    for (QStringView line : splitLines(text)) {
        // Blank and comment lines count as well, so a reported number matches what an editor
        // shows.
        ++lineNumber;
        const QStringView trimmed = line.trimmed();
        if (trimmed.isEmpty() || trimmed.startsWith(u'#') || trimmed.startsWith(u';'))
            continue;

        QString name;
        // Sections are tried before options, which makes "[a=b]" a section although it holds a
        // "=".
        if (sectionName(trimmed, &name)) {
            if (std::find(opened.begin(), opened.end(), name) != opened.end()) {
                result.problems.push_back({lineNumber, Problem::Kind::RepeatedSection, name, name});
            } else {
                opened.push_back(name);
                result.document.sections.push_back({name, {}});
            }
            // Looked up afresh at every section line, because push_back may have moved the
            // sections and left the old pointer dangling.
            current = result.document.section(name);
            continue;
        }

        Option option;
        if (!optionLine(trimmed, &option)) {
            result.problems.push_back({lineNumber, Problem::Kind::NoKind,
                                       current ? current->name : QString(), QString()});
            continue;
        }
        if (!current) {
            result.problems.push_back(
                {lineNumber, Problem::Kind::OptionBeforeSection, QString(), option.name});
            continue;
        }
        // Names are already lower case here, so "Path" after "path" is a repeat; the first value
        // stays.
        if (current->find(option.name)) {
            result.problems.push_back(
                {lineNumber, Problem::Kind::RepeatedName, current->name, option.name});
            continue;
        }
        current->options.push_back(std::move(option));
    }
    return result;
}

QString write(const Document& document)
{
    static const QString lineEnd = QStringLiteral("\r\n");
    QString text;
    for (const Section& section : document.sections) {
        text += u'[' + section.name + u']' + lineEnd;
        // An empty value gives "path = " with a trailing blank, which parse() trims back to an
        // empty value.
        for (const Option& option : section.options)
            text += option.name + QStringLiteral(" = ") + option.value + lineEnd;
        text += lineEnd;
    }
    return text;
}

bool holdsLineBreak(QStringView value)
{
    return value.contains(u'\r') || value.contains(u'\n');
}

} // namespace ini
