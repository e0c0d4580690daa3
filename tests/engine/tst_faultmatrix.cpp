#include "engine/EngineFixture.h"
#include "protocol/ZnJobRequests.h"
#include "support/ScriptedService.h"

#include <QNetworkReply>
#include <QRegularExpression>
#include <QStorageInfo>

#include <httplib.h>

#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

// Faults of the service and of the network at each kind of request of a two-document
// task, each row checked for what a host relies on, whatever went wrong.

namespace {

using zntest::RecordedRequest;
using zntest::ScriptedResponse;
using zntest::ScriptedService;
using zntest::StreamedBody;
using zntest::TestServer;

constexpr int rangeSize = 5242880;

// The nth request (from 1) with this method and path; no method: every request.
struct Target
{
    QByteArray method;
    QByteArray path;
    int occurrence = 1;

    QByteArray line() const { return method + ' ' + path; }
    bool isEveryRequest() const { return method.isEmpty(); }
};

enum class Fault {
    Status500,
    Status404,
    Drop,
    NotJson,
    WrongLength,
    StopInFlight,
    HugeBody,          // a GiB announced and sent
    EndlessBody,       // chunked, and it never ends
    NoId,              // the id the next request needs is left out
    NoCurrentSize,
    CurrentSizeStuck,  // from the target on, every block reply names the same position
    CutMidway,         // half of the range, then the connection closes
    LyingContentRange, // the right bytes, said to be others
    PastItsLength,     // the range's bytes and one more
    SizeNegative,      // the first result's "size" is -1
    SizeHuge,          // the first result's "size" is 2^62
    RepeatedMembers,   // every member named twice, first as an object of no use
};

const Fault allFaults[] = {
    Fault::Status500, Fault::Status404,     Fault::Drop,          Fault::NotJson,
    Fault::WrongLength, Fault::StopInFlight, Fault::HugeBody,     Fault::EndlessBody,
    Fault::NoId,      Fault::NoCurrentSize, Fault::CurrentSizeStuck, Fault::CutMidway,
    Fault::LyingContentRange, Fault::PastItsLength, Fault::SizeNegative, Fault::SizeHuge,
    Fault::RepeatedMembers,
};

const char* faultName(Fault fault)
{
    switch (fault) {
    case Fault::Status500: return "Status500";
    case Fault::Status404: return "Status404";
    case Fault::Drop: return "Drop";
    case Fault::NotJson: return "NotJson";
    case Fault::WrongLength: return "WrongLength";
    case Fault::StopInFlight: return "StopInFlight";
    case Fault::HugeBody: return "HugeBody";
    case Fault::EndlessBody: return "EndlessBody";
    case Fault::NoId: return "NoId";
    case Fault::NoCurrentSize: return "NoCurrentSize";
    case Fault::CurrentSizeStuck: return "CurrentSizeStuck";
    case Fault::CutMidway: return "CutMidway";
    case Fault::LyingContentRange: return "LyingContentRange";
    case Fault::PastItsLength: return "PastItsLength";
    case Fault::SizeNegative: return "SizeNegative";
    case Fault::SizeHuge: return "SizeHuge";
    case Fault::RepeatedMembers: return "RepeatedMembers";
    }
    return "";
}

// The faults that send bodies far larger than any reply the engine may keep.
bool sendsALargeBody(Fault fault)
{
    return fault == Fault::HugeBody || fault == Fault::EndlessBody;
}

ScriptedResponse internalError()
{
    return ScriptedResponse::json({{"msg", "internal error"}}, 500);
}

// Long enough to outlast any row: the server lets it go when the test ends.
constexpr int heldMs = 60000;

constexpr qint64 gib = qint64(1) << 30;

QJsonObject objectOf(const ScriptedResponse& answer)
{
    return QJsonDocument::fromJson(answer.body).object();
}

ScriptedResponse withBody(ScriptedResponse answer, const QJsonObject& object)
{
    answer.body = QJsonDocument(object).toJson(QJsonDocument::Compact);
    return answer;
}

ScriptedResponse withoutMembers(const ScriptedResponse& answer, const QStringList& members)
{
    QJsonObject object = objectOf(answer);
    for (const QString& member : members)
        object.remove(member);
    return withBody(answer, object);
}

// A query answer whose first result file says it has this size.
ScriptedResponse withResultSize(const ScriptedResponse& answer, const QJsonValue& size)
{
    QJsonObject object = objectOf(answer);
    QJsonObject result = object.value(QStringLiteral("result")).toObject();
    QJsonArray files = result.value(QStringLiteral("result_files")).toArray();
    QJsonObject first = files.at(0).toObject();
    first.insert(QStringLiteral("size"), size);
    files.replace(0, first);
    result.insert(QStringLiteral("result_files"), files);
    object.insert(QStringLiteral("result"), result);
    return withBody(answer, object);
}

ScriptedResponse streamedFrom(ScriptedResponse answer, std::shared_ptr<const StreamedBody> body)
{
    answer.body.clear();
    answer.streamed = std::move(body);
    return answer;
}

// The answer's own bytes, with the connection closed half-way through them.
ScriptedResponse cutMidway(ScriptedResponse answer)
{
    auto body = std::make_shared<StreamedBody>();
    const QByteArray bytes = answer.body;
    body->length = bytes.size();
    body->cutAfter = bytes.size() / 2;
    body->bytesAt = [bytes](qint64 offset, qint64 maxLength) {
        return bytes.mid(int(offset), int(qMin<qint64>(maxLength, bytes.size() / 2 - offset)));
    };
    return streamedFrom(std::move(answer), body);
}

// The same bytes, said to start 500 bytes further on.
ScriptedResponse lyingAboutItsRange(ScriptedResponse answer)
{
    for (auto& header : answer.headers) {
        if (header.first == "Content-Range") {
            const qint64 size = answer.body.size();
            header.second = "bytes 500-" + QByteArray::number(500 + size - 1) + "/"
                            + header.second.mid(header.second.indexOf('/') + 1);
        }
    }
    return answer;
}

// The JSON parser would keep the last of each pair, the service's own member, and leak
// the object before it.
ScriptedResponse withEveryMemberTwice(ScriptedResponse answer)
{
    const QJsonObject object = objectOf(answer);
    QByteArray decoys;
    for (const QString& member : object.keys())
        decoys += '"' + member.toUtf8() + R"(":{"decoy":[0]},)";
    answer.body = '{' + decoys + QJsonDocument(object).toJson(QJsonDocument::Compact).mid(1);
    return answer;
}

