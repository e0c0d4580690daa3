#pragma once

#include <zntransfer/ZnTransferTaskError.h>

#include <QString>

// A failed task in one line for the terminal: what failed, the code, and the message.
class ZnErrorText
{
public:
    static QString describe(ZnTransferTaskError error, const QString& code, const QString& message);

private:
    static QString categoryName(ZnTransferTaskError error);
    static QString readableMessage(const QString& message);
};
