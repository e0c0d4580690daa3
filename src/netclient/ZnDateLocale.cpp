/*
 * Hands out one shared English locale, after a first date has been written and read with it.
 */
#include "netclient/ZnDateLocale.h"

#include <QDateTime>

namespace {

QLocale usedOnce()
{
    const QLocale english(QLocale::English);
    const QString format = QStringLiteral("ddd, dd MMM yyyy hh:mm:ss");
    const QDateTime moment(QDate(2000, 1, 3), QTime(12, 0), Qt::UTC);
    // The result is dropped; only the set-up this causes matters.
    english.toDateTime(english.toString(moment, format), format);
    return english;
}

} // namespace

const QLocale& ZnDateLocale::english()
{
    static const QLocale english = usedOnce();
    return english;
}
