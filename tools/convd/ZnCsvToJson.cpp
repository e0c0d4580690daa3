#include "ZnCsvToJson.h"

#include "ZnConversionContext.h"
#include "ZnCsvReader.h"
#include "ZnOutputFile.h"
#include "ZnTextConversion.h"
#include "ZnTextSource.h"

#include <QHash>

ZnConversionOutcome ZnCsvToJson::convert(const ZnConversionContext& context)
{
    return ZnTextConversion::run(context, [&context](ZnTextSource& source, ZnOutputFile& output)
                                              -> std::optional<ZnConversionOutcome> {
        ZnCsvReader reader(source);
        QStringList fields;
        QStringList names;
        bool first = true;
        output.write(QByteArrayLiteral("["));
        while (!output.failed() && reader.readRecord(&fields)) {
            if (context.isCancelled())
                return ZnConversionOutcome::cancelled();
            if (isBlankLine(fields))
                continue;
            if (names.isEmpty()) {
                names = uniqueNames(fields);
                continue;
            }
            output.write((first ? QStringLiteral("\n") : QStringLiteral(",\n")) + objectText(names, fields));
            first = false;
        }
        output.write(first ? QByteArrayLiteral("]\n") : QByteArrayLiteral("\n]\n"));

        if (!reader.failure().isEmpty())
            return ZnConversionOutcome::failure(QStringLiteral("conversion_failed"), reader.failure());
        return std::nullopt;
    });
}

// Objects need distinct keys: an unnamed column is called by its number, and a repeated
// name gets the number of its repetition. Each name remembers the next repetition to try,
// so a header of many equal names takes linear time.
QStringList ZnCsvToJson::uniqueNames(const QStringList& header)
{
    QStringList names;
    QHash<QString, int> nextRepetition;  // by every name given out and every base
    for (int column = 0; column < header.size(); ++column) {
        const QString base = header.at(column).isEmpty() ? QString::number(column + 1) : header.at(column);
        QString name = base;
        int& repetition = nextRepetition[base];
        if (repetition > 0) {
            do
                name = QStringLiteral("%1_%2").arg(base).arg(++repetition);
            while (nextRepetition.contains(name));
        } else {
            repetition = 1;
        }
        nextRepetition.insert(name, qMax(nextRepetition.value(name), 1));
        names.append(name);
    }
    return names;
}

QString ZnCsvToJson::columnName(const QStringList& names, int column)
{
    return column < names.size() ? names.at(column) : QString::number(column + 1);
}

QString ZnCsvToJson::objectText(const QStringList& names, const QStringList& fields)
{
    QStringList members;
    const int columns = qMax(names.size(), fields.size());
    for (int column = 0; column < columns; ++column)
        members.append(quoted(columnName(names, column)) + QLatin1Char(':') + quoted(fields.value(column)));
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
