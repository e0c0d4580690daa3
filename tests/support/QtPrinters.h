#pragma once

#include <QByteArray>
#include <QString>
#include <QVariant>

#include <ostream>

// Failed comparisons of Qt values show the values, not their bytes. gtest looks for
// PrintTo beside the printed type, which for Qt's types is the global namespace.

inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

inline void PrintTo(const QByteArray& bytes, std::ostream* os)
{
    *os << '"' << bytes.toStdString() << '"';
}

inline void PrintTo(const QVariant& value, std::ostream* os)
{
    if (!value.isValid()) {
        *os << "QVariant()";
        return;
    }
    *os << value.typeName() << '(' << value.toString().toStdString() << ')';
}
