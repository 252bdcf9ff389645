// The settings file's INI reader on any text, and the resolution value's
// reader on any value. The codec promises that what it read is what it
// writes back (values verbatim, names in lower case, one form): so writing
// the document read and reading that text again gives the same document,
// with no problem, and the same text when written once more. A resolution
// read is "<width>x<height>" in whole positive numbers, and reads back the
// same from its own plain form.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <QString>

#include "settings/ini_codec.h"
#include "sources/capture_format.h"

namespace {

void check(bool holds, const char* what)
{
    if (!holds) {
        std::fprintf(stderr, "fuzz_settings: %s\n", what);
        std::abort();
    }
}

bool sameDocument(const ini::Document& a, const ini::Document& b)
{
    if (a.sections.size() != b.sections.size())
        return false;
    for (std::size_t s = 0; s < a.sections.size(); ++s) {
        const ini::Section& x = a.sections[s];
        const ini::Section& y = b.sections[s];
        if (x.name != y.name || x.options.size() != y.options.size())
            return false;
        for (std::size_t o = 0; o < x.options.size(); ++o)
            if (x.options[o].name != y.options[o].name || x.options[o].value != y.options[o].value)
                return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const QString text =
        QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const ini::ParseResult read = ini::parse(text);
    for (const ini::Problem& problem : read.problems) {
        check(problem.line >= 1, "a problem on no line");
        problem.describe();
    }
    for (const ini::Section& section : read.document.sections)
        for (const ini::Option& option : section.options) {
            check(!ini::holdsLineBreak(option.value) && !ini::holdsLineBreak(option.name),
                  "a line break was read into a name or value");
            check(option.name == option.name.toLower(), "an option name not in lower case");
            check(section.find(option.name) == &option, "an option is not found by its name");
            read.isRepeated(section.name, option.name);
        }

    const QString written = ini::write(read.document);
    const ini::ParseResult again = ini::parse(written);
    check(again.problems.empty(), "the written text has a problem");
    check(sameDocument(read.document, again.document), "the written text reads differently");
    check(ini::write(again.document) == written, "writing again gives another text");

    // The resolution value, as the program reads it from the settings.
    const std::string value(reinterpret_cast<const char*>(data), size);
    if (const auto resolution = capture_format::parseCaptureSize(value)) {
        check(resolution->width > 0 && resolution->height > 0, "a resolution not positive");
        const std::string plain =
            std::to_string(resolution->width) + "x" + std::to_string(resolution->height);
        check(capture_format::parseCaptureSize(plain) == resolution,
              "a resolution reads back differently");
    }
    return 0;
}
