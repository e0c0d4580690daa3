#include "BlobServer.h"

#include <httplib.h>

#include <QFile>

#include <chrono>

BlobServer::BlobServer(const QString& servedFile) : m_server(std::make_unique<httplib::Server>())
{
    m_server->set_tcp_nodelay(true);
    m_server->Put("/blob", [](const httplib::Request&, httplib::Response& res,
                              const httplib::ContentReader& reader) {
        reader([](const char*, size_t) { return true; });
        res.status = 200;
    });
    const std::string path = servedFile.toStdString();
    m_server->Get("/blob", [path](const httplib::Request&, httplib::Response& res) {
        auto file = std::make_shared<QFile>(QString::fromStdString(path));
        file->open(QIODevice::ReadOnly);
        res.set_content_provider(static_cast<size_t>(file->size()), "application/octet-stream",
                                 [file](size_t offset, size_t length, httplib::DataSink& sink) {
                                     file->seek(static_cast<qint64>(offset));
                                     const QByteArray bytes = file->read(static_cast<qint64>(qMin<size_t>(length, 1 << 20)));
                                     sink.write(bytes.constData(), static_cast<size_t>(bytes.size()));
                                     return !bytes.isEmpty();
                                 });
    });
    m_port = m_server->bind_to_any_port("127.0.0.1");
    m_listener = std::thread([this] { m_server->listen_after_bind(); });
    while (!m_server->is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

BlobServer::~BlobServer()
{
    m_server->stop();
    m_listener.join();
}