// The service's answer as the engine gets to see it.
ScriptedResponse spoiled(ScriptedResponse answer, Fault fault)
{
    switch (fault) {
    case Fault::Status500:
        return internalError();
    case Fault::Status404: {
        ScriptedResponse notFound;
        notFound.status = 404;
        notFound.contentType.clear();
        return notFound;
    }
    case Fault::Drop:
        answer.dropConnection = true;
        return answer;
    case Fault::NotJson: {
        ScriptedResponse page;
        page.body = "<html><body>Service busy</body></html>";
        page.contentType = "text/html";
        return page;
    }
    case Fault::WrongLength:
        answer.body.chop(1);
        return answer;
    case Fault::StopInFlight:
        answer.delayMs = heldMs;
        return answer;
    case Fault::HugeBody:
        return streamedFrom(answer, StreamedBody::repeated(' ', gib));
    case Fault::EndlessBody:
        return streamedFrom(answer, StreamedBody::repeated(' ', -1));
    case Fault::NoId:
        return withoutMembers(answer, {QStringLiteral("fileid"), QStringLiteral("uploadid"),
                                       QStringLiteral("jobid")});
    case Fault::NoCurrentSize:
        return withoutMembers(answer, {QStringLiteral("currentsize")});
    case Fault::CurrentSizeStuck:
        return answer;  // the front keeps the position
    case Fault::CutMidway:
        return cutMidway(answer);
    case Fault::LyingContentRange:
        return lyingAboutItsRange(answer);
    case Fault::PastItsLength:
        answer.body.append('!');
        return answer;
    case Fault::SizeNegative:
        return withResultSize(answer, -1);
    case Fault::SizeHuge:
        return withResultSize(answer, double(qint64(1) << 62));
    case Fault::RepeatedMembers:
        return withEveryMemberTwice(answer);
    }
    return answer;
}

struct Spoil
{
    Target target;
    Fault fault;
};

// Stands between the engine and a ScriptedService on a second loopback server. It passes
// every request on and hands back the service's answer, except for the targeted requests,
// whose answers it spoils on the way back: the service sees every request, as if only
// the way back went wrong.
class SpoilingFront
{
public:
    SpoilingFront(int blockSize, QList<Spoil> spoils)
        : m_service(m_backend, blockSize), m_spoils(std::move(spoils))
    {
    }

    // From now on every request to the front goes through a new SpoilingFront, which
    // lives as long as the front's routes.
    static std::shared_ptr<const SpoilingFront> install(TestServer& front, int blockSize,
                                                        const QList<Spoil>& spoils)
    {
        const auto spoiler = std::make_shared<SpoilingFront>(blockSize, spoils);
        for (const char* method : {"GET", "PUT", "POST", "DELETE"}) {
            front.on(method, QStringLiteral(".*"), [spoiler](const RecordedRequest& request) {
                return spoiler->answer(request);
            });
        }
        return spoiler;
    }

