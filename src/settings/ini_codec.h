#pragma once
// The INI text of the settings file, as pure functions on QString (no file
// access), so that every rule of the format can be tested on its own.
//
// Reading accepts the common hand-edited dialect: "[name]" opens a section;
// an option is a name, "=" or ":" (whichever comes first) and a value, with
// the blanks around name and value dropped; lines whose first non-blank is
// "#" or ";" are comments; blank lines are nothing; lines end in CR LF, LF or
// CR. Option names are kept in lower case, so lookups ignore case.
//
// Writing gives the one form the program writes: "[name]", then
// "name = value" per option, then an empty line, every line ending in CR LF.
// Values are verbatim: no quotes, escapes or percent interpolation.

#include <QString>
#include <QStringView>

#include <vector>

namespace ini {

struct Option {
    QString name; // lower case
    QString value;
};

struct Section {
    QString name;
    std::vector<Option> options; // in the order read or set

    // The option of that name, matched without regard to case; nullptr if none.
    const Option* find(QStringView optionName) const;
    // Replaces the value of an existing option in its place, or adds the
    // option after the others.
    void set(const QString& optionName, const QString& value);
};

struct Document {
    std::vector<Section> sections; // in the order read

    const Section* section(QStringView sectionName) const;
    Section* section(QStringView sectionName);
};

// What makes a text unreadable, one per offending line.
struct Problem {
    enum class Kind {
        OptionBeforeSection,
        NoKind,          // neither section, option, comment nor blank
        RepeatedName,    // an option name twice within one section
        RepeatedSection, // a section opened twice
    };
    int line = 0; // 1-based
    Kind kind = Kind::NoKind;
    QString section; // the section the line stands in (empty before any)
    QString name;    // the repeated option or section name

    // One short English phrase, e.g. `line 3: "path" appears twice in [DEFAULT]`.
    QString describe() const;
};

struct ParseResult {
    // Everything readable. A line with a problem is left out; of a repeated
    // option the first value is kept, and a repeated section's options join
    // the first one of that name.
    Document document;
    std::vector<Problem> problems;

    bool readable() const { return problems.empty(); }
    // Whether the option's value is in doubt because its name was repeated.
    bool isRepeated(QStringView sectionName, QStringView optionName) const;
};

ParseResult parse(QStringView text);

// The text of `document`, CR LF throughout. The caller makes sure no name or
// value holds a line break (see holdsLineBreak).
QString write(const Document& document);

// A value with a CR or LF cannot be stored in the line format.
bool holdsLineBreak(QStringView value);

} // namespace ini
