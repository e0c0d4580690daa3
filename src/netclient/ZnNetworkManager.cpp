#include "netclient/ZnNetworkManager.h"

#include "netclient/ZnNetworkChannel.h"
#include "netclient/ZnNetworkSettings.h"
#include "netclient/ZnNetworkThread.h"

#include <atomic>

namespace {
// Serials are unique across managers, so a reply can never be taken for another
// manager's request.
std::atomic<quint64> lastSerial{0};
} // namespace

ZnNetworkManager::ZnNetworkManager(QObject* parent)
    : ZnRequestChannel(parent)
    , m_thread(ZnNetworkThread::shared())
    , m_channel(new ZnNetworkChannel(this, m_thread->pool(),
                                     ZnNetworkSettings::fromEnvironment()))
{
    // Receivers connect by the signal's text, and queued delivery needs the type's name.
    qRegisterMetaType<ZnNetworkReply>("ZnNetworkReply");
    qRegisterMetaType<ZnNetworkSerial>("ZnNetworkSerial");
    m_channel->moveToThread(m_thread.get());
}

ZnNetworkManager::~ZnNetworkManager()
{
    m_channel->detach();
    shutDownChannel();
    m_channel->deleteLater();
}

ZnNetworkSerial ZnNetworkManager::request(const ZnNetworkRequest& request)
{
    const ZnNetworkSerial serial(++lastSerial);
    m_channel->send(serial, request);
    return serial;
}

bool ZnNetworkManager::abort(const ZnNetworkSerial& serial)
{
    return m_channel->cancel(serial);
}

void ZnNetworkManager::setTransferTimeout(int milliseconds)
{
    m_channel->setTransferTimeout(milliseconds);
}

int ZnNetworkManager::transferTimeout() const
{
    return m_channel->transferTimeout();
}

// Waits until the transfers are aborted and freed in the network thread, so nothing of
// this manager is left running once it is gone.
void ZnNetworkManager::shutDownChannel()
{
    QMetaObject::invokeMethod(m_channel, &ZnNetworkChannel::shutDown,
                              Qt::BlockingQueuedConnection);
}
