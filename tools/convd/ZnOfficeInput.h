#pragma once

#include <QChar>
#include <QString>

struct ZnConversionContext;

// The private copy of a document that the office suite converts. The suite cannot tell a
// plain text's encoding and takes CSV as Latin-1 with commas, so text and CSV are decoded
// as the service's own converters decode them and written as UTF-8, which the import filter
// then names; CSV's separator is the one its first line uses most. Other documents are
// copied as they are.
class ZnOfficeInput
{
public:
    explicit ZnOfficeInput(const ZnConversionContext& context);

    // False when the document cannot be read, the copy cannot be written or the job was
    // cancelled meanwhile.
    bool writeCopy(const QString& path);
    // The argument of "--infilter", empty where the suite's own detection is right.
    QString importFilter() const;

private:
    bool isText() const;
    bool writeUtf8Copy(const QString& path);
    static QChar separatorOf(const QString& text);

    const ZnConversionContext& m_context;
    QChar m_separator = QLatin1Char(',');
};