    // The cancels that reached the service behind the front, as "METHOD path".
    QStringList cancelsTheServiceGot() const
    {
        QStringList lines;
        for (const RecordedRequest& request : m_backend.requests()) {
            if (request.method == "DELETE")
                lines.append(QString::fromLatin1(request.method + ' ' + request.path));
        }
        return lines;
    }

private:
    // Runs on the front's threads.
    ScriptedResponse answer(const RecordedRequest& request)
    {
        const int occurrence = countIn(request);
        const ScriptedResponse serviceAnswer = forward(request);
        for (const Spoil& spoil : m_spoils) {
            const Target& target = spoil.target;
            if (target.isEveryRequest())
                return spoiled(serviceAnswer, spoil.fault);
            if (target.method != request.method || target.path != request.path)
                continue;
            if (spoil.fault == Fault::CurrentSizeStuck && occurrence >= target.occurrence)
                return stuckAtItsPosition(serviceAnswer, occurrence == target.occurrence);
            if (target.occurrence == occurrence)
                return spoiled(serviceAnswer, spoil.fault);
        }
        return serviceAnswer;
    }

    // The position of the target's answer, in that answer and every later one.
    ScriptedResponse stuckAtItsPosition(const ScriptedResponse& answer, bool first)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        QJsonObject object = objectOf(answer);
        if (first)
            m_stuckAt = object.value(QStringLiteral("currentsize"));
        object.insert(QStringLiteral("currentsize"), m_stuckAt);
        return withBody(answer, object);
    }

    int countIn(const RecordedRequest& request)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return ++m_seen[request.method + ' ' + request.path];
    }

    ScriptedResponse forward(const RecordedRequest& request) const
    {
        httplib::Client client(m_backend.host().toStdString(), m_backend.port());
        client.set_keep_alive(false);
        client.set_url_encode(false);
        httplib::Request toService;
        toService.method = request.method.toStdString();
        const QByteArray target =
            request.query.isEmpty() ? request.path : request.path + '?' + request.query;
        toService.path = target.toStdString();
        for (const auto& header : request.headers) {
            if (!isOwnedByTheConnection(header.first))
                toService.headers.emplace(header.first.toStdString(), header.second.toStdString());
        }
        toService.body = request.body.toStdString();

        const httplib::Result result = client.send(toService);
        ScriptedResponse answer;
        if (!result) {
            answer.status = 502;
            answer.body = "front: the service did not answer";
            return answer;
        }
        answer.status = result->status;
        answer.body = QByteArray::fromStdString(result->body);
        answer.contentType = QByteArray::fromStdString(result->get_header_value("Content-Type"));
        if (result->has_header("Content-Range"))
            answer.headers.append(
                {"Content-Range", QByteArray::fromStdString(result->get_header_value("Content-Range"))});
        return answer;
    }

    // The client library writes these itself, for the connection it opens.
    static bool isOwnedByTheConnection(const QByteArray& name)
    {
        for (const char* own : {"Host", "Content-Length", "Connection", "Transfer-Encoding"}) {
            if (qstricmp(name.constData(), own) == 0)
                return true;
        }
        return false;
    }

    TestServer m_backend;
    ScriptedService m_service;
    const QList<Spoil> m_spoils;
    std::mutex m_mutex;
    std::map<QByteArray, int> m_seen;  // by "METHOD path"
    QJsonValue m_stuckAt;
};

// Resident memory of this process as the kernel counts it, for the rows whose bodies are
// far larger than any reply the engine may keep. AddressSanitizer keeps freed memory
// resident in its quarantine, so there the figures say nothing about the engine.
class ResidentMemory
{
public:
    static bool measurable()
    {
#if defined(Q_OS_LINUX) && !defined(__SANITIZE_ADDRESS__)
        return readKiB("VmHWM:") > 0 && resetPeak();
#else
        return false;
#endif
    }

    // The peak starts afresh from what is resident now.
    static bool resetPeak()
    {
        QFile clearRefs(QStringLiteral("/proc/self/clear_refs"));
        return clearRefs.open(QIODevice::WriteOnly) && clearRefs.write("5") == 1;
    }

    static qint64 currentBytes() { return readKiB("VmRSS:") * 1024; }
    static qint64 peakBytes() { return readKiB("VmHWM:") * 1024; }

private:
    static qint64 readKiB(const QByteArray& field)
    {
        QFile status(QStringLiteral("/proc/self/status"));
        if (!status.open(QIODevice::ReadOnly | QIODevice::Text))
            return -1;
        for (QByteArray line = status.readLine(); !line.isEmpty(); line = status.readLine()) {
            if (line.startsWith(field))
                return line.mid(field.size()).trimmed().split(' ').value(0).toLongLong();
        }
        return -1;
    }
};

// The module runs inside the host's process: bodies of a GiB must not come near it.
constexpr qint64 mostResidentGrowth = 100 * 1024 * 1024;

enum class End { None, Finished, Failed, Cancelled };

struct Outcome
{
    End end = End::None;
    int error = -1;
    QString code;
    QString message;
};

