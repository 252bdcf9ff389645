#pragma once
// The settings file "config.txt" in the folder "PelmorViewer" under the
// user's application-data folder: INI text, section "DEFAULT", six keys,
// written to the byte (CR LF, " = ", lower-case names, fixed order).
//
// Nothing is cached: every read parses the whole file, every write replaces
// it atomically (temporary file beside it, then rename), so a failed write
// leaves the old file whole. Runs on the GUI thread only.
//
// What the caller does with a SettingsError: start-up reports the message
// with Diagnostics::error and goes on; the windows then fall back on the
// fresh file's defaults (see freshValue) wherever a later read throws too,
// and an update that throws is reported the same way. Nothing is lost: a
// failed write never touches the file.

#include <QString>

#include <optional>
#include <string>

#include "ports/settings_store.h"

class Diagnostics;

class SettingsFile final : public SettingsStore {
  public:
    static constexpr const char* softwareName = "PelmorViewer";
    static constexpr const char* fileName = "config.txt";
    static constexpr const char* softwareVersion = "Ver. 2.6.8";

    // The settings path from the environment: $APPDATA/PelmorViewer/config.txt,
    // where APPDATA is unset $XDG_CONFIG_HOME (or ~/.config) takes its place.
    static QString defaultPath();
    // The same rule on given values (pure): appData when not empty, else
    // xdgConfigHome when not empty, else home/.config.
    static QString pathFromEnvironment(const QString& appData, const QString& xdgConfigHome,
                                       const QString& home);

    // The value a key holds in a freshly created file ("RN01", "", "0",
    // softwareVersion, "1920x1080", "0"); empty for any other name.
    static QString freshValue(const QString& param);

    explicit SettingsFile(QString settingsPath, Diagnostics& diagnostics);

    const QString& settingsPath() const { return m_settingsPath; }

    // Start-up normalisation: creates folder and file when missing and
    // rewrites the file in its normal form. A key that is missing or
    // unreadable falls back to the fresh file's default with one line on
    // standard error, and every readable key is kept; throws SettingsError
    // only when the folder or file cannot be read or written at all (the
    // settings path is a folder, its folder cannot be made, the file cannot
    // be opened or replaced), leaving any old file as it was. Then the
    // normalised values (the defaults where nothing could be read) are kept
    // in memory: reads and updates use them for the rest of the run, and the
    // first update that can write the file saves them.
    void createConfigFile();

    // Rewrites the file with `path` and the pedal type text, keeping other
    // keys and sections in place. Throws SettingsError on failure (file
    // untouched): file missing or unreadable, no "resolution", a line break
    // in `path` or `footPedalType`, text the system code page cannot hold.
    void updateConfig(const QString& path, const QString& footPedalType) override;

    // The value of a key of "DEFAULT", name matched without regard to case.
    // Throws SettingsError when the file or key is missing or unreadable.
    QString getParam(const QString& param) const override;

    // "FootPedalType" read as a decimal integer, after writing the number as
    // a line on standard output. Throws SettingsError for text that is no
    // integer.
    int footPedalTypeNumber() const override;

  private:
    QString readText() const;
    void writeText(const QString& text);
    static QString freshText();
    QString normalForm(const QString& storedText) const;
    std::string describedFile() const;

    QString m_settingsPath;
    Diagnostics& m_diagnostics;
    std::optional<QString> m_unsaved; // set while the file cannot be written
};
