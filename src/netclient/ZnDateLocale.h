#pragma once

#include <QLocale>

// The English locale HTTP dates are written and read in. Qt sets its calendars up at their
// first use without a lock: two threads writing or reading their first date at once could
// get a garbled text, or take the whole process down. The locale here has had that first
// use, once, under the lock of a function-local static.
class ZnDateLocale
{
public:
    static const QLocale& english();
};
