#pragma once

#include "netclient/ZnNetworkReply.h"

#include <QByteArray>
#include <QList>

// A fuzz input read as what the service and the host do, one step after another. Steps
// are separated by lines of "--"; the first part names the task:
//
//   files            two local documents ("cloud": one document in cloud storage), and
//   --               any of "stored" (the results stay with the service), "passwords"
//                    (one pair for two documents), "unwritable" (outputs in a directory
//                    that does not exist)
//   200 0            a reply to the request in flight longest: status, transfer error
//   Name: value      (and "unsent" when its connection was never made), headers up to an
//                    empty line,
//                    and the body, up to the next separator
//   {"uploadid":"U1"}
//   --
//   stop             the host stops the task
struct ReplyScript
{
    struct Step
    {
        bool stop = false;
        int status = 0;
        int error = 0;
        bool wentOut = true;
        QList<ZnNetworkReply::RawHeader> headers;
        QByteArray body;
    };

    bool cloud = false;
    bool stored = false;
    bool passwords = false;
    bool unwritableOutputs = false;
    QList<Step> steps;

    static ReplyScript parse(const QByteArray& input);

private:
    static Step parseStep(const QByteArray& text);
};
