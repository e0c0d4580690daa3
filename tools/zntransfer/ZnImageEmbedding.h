#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

class QRegularExpressionMatch;

// Makes a Markdown or HTML document carry the images it shows, as data: URLs, so that the
// service, local or remote, gets one self-contained document: the service reads no file
// but the document. Only images the document names by a relative path inside its own
// folder are taken: regular files of a known type (by their bytes), within ZnDataImage's
// bounds, never a path that climbs out with ".." or a symbolic link that leads out.
class ZnImageEmbedding
{
public:
    struct Result
    {
        QByteArray document;     // with every image that could be taken inlined
        QStringList notEmbedded;  // each image left as it was: "name (why)"
    };

    // Whether documents of this type (a lower-case suffix) name images this way.
    static bool handles(const QString& type);
    // The document with its images inlined; directory is the folder it lies in.
    static Result embed(const QByteArray& document, const QString& type, const QString& directory);

private:
    struct Reference
    {
        int start;   // of the text that names the image, in the document
        int length;
        QString name;  // the path, as the document means it
    };

    static QList<Reference> markdownReferences(const QString& text);
    static QList<QPair<int, int>> codeRanges(const QString& text);
    static Reference destination(const QRegularExpressionMatch& match, int group);
    static QList<Reference> htmlReferences(const QString& text);
    // The image's bytes; empty, with why, when it cannot be taken.
    static QByteArray imageBytes(const QString& name, const QString& directory, qint64 budget, QString* why);
};
