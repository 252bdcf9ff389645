/*
 * Lays out a text line above a progress bar in a modal dialog and refuses requests to close it.
 */
#include "ui/kit/progress_box.h"

#include <QCloseEvent>
#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>

#include <algorithm>

ProgressBox::ProgressBox(const QString& title, QWidget* parent)
    : QDialog(parent), m_text(new QLabel(this)), m_bar(new QProgressBar(this))
{
    setWindowTitle(title);
    setWindowModality(Qt::ApplicationModal);
    // No close button: the work ends the box.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    m_text->setWordWrap(true);
    m_text->setMinimumWidth(420);
    m_bar->setRange(0, 1000);
    m_bar->setValue(0);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_text);
    layout->addWidget(m_bar);
}

void ProgressBox::setText(const QString& text)
{
    m_text->setText(text);
}

void ProgressBox::setProgress(int permille)
{
    // QProgressBar ignores a value outside its range, so without the clamp 1005 would leave the
    // bar where it was instead of filling it.
    m_bar->setValue(std::clamp(permille, 0, 1000));
}

int ProgressBox::progress() const
{
    return m_bar->value();
}

QString ProgressBox::text() const
{
    return m_text->text();
}

void ProgressBox::closeEvent(QCloseEvent* event)
{
    // This stops close() in code as well, so the owner has to hide or destroy the box.
    event->ignore();
}
