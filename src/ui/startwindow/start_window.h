#pragma once
// The start window: the program's main window, in which the operator sets
// up a session (reference number, destination folder, video source, foot
// pedal type) and starts it or quits. Built once at start-up, hidden during a
// session, shown again after it. Start Session and Quit belong to the
// session controller; this window only calls the commands it is given.
// GUI thread only.

#include <QObject>
#include <QPixmap>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ui/kit/close_box_window.h"
#include "ui/startwindow/preferred_source.h"

class Attachment;
class Diagnostics;
class Dialogs;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class SettingsStore;
struct FootPedalType;

// Style functions of the start window's widgets.
void initLabel(QLabel* label, const QString& text);
void initEntry(QLineEdit* entry);
void initButton(QPushButton* button, std::function<void()> command, const QString& text);
void initPedalButton(QPushButton* button, std::function<void()> command);

// The reference field's limit, in characters (code points: an emoji is one).
inline constexpr int kReferenceMaxCharacters = 20;
int characterCount(const QString& text);
// The first `count` characters of `text`, never half a character.
QString firstCharacters(const QString& text, int count);

// The widget set, built into the window at absolute positions, in creation
// (and Tab) order. The widgets are children of `top`, which owns them.
class StartWidgets {
  public:
    StartWidgets(CloseBoxWindow* top, SettingsStore& settings, Attachment& attachment,
                 Diagnostics& diagnostics);

    // Shows the pedal images of a foot pedal type (0, 1, or any other
    // integer: neither selected).
    void showPedalImages(int type);

    CloseBoxWindow* top;
    QLabel* Label0;
    QLabel* Label1;
    QLabel* Label2;
    QLabel* Label3;
    QLabel* LabelCopyR;
    QLabel* LabelVer;
    QLineEdit* Entry1;
    QLineEdit* Entry2;
    QComboBox* TCombobox1;
    QPushButton* Button1;
    QPushButton* Button2;
    QPushButton* btnQuit;
    QPushButton* btnFP1;
    QPushButton* btnFP2;

    // All four pedal images, loaded at build so that a later press cannot
    // fail on a missing file.
    QPixmap imgFP10;
    QPixmap imgFP11;
    QPixmap imgFP20;
    QPixmap imgFP21;
};

// The start window module: builds the window, fills it, and runs its own
// commands (Browse, the pedal buttons, the length limit).
class StartWindow : public QObject {
    Q_OBJECT
  public:
    // `setFootPedalType` hands the operator's pedal choice (and the stored
    // one at fillFromSettings) to the rest of the program.
    StartWindow(SettingsStore& settings, std::function<void(FootPedalType)> setFootPedalType,
                Attachment& attachment, Dialogs& dialogs, Diagnostics& diagnostics);
    ~StartWindow() override;

    // The main window and its widgets, left hidden (start-up shows it once
    // it is filled). Throws MissingAttachment or
    // SettingsError when the build cannot go on; nothing is kept then.
    void build();
    // Fills from the settings (pedal type, destination folder).
    void fillFromSettings();
    // Shows exactly `names` in the source drop-down (an empty list empties
    // it, as at start-up with no device). The operator's choice stays while
    // its name is listed; otherwise the preferred source is preselected.
    // Nothing else changes: the reference typed so far and the keyboard focus
    // stay where they are.
    void showSources(const std::vector<std::string>& names);
    void hide();
    void show();

    // The commands of the session controller: Start Session (button, Return
    // in the reference field) and Quit (button, close box).
    void setStartSessionCommand(std::function<void()> command);
    void setQuitCommand(std::function<void()> command);

    // The fields Start Session reads.
    QString referenceText() const;
    QString destinationText() const;
    QString sourceText() const;
    // The drop-down's current position when its text is that position's
    // name, else -1.
    int sourceIndex() const;

    // Own commands.
    void browse();
    // Every edit of the reference field: keeps its first 20 characters,
    // wherever the cursor stood.
    void limitReference();
    void choosePedalType0();
    void choosePedalType1();

    CloseBoxWindow* window() const { return m_window.get(); }
    StartWidgets& widgets() const { return *m_widgets; }

  private:
    void selectFootPedal(int type);
    void startSessionFromReturn();
    void quit();

    SettingsStore& m_settings;
    std::function<void(FootPedalType)> m_setFootPedalType;
    Attachment& m_attachment;
    Dialogs& m_dialogs;
    Diagnostics& m_diagnostics;
    std::unique_ptr<CloseBoxWindow> m_window;
    std::unique_ptr<StartWidgets> m_widgets;
    std::function<void()> m_startSession;
    std::function<void()> m_quit;
};
