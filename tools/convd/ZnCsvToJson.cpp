/*
 * Turns a table into JSON as it is read: ZnCsvReader cuts the records, the first that is not blank
 * fixes the keys, and each later one is written as an object before the next is read. The loop
 * thus holds one record at a time, whatever the length of the table. It ends on a failed output, a
 * cancellation, a broken record or the end of the document.
 */
#include "ZnCsvToJson.h"

#include "ZnConversionContext.h"
#include "ZnCsvColumnNames.h"
#include "ZnCsvReader.h"
#include "ZnOutputFile.h"
#include "ZnTextConversion.h"
#include "ZnTextSource.h"

#include <optional>

ZnConversionOutcome ZnCsvToJson::convert(const ZnConversionContext& context)
{
    return ZnTextConversion::run(context, [&context](ZnTextSource& source, ZnOutputFile& output)
                                              -> std::optional<ZnConversionOutcome> {
        ZnCsvReader reader(source);
        QStringList fields;
        std::optional<ZnCsvColumnNames> names;
        bool first = true;
        output.write(QByteArrayLiteral("["));
        while (!output.failed() && reader.readRecord(&fields)) {
            if (context.isCancelled())
                return ZnConversionOutcome::cancelled();
            // Tested before the header is taken, so blank lines at the top do not become the
            // column names.
            if (isBlankLine(fields))
                continue;
            if (!names) {
                names.emplace(fields);
                continue;
            }
            // The separator goes in front of an object, so nothing needs to know whether another
            // record follows.
            output.write((first ? QStringLiteral("\n") : QStringLiteral(",\n")) + objectText(*names, fields));
            first = false;
        }
        // A table without data records becomes "[]".
        output.write(first ? QByteArrayLiteral("]\n") : QByteArrayLiteral("\n]\n"));

        if (!reader.failure().isEmpty())
            return ZnConversionOutcome::failure(QStringLiteral("conversion_failed"), reader.failure());
        return std::nullopt;
    });
}

QString ZnCsvToJson::objectText(ZnCsvColumnNames& names, const QStringList& fields)
{
    QStringList members;
    // A short record still has every column of the header, empty.
    const int columns = qMax(names.headerColumns(), fields.size());
    // With the header a,b the record 1,2,3 gives {"a":"1","b":"2","3":"3"}, and the record 1 gives
    // {"a":"1","b":""}, as value() returns an empty string past the end.
    for (int column = 0; column < columns; ++column)
        members.append(quoted(names.at(column)) + QLatin1Char(':') + quoted(fields.value(column)));
    return QLatin1Char('{') + members.join(QLatin1Char(',')) + QLatin1Char('}');
}

QString ZnCsvToJson::quoted(const QString& text)
{
    QString json = QStringLiteral("\"");
    for (const QChar c : text) {
        switch (c.unicode()) {
        case '"':
            json += QLatin1String("\\\"");
            break;
        case '\\':
            json += QLatin1String("\\\\");
            break;
        case '\n':
            json += QLatin1String("\\n");
            break;
        case '\r':
            json += QLatin1String("\\r");
            break;
        case '\t':
            json += QLatin1String("\\t");
            break;
        default:
            if (c.unicode() < 0x20)
                json += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
            else
                json += c;
        }
    }
    return json + QLatin1Char('"');
}

bool ZnCsvToJson::isBlankLine(const QStringList& fields)
{
    return fields.size() == 1 && fields.first().isEmpty();
}
