#pragma once

#include <QString>

#include <optional>

// A fault the service injects into one of its replies, for testing clients: "the third
// query answers 503", "the first download drops the connection half-way". Written on the
// command line as kind:nth:what, where kind is a request kind (upload, block, end, abort,
// cloud, commit, query, download, cancel), nth counts that kind's requests from 1 since the
// service started (0: every one), and what is status=<code> (with ,retry-after=<seconds>:
// and that header), delay=<ms>, drop (after the headers, before the body), cut (in the
// middle of the body), hangup (the request is carried out, then its connection ends before
// any byte of the reply), malformed, empty, norange (a download ignores Range) or
// slowwrite=<ms> (a block: its write to the service's file takes that much longer).
struct ZnFault
{
    enum class Action { Status, Delay, Drop, Cut, HangUp, Malformed, Empty, IgnoreRange, SlowWrite };

    QString kind;
    int nth = 0;
    Action action = Action::Status;
    int value = 0;  // the status, or the delay in milliseconds
    int retryAfterSeconds = -1;  // of an injected status; -1: no "Retry-After"

    static std::optional<ZnFault> parse(const QString& text, QString* error);
    static bool isKind(const QString& kind);
};
