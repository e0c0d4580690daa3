#pragma once

#include "ZnCliOption.h"

#include <QList>
#include <QString>

// The options of zntransfer, in the order --help shows them.
class ZnCliOptionTable
{
public:
    static const QList<ZnCliOption>& all();
    // Null when there is no such option.
    static const ZnCliOption* find(const QString& name);
};