std::string describe(const Outcome& outcome)
{
    switch (outcome.end) {
    case End::None: return "no end";
    case End::Finished: return "finished";
    case End::Cancelled: return "cancelled";
    case End::Failed: break;
    }
    return QStringLiteral("failed %1 \"%2\" \"%3\"")
        .arg(outcome.error)
        .arg(outcome.code, outcome.message)
        .toStdString();
}

Outcome failed(int error, const QString& code, const QString& message = QString())
{
    return Outcome{End::Failed, error, code, message};
}

// A transport failure is told in the network client's words, which its own tests check;
// here it only has to be there.
const QString transportWords = QStringLiteral("<the transport's words>");

Outcome failedInTransport(int error)
{
    return failed(NetworkError, QString::number(error), transportWords);
}

Outcome endedAs(End end)
{
    return Outcome{end, -1, QString(), QString()};
}

// Two documents: small ones that need several blocks, or a small one and one whose result
// takes two ranges. The second document's job finishes last, so its result is fetched first.
enum class Layout { SeveralBlocks, SeveralRanges };

QByteArray patterned(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < bytes.size(); ++i)
        bytes[i] = char(i % 251);
    return bytes;
}

const QByteArray shortDocument = "a short document";

QList<QByteArray> documentsOf(Layout layout)
{
    if (layout == Layout::SeveralBlocks)
        return {"the first document", "and the second one"};
    return {shortDocument, patterned(rangeSize + rangeSize / 5)};
}

int blockSizeOf(Layout layout)
{
    return layout == Layout::SeveralBlocks ? 8 : 4 * 1024 * 1024;
}

// A kind of request in the chain, as the fault matrix strikes it.
struct Place
{
    const char* name;
    Layout layout;
    Target target;    // the request whose answer is spoiled
    int statusError;  // what a refused answer raises; -1 for a cancel, whose answer is not read
    // Where the engine's lenient reading of an answer that is no JSON leads.
    Outcome notJson;
    // Cancels only: the request in flight when the test stops the task.
    Target stopAt;
    // The cancels that follow a stop while the target (for a cancel: stopAt) is in flight.
    QStringList cancels;
    // Faults of this kind of answer alone, beyond those that strike every kind.
    QList<Fault> ownFaults;
    // Downloads only: the bytes the spoiled range asks for.
    qint64 rangeLength = 0;

    bool isCancel() const { return statusError < 0; }
    bool isEveryRequest() const { return target.isEveryRequest(); }
    bool isDownload() const { return statusError == DownloadError; }
};

const QList<Fault> downloadFaults = {Fault::WrongLength, Fault::CutMidway, Fault::LyingContentRange,
                                     Fault::PastItsLength};

// A reply without the member the next request needs ends the task at its own step.
Outcome missing(int error, const char* member)
{
    return failed(error, QStringLiteral("200"), QStringLiteral("the reply has no %1").arg(member));
}

