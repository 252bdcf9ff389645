#pragma once
// The program's modal boxes, behind an interface so tests can answer them.
// Runs on the GUI thread only.

#include <QString>

class QWidget;

class Dialogs {
  public:
    virtual ~Dialogs() = default;
    // A modal warning box with one OK button.
    virtual void warning(const QString& title, const QString& text) = 0;
    // A modal OK/Cancel question; true for OK, false for Cancel or closing.
    virtual bool confirm(const QString& title, const QString& text) = 0;
    // A modal error box with one OK button.
    virtual void error(const QString& title, const QString& text) = 0;
    // The folder chooser, starting at `startFolder`; empty when cancelled.
    virtual QString chooseFolder(const QString& startFolder) = 0;
};

class QtDialogs final : public Dialogs {
  public:
    explicit QtDialogs(QWidget* parent = nullptr) : m_parent(parent) {}
    void setParent(QWidget* parent) { m_parent = parent; }

    void warning(const QString& title, const QString& text) override;
    bool confirm(const QString& title, const QString& text) override;
    void error(const QString& title, const QString& text) override;
    QString chooseFolder(const QString& startFolder) override;

  private:
    QWidget* m_parent;
};
