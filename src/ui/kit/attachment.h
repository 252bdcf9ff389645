#pragma once
// The window images of the attachment folder. A file is looked up in
// "attachment/" under the working directory, then beside the executable,
// then in the installed share folder, so the program starts from any folder.
// A missing file is a MissingAttachment error that names it, never a crash.

#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QString>
#include <QStringList>

#include <stdexcept>
#include <string>

class MissingAttachment : public std::runtime_error {
  public:
    explicit MissingAttachment(const QString& fileName);
    QString fileName() const { return m_fileName; }

  private:
    QString m_fileName;
};

class Attachment {
  public:
    // The three folders that hold "attachment", in lookup order; the default
    // is the working directory, the executable's folder and the share folder.
    Attachment();
    explicit Attachment(QStringList searchFolders);

    // The full path of an image file; throws MissingAttachment.
    QString path(const QString& fileName) const;
    QPixmap pixmap(const QString& fileName) const;
    QImage image(const QString& fileName) const;
    QIcon icon(const QString& fileName) const;

    // Every image the windows use, for the check at start-up.
    static QStringList allFiles();
    // Throws MissingAttachment for the first file that is not found.
    void verifyAll() const;

  private:
    QStringList m_folders; // each holds an "attachment" folder
};
