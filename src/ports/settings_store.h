#pragma once
// The settings as the start window reads and writes them. The settings file
// (settings/settings_file.h) implements it; the window never sees the file.
// Qt's QString is part of it, so only Qt code (settings, ui, app) includes it.
//
// Threads: GUI thread only.

#include <QString>

#include <stdexcept>

// A settings file that cannot be read or written; the message says which and why.
class SettingsError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class SettingsStore {
  public:
    virtual ~SettingsStore() = default;

    // The value of a key, name matched without regard to case. Throws
    // SettingsError when it cannot be read.
    virtual QString getParam(const QString& param) const = 0;

    // Stores the destination folder and the pedal type text. Throws
    // SettingsError when it cannot be written (the old value stays).
    virtual void updateConfig(const QString& path, const QString& footPedalType) = 0;

    // "FootPedalType" as a decimal integer. Throws SettingsError for text
    // that is no integer.
    virtual int footPedalTypeNumber() const = 0;
};
