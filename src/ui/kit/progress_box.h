#pragma once
// A box that shows work the operator waits for: a title, a line naming what
// is being done, and a progress bar. It is application-modal, so the windows
// behind it take no input while it is up, and the operator cannot close it:
// the work ends it. Unlike QProgressDialog, setting its value never runs the
// event loop, so posted jobs may update it.
//
// Threads: GUI thread only; workers reach it through postToGui.

#include <QDialog>

class QLabel;
class QProgressBar;

class ProgressBox final : public QDialog {
    Q_OBJECT

  public:
    ProgressBox(const QString& title, QWidget* parent = nullptr);

    void setText(const QString& text);
    // Progress from 0 to 1000.
    void setProgress(int permille);
    int progress() const;
    QString text() const;

    void reject() override {} // Esc does not close it

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    QLabel* m_text;
    QProgressBar* m_bar;
};
