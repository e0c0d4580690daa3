/*
 * Reads a fault from its text form in steps: parse() splits it at the colons and checks kind and
 * count, then parseAction() tries the bare words, "status=" and the two delays in turn. The
 * helpers write into the fault while they are still checking, so its content counts only when they
 * return true. parse() returns nothing otherwise and sets the error text, which it leaves alone on
 * success.
 */
#include "ZnFault.h"

#include <QStringList>

namespace {

const QStringList kinds = {QStringLiteral("upload"), QStringLiteral("block"),    QStringLiteral("end"),
                           QStringLiteral("abort"),  QStringLiteral("cloud"),    QStringLiteral("commit"),
                           QStringLiteral("query"),  QStringLiteral("download"), QStringLiteral("cancel")};

// An action written as a bare word, without a number.
struct Plain
{
    const char* word;
    ZnFault::Action action;
};
constexpr Plain plainActions[] = {{"drop", ZnFault::Action::Drop},
                                  {"cut", ZnFault::Action::Cut},
                                  {"hangup", ZnFault::Action::HangUp},
                                  {"malformed", ZnFault::Action::Malformed},
                                  {"empty", ZnFault::Action::Empty},
                                  {"norange", ZnFault::Action::IgnoreRange}};

// Accepts exactly name=integer; a missing or second "=" fails. The value is overwritten even on
// failure, so callers look at it only after a true result.
bool parseNumber(const QString& text, const char* name, int* value)
{
    const QStringList pair = text.split(QLatin1Char('='));
    bool ok = false;
    *value = pair.value(1).toInt(&ok);
    return pair.size() == 2 && pair.first() == QLatin1String(name) && ok;
}

// status=<code>[,retry-after=<seconds>]
bool parseStatus(const QString& what, ZnFault* fault)
{
    // "status=503,retry-after=5" splits into two parts giving 503 and 5; without the second,
    // retryAfterSeconds keeps its -1. Codes from 100 to 599 pass.
    const QStringList parts = what.split(QLatin1Char(','));
    if (parts.size() > 2 || !parseNumber(parts.first(), "status", &fault->value) || fault->value < 100
        || fault->value > 599)
        return false;
    if (parts.size() == 2 && (!parseNumber(parts.last(), "retry-after", &fault->retryAfterSeconds)
                              || fault->retryAfterSeconds < 0))
        return false;
    fault->action = ZnFault::Action::Status;
    return true;
}

bool parseAction(const QString& what, ZnFault* fault)
{
    for (const Plain& plain : plainActions) {
        if (what == QLatin1String(plain.word)) {
            fault->action = plain.action;
            return true;
        }
    }
    if (what.startsWith(QLatin1String("status=")))
        return parseStatus(what, fault);
    // For "delay=50" this attempt stores 50 but fails on the name, and the attempt below stores it
    // again.
    if (parseNumber(what, "slowwrite", &fault->value) && fault->value >= 0) {
        fault->action = ZnFault::Action::SlowWrite;
        return true;
    }
    if (!parseNumber(what, "delay", &fault->value) || fault->value < 0)
        return false;
    fault->action = ZnFault::Action::Delay;
    return true;
}

} // namespace

std::optional<ZnFault> ZnFault::parse(const QString& text, QString* error)
{
    const QStringList parts = text.split(QLatin1Char(':'));
    ZnFault fault;
    bool nthOk = false;
    if (parts.size() == 3) {
        fault.kind = parts.at(0);
        fault.nth = parts.at(1).toInt(&nthOk);
    }
    // The size is tested first, so parts.at(2) is reached only when there are three parts.
    if (parts.size() != 3 || !isKind(fault.kind) || !nthOk || fault.nth < 0 || !parseAction(parts.at(2), &fault)) {
        *error = QStringLiteral("--fault wants kind:nth:what, for example query:2:status=503 (kinds: %1)")
                     .arg(kinds.join(QStringLiteral(", ")));
        return std::nullopt;
    }
    return fault;
}

bool ZnFault::isKind(const QString& kind)
{
    return kinds.contains(kind);
}