const Place places[] = {
    // No file id and no upload id: every later request of the upload would name an empty id.
    {"StartUpload", Layout::SeveralBlocks, {"PUT", "/api/v5/upload", 1}, StartUploadError,
     failed(StartUploadError, QStringLiteral("200"),
            QStringLiteral(R"(the reply names neither "fileid" nor "uploadid")")),
     {}, {}, {Fault::NoId}},
    // Without a position the next block has no start; read as 0 it would close the upload
    // after one block.
    {"DataBlock_First", Layout::SeveralBlocks, {"POST", "/api/v5/upload/U1", 1},
     UploadDataBlockError, missing(UploadDataBlockError, R"(numeric "currentsize")"), {},
     {"DELETE /api/v5/upload/U1", "DELETE /api/v5/upload/U2"},
     {Fault::NoCurrentSize, Fault::CurrentSizeStuck}},
    {"DataBlock_Later", Layout::SeveralBlocks, {"POST", "/api/v5/upload/U1", 2},
     UploadDataBlockError, missing(UploadDataBlockError, R"(numeric "currentsize")"), {},
     {"DELETE /api/v5/upload/U1", "DELETE /api/v5/upload/U2"},
     {Fault::NoCurrentSize, Fault::CurrentSizeStuck}},
    // The first upload has all its blocks and waits to be closed: a stop cancels it too,
    // after the one still taking blocks.
    {"DataBlock_SecondUpload", Layout::SeveralBlocks, {"POST", "/api/v5/upload/U2", 1},
     UploadDataBlockError, missing(UploadDataBlockError, R"(numeric "currentsize")"), {},
     {"DELETE /api/v5/upload/U2", "DELETE /api/v5/upload/U1"},
     {Fault::NoCurrentSize, Fault::CurrentSizeStuck}},
    // A stop while the first upload is being closed cancels it and the one waiting.
    {"EndUpload", Layout::SeveralBlocks, {"PUT", "/api/v5/upload/U1", 1}, EndUploadError,
     missing(EndUploadError, R"("fileid")"), {},
     {"DELETE /api/v5/upload/U1", "DELETE /api/v5/upload/U2"}, {Fault::NoId}},
    {"Commit", Layout::SeveralBlocks, {"POST", "/api/v5/commit/convert", 1}, CommitError,
     missing(CommitError, R"("jobid")"), {}, {}, {Fault::NoId}},
    // Read as progress 0: the job is asked again and the task goes on.
    {"Query", Layout::SeveralBlocks, {"GET", "/api/v5/query/J1", 1}, QueryError,
     endedAs(End::Finished), {}, {"DELETE /api/v5/cancel/J1", "DELETE /api/v5/cancel/J2"},
     {Fault::SizeNegative, Fault::SizeHuge}},
    // A body of another length than the range asked for is refused with the status.
    {"Download_FirstRange", Layout::SeveralRanges, {"GET", "/api/v5/download/J2/R-J2", 1},
     DownloadError, failed(DownloadError, QStringLiteral("200")), {}, {}, downloadFaults,
     rangeSize},
    {"Download_SecondRange", Layout::SeveralRanges, {"GET", "/api/v5/download/J2/R-J2", 2},
     DownloadError, failed(DownloadError, QStringLiteral("200")), {}, {}, downloadFaults,
     rangeSize / 5},
    // The first document's result, once the second one's is complete.
    {"Download_NextResult", Layout::SeveralRanges, {"GET", "/api/v5/download/J1/R-J1", 1},
     DownloadError, failed(DownloadError, QStringLiteral("200")), {}, {}, downloadFaults,
     shortDocument.size()},
    // Whatever a cancel's answer says, the next cancel follows.
    {"CancelUpload", Layout::SeveralBlocks, {"DELETE", "/api/v5/upload/U1", 1}, -1,
     endedAs(End::Cancelled), {"POST", "/api/v5/upload/U1", 2},
     {"DELETE /api/v5/upload/U1", "DELETE /api/v5/upload/U2"}, {}},
    {"CancelJob", Layout::SeveralBlocks, {"DELETE", "/api/v5/cancel/J1", 1}, -1,
     endedAs(End::Cancelled), {"GET", "/api/v5/query/J1", 1},
     {"DELETE /api/v5/cancel/J1", "DELETE /api/v5/cancel/J2"}, {}},
    // A service, or a captive portal, that answers every request with a page of its own.
    {"Everything", Layout::SeveralBlocks, {}, StartUploadError,
     failed(StartUploadError, QStringLiteral("200"),
            QStringLiteral(R"(the reply names neither "fileid" nor "uploadid")")),
     {}, {}, {}},
};

struct FaultRow
{
    std::string name;
    Place place;
    Fault fault;

    bool stops() const { return place.isCancel() || fault == Fault::StopInFlight; }
    // The request in flight when the test stops the task.
    const Target& held() const { return place.isCancel() ? place.stopAt : place.target; }

    QList<Spoil> spoils() const
    {
        QList<Spoil> list{{place.target, fault}};
        if (place.isCancel())
            list.append({place.stopAt, Fault::StopInFlight});
        return list;
    }

    Outcome expected() const
    {
        if (stops())
            return endedAs(End::Cancelled);
        switch (fault) {
        case Fault::Status500:
            return failed(place.statusError, QStringLiteral("500"),
                          QString::fromUtf8(internalError().body));
        case Fault::Status404:
            return failed(place.statusError, QStringLiteral("404"));
        case Fault::Drop:
            return failedInTransport(QNetworkReply::RemoteHostClosedError);
        case Fault::NotJson:
            return place.notJson;
        case Fault::WrongLength:
            return failed(DownloadError, QStringLiteral("206"));
        case Fault::HugeBody:
        case Fault::EndlessBody:
            return failedInTransport(QNetworkReply::ProtocolFailure);
        // An answer without the member it is read for leads where one that is no JSON does,
        // and so does one that names its members twice.
        case Fault::NoId:
        case Fault::NoCurrentSize:
        case Fault::RepeatedMembers:
            return place.notJson;
        case Fault::CurrentSizeStuck:
            return failed(UploadDataBlockError, QStringLiteral("200"),
                          QStringLiteral(R"("currentsize" has not grown for 8 replies)"));
        // What the range brought before it broke off is the document's, not a message.
        case Fault::CutMidway:
            return failedInTransport(QNetworkReply::RemoteHostClosedError);
        case Fault::LyingContentRange:
            return failed(DownloadError, QStringLiteral("206"),
                          QStringLiteral(R"("Content-Range" does not name the range asked for)"));
        // A range may bring its length; a short one has room for an error page, so there
        // the body's length gives it away.
        case Fault::PastItsLength:
            if (place.rangeLength >= ZnJobRequests::ERROR_PAGE_ALLOWANCE)
                return failedInTransport(QNetworkReply::ProtocolFailure);
            return failed(DownloadError, QStringLiteral("206"));
        case Fault::SizeNegative:
            return failed(DownloadError, QStringLiteral("200"),
                          QStringLiteral(R"("size" of a result file is no byte count)"));
        // Taken at its word, the result's first range comes back far shorter.
        case Fault::SizeHuge:
            return failed(DownloadError, QStringLiteral("206"));
        case Fault::StopInFlight:
            break;
        }
        return endedAs(End::Cancelled);
    }
};

