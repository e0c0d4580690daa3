#pragma once

#include "netclient/ZnNetworkManager.h"

#include <QByteArray>
#include <QFile>
#include <QStringList>
#include <QUrl>

#include <functional>

// Times the network client alone: requests go out through one ZnNetworkManager one after
// another, each sent when the previous one has finished, as the engine sends them.
class ClientBench
{
public:
    struct Measurement
    {
        bool ok = false;
        double seconds = 0;
        double cpuSeconds = 0;  // the whole process's, all threads
    };

    explicit ClientBench(const QUrl& url) : m_url(url) {}

    // POSTs of blockSize bytes, each handed over where it lies in data.
    Measurement upload(const QByteArray& data, int blockSize);
    // GETs of rangeSize bytes each, up to total.
    Measurement download(qint64 total, int rangeSize);
    // A POST of each file's bytes, read from the file as the POST goes out, as the engine
    // sends its blocks.
    Measurement uploadFiles(const QStringList& blocks);
    // The same GETs, each range written to destination as it ends, as the engine writes its
    // output.
    Measurement downloadInto(qint64 total, int rangeSize, const QFile& destination);

private:
    using RequestAt = std::function<ZnNetworkRequest(int)>;
    using Check = std::function<bool(const ZnNetworkReply&, int)>;

    Measurement run(int count, const RequestAt& requestAt, const Check& check);
    ZnNetworkRequest request(ZnNetworkRequest::Method method,
                             const QMap<QString, QVariant>& headers) const;

    const QUrl m_url;
    ZnNetworkManager m_manager;
};

// CPU seconds, user and system, of this process and of its children that have ended.
double processCpuSeconds();
double childrenCpuSeconds();
