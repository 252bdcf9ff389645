/*
 * Finds image files by trying each search folder in turn and loads them as Qt images, pixmaps or
 * icons. The loaders get their file through path(), so a name found in no folder ends in the same
 * exception; pixmap() builds on image() and shares its decoding check. The folder list is set on
 * construction and only read afterwards.
 */
#include "ui/kit/attachment.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <utility>

#ifndef PELMOR_SHARE_DIR
#define PELMOR_SHARE_DIR "/usr/local/share/pelmor-viewer"
#endif

MissingAttachment::MissingAttachment(const QString& fileName)
    : std::runtime_error("The image \"" + fileName.toStdString() +
                         "\" is missing from the attachment folder."),
      m_fileName(fileName)
{
}

Attachment::Attachment()
{
    m_folders << QDir::currentPath();
    // The executable's folder is known only once the application object exists; an Attachment
    // built earlier searches two folders for good.
    if (QCoreApplication::instance())
        m_folders << QCoreApplication::applicationDirPath();
    m_folders << QString::fromUtf8(PELMOR_SHARE_DIR);
}

Attachment::Attachment(QStringList searchFolders) : m_folders(std::move(searchFolders)) {}

QString Attachment::path(const QString& fileName) const
{
    for (const QString& folder : m_folders) {
        const QString candidate = QDir(folder).filePath("attachment/" + fileName);
        if (QFileInfo(candidate).isFile())
            return candidate;
    }
    throw MissingAttachment(fileName);
}

QImage Attachment::image(const QString& fileName) const
{
    QImage loaded(path(fileName));
    // A file that exists but does not decode gives a null image, so it is reported as missing too.
    if (loaded.isNull())
        throw MissingAttachment(fileName);
    return loaded;
}

QPixmap Attachment::pixmap(const QString& fileName) const
{
    return QPixmap::fromImage(image(fileName));
}

QIcon Attachment::icon(const QString& fileName) const
{
    return QIcon(path(fileName));
}

QStringList Attachment::allFiles()
{
    return {"icon.ico",           "StartTitle.png",  "FP10.png",        "FP11.png",
            "FP20.png",           "FP21.png",        "VideoTitle.png",  "BtnFullScreen.png",
            "BtnTakePicture.png", "BtnRecord_1.png", "BtnRecord_2.png", "play.png"};
}

void Attachment::verifyAll() const
{
    // Checks only that each file exists; a damaged image passes here and throws later, in image().
    for (const QString& file : allFiles())
        (void)path(file);
}