void PrintTo(const FaultRow& row, std::ostream* os)
{
    *os << row.name;
}

bool strikesEveryKind(Fault fault)
{
    switch (fault) {
    case Fault::Status500:
    case Fault::Status404:
    case Fault::Drop:
    case Fault::NotJson:
    case Fault::StopInFlight:
    case Fault::HugeBody:
    case Fault::EndlessBody:
        return true;
    default:
        return false;
    }
}

bool strikes(const Place& place, Fault fault)
{
    if (place.isEveryRequest())
        return fault == Fault::NotJson;
    // A second stop while cancels go out starts a second cancel chain with an end of its
    // own, by design; the cancel tests cover that.
    if (place.isCancel() && fault == Fault::StopInFlight)
        return false;
    // Only JSON answers are read for their members.
    if (fault == Fault::RepeatedMembers)
        return !place.isCancel() && !place.isDownload();
    return strikesEveryKind(fault) || place.ownFaults.contains(fault);
}

std::vector<FaultRow> faultRows()
{
    std::vector<FaultRow> rows;
    for (const Place& place : places) {
        for (Fault fault : allFaults) {
            if (strikes(place, fault))
                rows.push_back({std::string(place.name) + '_' + faultName(fault), place, fault});
        }
    }
    return rows;
}

class FaultMatrix : public zntest::EngineTest, public ::testing::WithParamInterface<FaultRow>
{
protected:
    FaultMatrix()
    {
        QObject::connect(&manager, &ZnTransferRequestManager::signalError, [this] { noteEnd(); });
        QObject::connect(&manager, &ZnTransferRequestManager::signalTransferCancelFinished,
                         [this] { noteEnd(); });
        QObject::connect(&manager, &ZnTransferRequestManager::signalTransferStep,
                         [this](ZnTransferStep step) {
                             if (step == TransferFinished)
                                 noteEnd();
                         });
    }

    // Runs inside the emission of the end: whatever the engine sends along with its end or
    // after it reaches the server later.
    void noteEnd()
    {
        if (requestsAtEnd < 0)
            requestsAtEnd = server.requestCount();
    }

    void addDocuments(Layout layout)
    {
        documents = documentsOf(layout);
        for (int i = 0; i < documents.size(); ++i)
            addDocument(QStringLiteral("document%1.txt").arg(i + 1), documents.at(i));
    }

    int countOf(const Target& target) const
    {
        int count = 0;
        for (const RecordedRequest& request : server.requests())
            count += request.method == target.method && request.path == target.path;
        return count;
    }

    // Lets late answers, and anything sent by mistake, arrive before the checks.
    static void settle() { zntest::waitFor([] { return false; }, 200); }

    int endings() const
    {
        return int(stepList().count(TransferFinished)) + errors.count() + cancelFinished.count();
    }

    Outcome outcome() const
    {
        if (finished())
            return endedAs(End::Finished);
        if (!errors.isEmpty()) {
            const auto error = firstError();
            const bool inTransportWords = std::get<0>(error) == NetworkError && !std::get<2>(error).isEmpty();
            return failed(std::get<0>(error), std::get<1>(error),
                          inTransportWords ? transportWords : std::get<2>(error));
        }
        if (!cancelFinished.isEmpty())
            return endedAs(End::Cancelled);
        return endedAs(End::None);
    }

    QStringList requestsAfter(int count) const
    {
        QStringList lines;
        const QList<RecordedRequest> all = server.requests();
        for (int i = count; i < all.size(); ++i)
            lines.append(QString::fromLatin1(all.at(i).method + ' ' + all.at(i).path));
        return lines;
    }

    // A task that does not finish leaves its outputs as they were (here: not there) and no
    // part file behind.
    void expectOutputs() const
    {
        for (int i = 0; i < documents.size(); ++i) {
            const QByteArray result = ScriptedService::convert(documents.at(i));
            if (finished()) {
                const QByteArray written = output(i);
                EXPECT_TRUE(written == result)
                    << "output " << i + 1 << ": " << written.size() << " bytes, not the "
                    << result.size() << " of its result";
            } else {
                EXPECT_FALSE(QFile::exists(task.files.at(i).second))
                    << "output " << i + 1 << " made by a task that did not finish";
            }
        }
        EXPECT_EQ(zntest::partFilesIn(dir.path()), QStringList());
    }

