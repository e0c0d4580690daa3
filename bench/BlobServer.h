#pragma once

#include <QString>

#include <memory>
#include <thread>

namespace httplib {
class Server;
}

// A plain loopback HTTP server for the curl baseline: PUT /blob swallows a body, GET /blob
// serves one file, ranges included.
class BlobServer
{
public:
    explicit BlobServer(const QString& servedFile);
    ~BlobServer();

    int port() const { return m_port; }

private:
    std::unique_ptr<httplib::Server> m_server;
    std::thread m_listener;
    int m_port = 0;
};
