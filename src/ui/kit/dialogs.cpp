/*
 * Shows the modal boxes through Qt's static dialog functions, with m_parent as their owner. Each
 * call returns only once the operator has answered, but runs an event loop meanwhile, so jobs
 * posted to the GUI thread still run.
 */
#include "ui/kit/dialogs.h"

#include <QFileDialog>
#include <QMessageBox>

void QtDialogs::warning(const QString& title, const QString& text)
{
    QMessageBox::warning(m_parent, title, text, QMessageBox::Ok);
}

bool QtDialogs::confirm(const QString& title, const QString& text)
{
    // The platform's standard question: Return confirms, Esc and the close
    // box cancel.
    return QMessageBox::question(m_parent, title, text, QMessageBox::Ok | QMessageBox::Cancel,
                                 QMessageBox::Ok) == QMessageBox::Ok;
}

void QtDialogs::error(const QString& title, const QString& text)
{
    QMessageBox::critical(m_parent, title, text, QMessageBox::Ok);
}

QString QtDialogs::chooseFolder(const QString& startFolder)
{
    return QFileDialog::getExistingDirectory(m_parent, QString(), startFolder);
}