    static QStringList sorted(QStringList lines)
    {
        lines.sort();
        return lines;
    }

    qint64 bytesWritten() const
    {
        qint64 total = 0;
        for (int i = 0; i < documents.size(); ++i)
            total += output(i).size();
        return total;
    }

    static void expectWithinTotals(const QSignalSpy& spy, const char* what)
    {
        qint64 previous = 0;
        for (const QList<QVariant>& arguments : spy) {
            const qint64 bytes = arguments.at(0).toLongLong();
            EXPECT_LE(bytes, arguments.at(1).toLongLong()) << what;
            EXPECT_GE(bytes, previous) << what << " went back";
            previous = bytes;
        }
    }

    void expectCountersWithinTotals() const
    {
        expectWithinTotals(uploadBytes, "uploaded bytes");
        expectWithinTotals(downloadBytes, "downloaded bytes");
        EXPECT_LE(probe.uploadedBytes(), probe.inputBytesTotal());
        EXPECT_LE(probe.downloadedBytes(), probe.resultBytesTotal());
        if (finished()) {
            EXPECT_EQ(probe.downloadedBytes(), bytesWritten())
                << "downloaded bytes are the bytes written";
        }
    }

    void expectAllFilesClosed() const
    {
        for (const FileRecord& record : probe.records()) {
            if (record.inputFile) {
                EXPECT_FALSE(record.inputFile->isOpen())
                    << "input of document " << record.index + 1;
            }
            if (record.partFile) {
                EXPECT_FALSE(record.partFile->isOpen())
                    << "output of document " << record.index + 1;
            }
        }
    }

    QList<QByteArray> documents;
    int requestsAtEnd = -1;
};

TEST_P(FaultMatrix, EndsOnceAndClaimsNoResultItDoesNotHold)
{
    const FaultRow& row = GetParam();
    const auto front = SpoilingFront::install(server, blockSizeOf(row.place.layout), row.spoils());
    addDocuments(row.place.layout);
    const bool measuresMemory = sendsALargeBody(row.fault) && ResidentMemory::measurable();
    const qint64 residentAtStart = ResidentMemory::currentBytes();

    start();
    int requestsAtStop = -1;
    if (row.stops()) {
        const Target& held = row.held();
        ASSERT_TRUE(zntest::waitFor([&] { return countOf(held) >= held.occurrence; }, 20000))
            << "never sent: " << held.line().toStdString();
        requestsAtStop = server.requestCount();
        manager.onStop();
    }
    ASSERT_TRUE(waitForEnd(20000))
        << "last request: " << server.requests().value(server.requestCount() - 1).path.toStdString();
    settle();

    const Outcome expected = row.expected();
    EXPECT_EQ(endings(), 1);
    EXPECT_EQ(describe(outcome()), describe(expected));
    EXPECT_EQ(server.requestCount(), requestsAtEnd)
        << "sent after the end: " << requestsAfter(qMax(0, requestsAtEnd)).join(", ").toStdString();
    // The cancels of a stop go out together, so they may arrive in any order.
    if (row.stops()) {
        EXPECT_EQ(sorted(requestsAfter(requestsAtStop)).join('\n').toStdString(),
                  sorted(row.place.cancels).join('\n').toStdString());
    }
    // What a stop cancels reaches the service itself; without a stop nothing is cancelled.
    const QStringList cancels = row.stops() ? row.place.cancels : QStringList();
    EXPECT_EQ(sorted(front->cancelsTheServiceGot()).join('\n').toStdString(),
              sorted(cancels).join('\n').toStdString());
    expectOutputs();
    expectCountersWithinTotals();
    expectAllFilesClosed();
    if (measuresMemory) {
        const qint64 growth = ResidentMemory::peakBytes() - residentAtStart;
        RecordProperty("peak_resident_growth_kib", QString::number(growth / 1024).toStdString());
        EXPECT_LT(growth, mostResidentGrowth) << "resident memory grew by " << growth / 1024 << " KiB";
    }
}

INSTANTIATE_TEST_SUITE_P(Engine, FaultMatrix, ::testing::ValuesIn(faultRows()),
                         [](const auto& info) { return info.param.name; });

// --- A result past 4 GiB, end to end ---------------------------------------------------

// A result of 2^32 + 1000 bytes, served in ranges from a sparse file that holds patterned
// bytes at the places where 32-bit positions would go wrong.
class BeyondFourGiB : public zntest::EngineTest
{
protected:
    static constexpr qint64 resultSize = (qint64(1) << 32) + 1000;
    static constexpr int markLength = 1024;

