#pragma once
// The settings file "config.txt" in the folder "PelmorViewer" under the
// user's application-data folder: INI text, section "DEFAULT", six keys,
// written to the byte (CR LF, " = ", lower-case names, fixed order).
//
// Nothing is cached: every read parses the whole file, every write replaces
// it atomically (temporary file beside it, then rename), so a failed write
// leaves the old file whole. Runs on the GUI thread only.

#include <QString>

#include <stdexcept>
#include <string>

class Diagnostics;

class SettingsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class configuration {
public:
    static constexpr const char* softwareName = "PelmorViewer";
    static constexpr const char* configfileName = "config.txt";
    static constexpr const char* SoftwareVersion = "Ver. 2.6.8";

    // The settings path from the environment: $APPDATA/PelmorViewer/config.txt,
    // where APPDATA is unset $XDG_CONFIG_HOME (or ~/.config) takes its place.
    static QString defaultPath();

    explicit configuration(QString configfile, Diagnostics& diagnostics);

    const QString& configfile() const { return m_configfile; }

    // Start-up normalisation: creates folder and file when missing and
    // rewrites the file in its normal form. A key that is missing or
    // unreadable falls back to the fresh file's default with one line on
    // standard error; throws SettingsError only when the file cannot be
    // written at all.
    void createConfigFile();

    // Rewrites the file with `path` and the pedal type text, keeping other
    // keys and sections in place. Throws SettingsError on failure (file
    // untouched).
    void updateConfig(const QString& path, const QString& footpadType);

    // The value of a key of "DEFAULT", name matched without regard to case.
    // Throws SettingsError when the file or key is missing or unreadable.
    QString getParam(const QString& param) const;

    // "FootPedalType" read as a decimal integer, after writing the number as
    // a line on standard output. Throws SettingsError for text that is no
    // integer.
    int getFootPedalType1() const;

private:
    QString m_configfile;
    Diagnostics& m_diagnostics;
};
