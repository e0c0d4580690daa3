#pragma once

#include <QString>
#include <QtGlobal>

// How a conversion service is set up. The secret key is the only sensitive member: nothing
// the service writes or answers ever contains it.
struct ZnServiceSettings
{
    QString listenAddress = QStringLiteral("127.0.0.1");
    quint16 port = 0;  // 0: any free port, see ZnConversionService::port()
    QString accessKey;
    QString secretKey;
    qint32 blockSize = 4 * 1024 * 1024;  // the most the service asks for in one upload block
    QString tlsCertificateFile;          // both files given: HTTPS instead of HTTP
    QString tlsKeyFile;
    QString officeProgram;  // empty: "soffice" or "libreoffice" from PATH, if there is one
    int officeTimeoutSeconds = 120;
    QString cloudDirectory;  // documents held "in cloud storage"; empty: none
    bool logToStderr = false;  // a line per request and per job, see ZnServiceLog

    // One job's result may take at most the smaller of these (but always 1 MiB).
    qint64 maxOutputBytes = qint64(1) << 30;
    int maxOutputPerInputByte = 20;
    qint64 storeCapacity = qint64(2) << 30;  // uploads, documents and results together
    int maxOpenUploads = 64;                 // for the one access key the service knows
    int uploadIdleMs = 2 * 60 * 1000;        // an upload without a block for this long is dropped
    int lifetimeMs = 10 * 60 * 1000;         // of a document since its last use, of a job since
                                             // it ended or its result was last downloaded
    int queryHoldMs = 10 * 1000;             // well under a client's 60 s timeout

    // Conversions: each one that reads a document runs as a child process of its own, in
    // the sandbox where the host has one (see ZnSandbox), bounded in time, memory and
    // processor time, and killed as a whole at its time limit, on a cancel and at stop.
    int conversionThreads = 4;                    // conversions that run side by side
    qint64 officeMemoryBytes = qint64(2) << 30;   // address space of the office suite
    int builtInTimeoutSeconds = 60;               // of the service's own converters
    qint64 builtInMemoryBytes = qint64(1) << 30;  // address space of one of them
    QString workerProgram;  // runs the service's own converters; empty: zn-convd beside this program
    // Required: where the host has no sandbox, office formats are refused (the service's own
    // converters still run, as bounded children). WhereAvailable: without one, everything
    // runs unsandboxed. Never: nothing runs in the sandbox, even where there is one.
    enum class Sandbox { Required, WhereAvailable, Never };
    Sandbox sandbox = Sandbox::Required;

    // What connections may take; the server's one event loop carries them all.
    int maxConnections = 4096;
    int maxConnectionsPerAddress = 96;
    int keepAliveSeconds = 1;       // an idle connection, or one whose bytes stop moving, is closed
    int headerTimeoutMs = 5 * 1000;  // a request's head must be in this long after the connection waits for it
    int maxHeldQueries = 32;         // held at once; any more are answered at once
    // What one client address may hold, in percent: of the store, and of the open uploads.
    int addressStoreSharePercent = 25;
    int addressUploadSharePercent = 25;
    int maxRunningJobs = 64;
};