    static QList<qint64> markedPositions()
    {
        return {0, rangeSize - markLength / 2, (qint64(1) << 31) - markLength / 2,
                (qint64(1) << 32) - markLength / 2, resultSize - markLength};
    }

    bool makeSparseResult()
    {
        QFile file(resultPath);
        if (!file.open(QIODevice::WriteOnly) || !file.resize(resultSize))
            return false;
        for (qint64 position : markedPositions()) {
            if (!file.seek(position)
                || file.write(zntest::patterned(markLength, quint32(position) + 1)) != markLength)
                return false;
        }
        return true;
    }

    static QByteArray read(const QString& path, qint64 position, qint64 length)
    {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly) || !file.seek(position))
            return QByteArray();
        return file.read(length);
    }

    // Each range from the file, as it goes out.
    static ScriptedResponse rangeOfTheFile(const QString& path, const RecordedRequest& request)
    {
        static const QRegularExpression pattern(QStringLiteral("^bytes=(\\d+)-(\\d+)$"));
        const QRegularExpressionMatch range = pattern.match(QString::fromLatin1(request.header("Range")));
        if (!range.hasMatch())
            return ScriptedResponse::json({{"msg", "a range, please"}}, 400);
        const qint64 first = range.captured(1).toLongLong();
        const qint64 last = qMin(range.captured(2).toLongLong(), resultSize - 1);
        auto body = std::make_shared<StreamedBody>();
        body->length = last - first + 1;
        const auto file = std::make_shared<QFile>(path);
        if (!file->open(QIODevice::ReadOnly))
            return ScriptedResponse::json({{"msg", "no result"}}, 500);
        body->bytesAt = [file, first](qint64 offset, qint64 maxLength) {
            return file->seek(first + offset) ? file->read(maxLength) : QByteArray();
        };
        ScriptedResponse reply;
        reply.status = 206;
        reply.contentType = "application/octet-stream";
        reply.headers.append({"Content-Range", "bytes " + QByteArray::number(first) + '-'
                                                   + QByteArray::number(last) + '/'
                                                   + QByteArray::number(resultSize)});
        reply.streamed = body;
        return reply;
    }

    void serveTheResult()
    {
        server.on("GET", QStringLiteral("/api/v5/query/J1"), [](const RecordedRequest&) {
            const QJsonObject resultFile{{"fileid", "R-BIG"}, {"size", double(resultSize)}};
            const QJsonObject result{{"result_code", 0}, {"result_files", QJsonArray{resultFile}}};
            return ScriptedResponse::json({{"progress", 100}, {"result", result}});
        });
        const QString path = resultPath;
        server.on("GET", QStringLiteral("/api/v5/download/J1/R-BIG"),
                  [path](const RecordedRequest& request) { return rangeOfTheFile(path, request); });
    }

    const QString resultPath = dir.filePath(QStringLiteral("result.sparse"));
};

TEST_F(BeyondFourGiB, ResultIsFetchedWholeAndExact)
{
    // The output is written in full; the sparse source takes next to nothing.
    const qint64 room = QStorageInfo(dir.path()).bytesAvailable();
    if (room < resultSize + 256 * 1024 * 1024)
        GTEST_SKIP() << "the disk has " << room / (1024 * 1024) << " MiB free, too little for the result";
    ASSERT_TRUE(makeSparseResult());
    serveTheResult();
    ScriptedService service(server);
    addDocument(QStringLiteral("large.txt"), "a document whose result is large");
    const bool measuresMemory = ResidentMemory::measurable();
    const qint64 residentAtStart = ResidentMemory::currentBytes();

    start();
    ASSERT_TRUE(waitForEnd(110000)) << downloadBytes.size() << " ranges arrived";

    EXPECT_EQ(errors.count(), 0) << zntest::describe(firstError());
    ASSERT_TRUE(finished());
    const QString output = task.files.at(0).second;
    EXPECT_EQ(QFileInfo(output).size(), resultSize);
    for (qint64 position : markedPositions()) {
        EXPECT_TRUE(read(output, position, markLength) == read(resultPath, position, markLength))
            << "the bytes at " << position << " are not the result's";
    }
    const QList<RecordedRequest> ranges = requestsTo("GET", QStringLiteral("/api/v5/download/"));
    ASSERT_EQ(ranges.size(), 820);
    EXPECT_EQ(ranges.last().header("Range").toStdString(), "bytes=4293918720-4294968295");
    EXPECT_EQ(probe.downloadedBytes(), resultSize);
    EXPECT_EQ(downloadBytes.last().at(0).toLongLong(), resultSize);
    if (measuresMemory) {
        const qint64 growth = ResidentMemory::peakBytes() - residentAtStart;
        RecordProperty("peak_resident_growth_kib", QString::number(growth / 1024).toStdString());
        EXPECT_LT(growth, mostResidentGrowth) << "resident memory grew by " << growth / 1024 << " KiB";
    }
}

} // namespace
