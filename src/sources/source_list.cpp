/*
 * Fetches the source names, turning an exception into an empty list and a report, and formats such
 * a list as one quoted line.
 */
#include "sources/source_list.h"

#include "base/diagnostics.h"
#include "base/log_lines.h"
#include "ports/video_sources.h"

#include <exception>

std::vector<std::string> listSources(VideoSources& sources, Diagnostics& diagnostics)
{
    std::vector<std::string> names;
    // The list comes from outside code that may fail in any way; whatever it
    // throws, the program goes on with no source.
    try {
        names = sources.getDeviceList();
    } catch (const std::exception& failure) {
        names.clear();
        diagnostics.report(std::string("The video sources cannot be listed: ") + failure.what());
    } catch (...) {
        names.clear();
        diagnostics.report("The video sources cannot be listed");
    }
    // Reached after a failure too, so a failed listing writes both its report and this line.
    if (names.empty())
        diagnostics.line(log_lines::kNoDeviceConnected);
    return names;
}

std::string formatSourceList(const std::vector<std::string>& names)
{
    std::string text = "[";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0)
            text += ", ";
        text += '\'';
        // The name it's comes out as 'it\'s', so a quote inside a name cannot be taken for its
        // end.
        for (const char c : names[i]) {
            if (c == '\'' || c == '\\')
                text += '\\';
            text += c;
        }
        text += '\'';
    }
    text += ']';
    return text;
}
