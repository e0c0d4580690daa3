/*
 * Checks the commit phase: what the request body says for given task options, which passwords go
 * with which document, that commits go out one at a time, and how each kind of reply is taken.
 * Each test fills the fixture's task, runs it against the scripted service to its end and then
 * reads the recorded requests and the engine's records. Tests that replace the commit or query
 * route register their handler before they build the service. Where the storage type is "kept" the
 * task ends after the query, so no download has to be scripted.
 */
#include "engine/EngineFixture.h"
#include "support/ScriptedService.h"
#include "support/TableRows.h"

#include <QThread>

#include <atomic>
#include <string>

using zntest::RecordedRequest;
using zntest::ScriptedResponse;
using zntest::ScriptedService;
using zntest::describe;
using zntest::filesInfoElement;

namespace {

using Passwords = QList<QPair<QString, QString>>;

// Builds a reply from raw bytes, because the table of replies needs bodies that are no JSON
// object: plain text, an array or nothing at all.
ScriptedResponse reply(int status, const QByteArray& body)
{
    ScriptedResponse response;
    response.status = status;
    response.body = body;
    return response;
}

struct BodyCase
{
    const char* name;
    // 0 commits as "preview"; the rows with 1 and -1 both commit as "dc".
    qint32 dcMode;
    QString egType;
    QString toFormat;
    // Sent for a preview even when empty, and left out for "dc" even when set.
    QString previewFormat;
    QString storageType;
    // Unlike dcParams, an empty object here is still sent, as "params".
    QJsonObject storageParams;
    // When empty, the body has no "dc_params" key at all.
    QJsonObject dcParams;
    // One pair per document, the open password first and the edit password second. An empty list
    // leaves both keys out.
    Passwords passwords;
    const char* body;
};

ZNTEST_PRINT_ROW_AS_ITS_NAME(BodyCase)

using CommitBody = zntest::TableTest<zntest::EngineTest, BodyCase>;

TEST_P(CommitBody, CarriesTheTaskOptionsAsIndentedJson)
{
    const BodyCase& row = GetParam();
    ScriptedService service(server);
    addDocument(QStringLiteral("report.docx"), "report content");
    task.dcMode = row.dcMode;
    task.egType = row.egType;
    task.toFormat = row.toFormat;
    task.previewFormat = row.previewFormat;
    task.storageType = row.storageType;
    task.storageParams = row.storageParams;
    task.dcParams = row.dcParams;
    task.passwords = row.passwords;

    start();
    ASSERT_TRUE(waitForEnd());

    EXPECT_EQ(errors.count(), 0);
    const QList<RecordedRequest> commits = requestsTo("POST", QStringLiteral("/api/v5/commit/convert"));
    ASSERT_EQ(commits.size(), 1);
    // The comparison is exact down to key order, indentation and the final newline, so a change of
    // JSON writer fails here even if the meaning stays the same.
    EXPECT_EQ(commits.first().body.toStdString(), row.body);
    EXPECT_EQ(commits.first().header("Content-Type").toStdString(), "application/json");
}

// Neighbouring rows differ in few options, so that a failure points at one rule. The first two
// differ only in the preview format, the third differs from the first only in dcMode. Keys come
// out sorted whatever the row's order: "pages" is listed before "dpi" but sent after it. The line
// break before each closing delimiter is the newline that ends the body.
const BodyCase bodyCases[] = {
    {"PreviewSendsItsFormat", 0, "wps", "pdf", "png", "ic", {}, {}, {},
     R"json({
    "commit_type": "preview",
    "input": {
        "eg_type": "wps",
        "files_info": [
            {
                "fileid": "F1"
            }
        ]
    },
    "output": {
        "preview_format": "png",
        "storage_info": {
            "params": {
            },
            "storage_type": "ic"
        },
        "to_format": "pdf"
    }
}
)json"},
    {"PreviewSendsAnEmptyFormat", 0, "wps", "pdf", "", "ic", {}, {}, {},
     R"json({
    "commit_type": "preview",
    "input": {
        "eg_type": "wps",
        "files_info": [
            {
                "fileid": "F1"
            }
        ]
    },
    "output": {
        "preview_format": "",
        "storage_info": {
            "params": {
            },
            "storage_type": "ic"
        },
        "to_format": "pdf"
    }
}
)json"},
    {"DcLeavesOutTheSetPreviewFormat", 1, "wps", "pdf", "png", "ic", {}, {}, {},
     R"json({
    "commit_type": "dc",
    "input": {
        "eg_type": "wps",
        "files_info": [
            {
                "fileid": "F1"
            }
        ]
    },
    "output": {
        "storage_info": {
            "params": {
            },
            "storage_type": "ic"
        },
        "to_format": "pdf"
    }
}
)json"},
    {"NegativeDcModeIsDc", -1, "wps", "pdf", "", "ic", {}, {}, {},
     R"json({
    "commit_type": "dc",
    "input": {
        "eg_type": "wps",
        "files_info": [
            {
                "fileid": "F1"
            }
        ]
    },
    "output": {
        "storage_info": {
            "params": {
            },
            "storage_type": "ic"
        },
        "to_format": "pdf"
    }
}
)json"},
    {"DcParamsAndStorageParams", 1, "wps", "docx", "", "ic",
     QJsonObject{{"bucket", "results"}, {"expire", 3600}},
     QJsonObject{{"pages", "1-3"}, {"dpi", 300}}, {},
     R"json({
    "commit_type": "dc",
    "input": {
        "dc_params": {
            "dpi": 300,
            "pages": "1-3"
        },
        "eg_type": "wps",
        "files_info": [
            {
                "fileid": "F1"
            }
        ]
    },
    "output": {
        "storage_info": {
            "params": {
                "bucket": "results",
                "expire": 3600
            },
            "storage_type": "ic"
        },
        "to_format": "docx"
    }
}
)json"},
    {"PasswordsOfTheDocument", 0, "wps", "pdf", "png", "ic", {}, {}, {{"open-pw", "edit-pw"}},
     R"json({
    "commit_type": "preview",
    "input": {
        "eg_type": "wps",
        "files_info": [
            {
                "edit_password": "edit-pw",
                "fileid": "F1",
                "open_password": "open-pw"
            }
        ]
    },
    "output": {
        "preview_format": "png",
        "storage_info": {
            "params": {
            },
            "storage_type": "ic"
        },
        "to_format": "pdf"
    }
}
)json"},
    {"EmptyPasswordsAreSent", 0, "wps", "pdf", "png", "ic", {}, {}, {{"", ""}},
     R"json({
    "commit_type": "preview",
    "input": {
        "eg_type": "wps",
        "files_info": [
            {
                "edit_password": "",
                "fileid": "F1",
                "open_password": ""
            }
        ]
    },
    "output": {
        "preview_format": "png",
        "storage_info": {
            "params": {
            },
            "storage_type": "ic"
        },
        "to_format": "pdf"
    }
}
)json"},
    {"EmptyTextsAreSent", 0, "", "", "", "", {}, {}, {},
     R"json({
    "commit_type": "preview",
    "input": {
        "eg_type": "",
        "files_info": [
            {
                "fileid": "F1"
            }
        ]
    },
    "output": {
        "preview_format": "",
        "storage_info": {
            "params": {
            },
            "storage_type": ""
        },
        "to_format": ""
    }
}
)json"},
};

INSTANTIATE_TEST_SUITE_P(Engine, CommitBody, ::testing::ValuesIn(bodyCases), zntest::RowName());

using Commit = zntest::EngineTest;

// The record's place in the task's list chooses its passwords, not the order of commits.
TEST_F(Commit, EachDocumentSendsThePasswordsOfItsOwnEntry)
{
    ScriptedService service(server);
    addDocument(QStringLiteral("uploaded.docx"), "to be uploaded");
    addDocument(QStringLiteral("known.docx"), "already held");
    // This makes the second document skip its upload and be committed first, so commit order and
    // list order differ: commit 0 carries F1 with entry 1, commit 1 carries F2 with entry 0.
    service.preload("already held");
    task.passwords = {{"open0", "edit0"}, {"open1", "edit1"}};

    start();
    ASSERT_TRUE(waitForEnd());

    EXPECT_EQ(errors.count(), 0);
    const QList<RecordedRequest> commits = requestsTo("POST", QStringLiteral("/api/v5/commit"));
    // Both elements are read by index below, so a different count has to stop the test here.
    ASSERT_EQ(commits.size(), 2);
    const QJsonObject knownFirst = filesInfoElement(commits.at(0));
    EXPECT_EQ(knownFirst.value("fileid").toString().toStdString(), "F1");
    EXPECT_EQ(knownFirst.value("open_password").toString().toStdString(), "open1");
    EXPECT_EQ(knownFirst.value("edit_password").toString().toStdString(), "edit1");
    const QJsonObject uploadedSecond = filesInfoElement(commits.at(1));
    EXPECT_EQ(uploadedSecond.value("fileid").toString().toStdString(), "F2");
    EXPECT_EQ(uploadedSecond.value("open_password").toString().toStdString(), "open0");
    EXPECT_EQ(uploadedSecond.value("edit_password").toString().toStdString(), "edit0");
}

// A cloud source has no entry in the task's lists, whatever their lengths.
TEST_F(Commit, CloudSourceSendsNoPasswords)
{
    ScriptedService service(server);
    task.cloudUpload = true;
    // One file and one password pair, so the lengths agree and the task is not refused for its
    // password count. The test creates neither path.
    task.files = {{dir.filePath("unused.in"), dir.filePath("unused.out")}};
    task.passwords = {{"open", "edit"}};
    task.storageType = QStringLiteral("kept");

    start();
    ASSERT_TRUE(waitForEnd());

    EXPECT_EQ(errors.count(), 0);
    EXPECT_TRUE(finished());
    const QList<RecordedRequest> commits = requestsTo("POST", QStringLiteral("/api/v5/commit"));
    ASSERT_EQ(commits.size(), 1);
    // Comparing the whole object also catches password keys sent with empty values.
    EXPECT_EQ(filesInfoElement(commits.first()), QJsonObject({{"fileid", "F1"}}));
}

struct PasswordCountCase
{
    const char* name;
    bool cloudUpload;
    // Local documents to add. The cloud row has none, so its single pair is one too many.
    int documents;
    Passwords passwords;
};

ZNTEST_PRINT_ROW_AS_ITS_NAME(PasswordCountCase)

using PasswordCount = zntest::TableTest<zntest::EngineTest, PasswordCountCase>;

// An empty password list is no mismatch, as the tests that set none show; a list with entries has
// to match the number of files.
TEST_P(PasswordCount, OtherLengthThanTheFilesFailsBeforeAnyCommit)
{
    const PasswordCountCase& row = GetParam();
    ScriptedService service(server);
    task.cloudUpload = row.cloudUpload;
    // The number in the content keeps the documents different, and with that their MD5, by which
    // the service recognises content.
    for (int i = 0; i < row.documents; ++i)
        addDocument(QStringLiteral("document%1.txt").arg(i), QByteArray("content ") + QByteArray::number(i));
    task.passwords = row.passwords;

    start();
    ASSERT_TRUE(waitForEnd());
    // Leaves time for a commit or query sent in spite of the error to reach the server; without it
    // the checks for absent requests could pass too early.
    zntest::settle(100);

    EXPECT_EQ(describe(firstError()), describe({PasswordCountError, QString(), QString()}));
    EXPECT_EQ(errors.count(), 1);
    // The uploads or the cloud start have already gone out, so the mismatch is reported when the
    // commits are due and not at the start of the task.
    EXPECT_GT(server.requestCount(), 0);
    EXPECT_TRUE(requestsTo("POST", QStringLiteral("/api/v5/commit")).isEmpty());
    EXPECT_TRUE(requestsTo("GET", QStringLiteral("/api/v5/query")).isEmpty());
    EXPECT_TRUE(probe.jobList().isEmpty());
}

const PasswordCountCase passwordCountCases[] = {
    {"OneEntryForTwoFiles", false, 2, {{"o", "e"}}},
    {"ThreeEntriesForTwoFiles", false, 2, {{"o", "e"}, {"o", "e"}, {"o", "e"}}},
    {"EntryForCloudTaskWithoutFiles", true, 0, {{"o", "e"}}},
};

INSTANTIATE_TEST_SUITE_P(Engine, PasswordCount, ::testing::ValuesIn(passwordCountCases),
                         zntest::RowName());

TEST_F(Commit, SecondCommitGoesOutOnlyAfterTheFirstReply)
{
    // Atomic because the server's handler changes these counters while the test has its own thread
    // of control and reads them at the end.
    std::atomic<int> inFlight{0};
    std::atomic<int> mostInFlight{0};
    std::atomic<int> answered{0};
    server.on("POST", QStringLiteral("/api/v5/commit/convert"), [&](const RecordedRequest&) {
        // Records the highest overlap. With one commit at a time this stays at 1; a second one
        // arriving during the sleep would raise it to 2.
        mostInFlight = std::max(mostInFlight.load(), ++inFlight);
        // Long enough for a second commit sent at once to arrive meanwhile.
        QThread::msleep(150);
        // Counted down before the reply is returned, so a commit sent in response to that reply is
        // not taken for an overlapping one.
        --inFlight;
        // The ids follow the order of arrival: the first commit answered gets JOB-A, the next
        // JOB-B.
        const QString jobId = answered++ == 0 ? QStringLiteral("JOB-A") : QStringLiteral("JOB-B");
        return ScriptedResponse::json({{"jobid", jobId}});
    });
    // These job ids are the test's own, so the test answers their queries too, with a progress of
    // 100 that completes each job at its first query.
    server.on("GET", QStringLiteral("/api/v5/query/.*"), [](const RecordedRequest&) {
        return ScriptedResponse::json({{"progress", 100}});
    });
    ScriptedService service(server);
    addDocument(QStringLiteral("a.txt"), "first document");
    addDocument(QStringLiteral("b.txt"), "second document");
    task.storageType = QStringLiteral("kept");

    start();
    ASSERT_TRUE(waitForEnd());

    EXPECT_EQ(errors.count(), 0);
    EXPECT_EQ(requestsTo("POST", QStringLiteral("/api/v5/commit")).size(), 2);
    EXPECT_EQ(mostInFlight.load(), 1);
    const QList<RecordedRequest> queries = requestsTo("GET", QStringLiteral("/api/v5/query"));
    ASSERT_FALSE(queries.isEmpty());
    // The first query goes to the job committed first.
    EXPECT_EQ(queries.first().path.toStdString(), "/api/v5/query/JOB-A");
    ASSERT_EQ(probe.records().size(), 2u);
    // Each record keeps the id from its own commit's reply. Mixed-up replies would swap the two.
    EXPECT_EQ(probe.records().at(0).jobId.toStdString(), "JOB-A");
    EXPECT_EQ(probe.records().at(1).jobId.toStdString(), "JOB-B");
}

struct ReplyCase
{
    const char* name;
    ScriptedResponse reply;
    // Chooses which fields count: jobId if true, otherwise error, code and message.
    bool accepted;
    QString jobId;   // when accepted
    int error;       // when refused
    // The HTTP status as text, also when the status was a success and only the body was unusable.
    QString code;
    QString message;
};

ZNTEST_PRINT_ROW_AS_ITS_NAME(ReplyCase)

using CommitReply = zntest::TableTest<zntest::EngineTest, ReplyCase>;

// An accepted reply shows in the path of the single query that follows. A refused one must leave
// no query and no job behind, and its error must carry the status and a message.
TEST_P(CommitReply, NamesTheJobOrEndsTheTask)
{
    const ReplyCase& row = GetParam();
    server.on("POST", QStringLiteral("/api/v5/commit/convert"),
              [&row](const RecordedRequest&) { return row.reply; });
    server.on("GET", QStringLiteral("/api/v5/query/.*"), [](const RecordedRequest&) {
        return ScriptedResponse::json({{"progress", 100}});
    });
    ScriptedService service(server);
    addDocument(QStringLiteral("a.txt"), "a document");
    task.storageType = QStringLiteral("kept");

    start();
    ASSERT_TRUE(waitForEnd());
    // Gives a stray query or a repeated commit time to arrive before the requests are counted.
    zntest::settle(100);

    const QList<RecordedRequest> queries = requestsTo("GET", QStringLiteral("/api/v5/query"));
    if (row.accepted) {
        EXPECT_EQ(errors.count(), 0);
        EXPECT_TRUE(finished());
        ASSERT_EQ(queries.size(), 1);
        // The id from the reply is used unchanged as the last part of the path.
        EXPECT_EQ(queries.first().path.toStdString(), "/api/v5/query/" + row.jobId.toStdString());
        EXPECT_EQ(probe.records().at(0).jobId, row.jobId);
    } else {
        EXPECT_EQ(describe(firstError()), describe({row.error, row.code, row.message}));
        EXPECT_TRUE(queries.isEmpty());
        EXPECT_TRUE(probe.jobList().isEmpty());
    }
    // Holds for both outcomes: a refused commit ends the task and is not sent again.
    EXPECT_EQ(requestsTo("POST", QStringLiteral("/api/v5/commit")).size(), 1);
}

// The message expected when the status is accepted but the body yields no usable id. For other
// statuses the message is the reply's body.
const char* const noJobId = R"(the reply has no "jobid")";

// 200, 201 and 206 count as success, 204 does not: its message is its empty body and not the one
// about the job id, so the status is judged first. An id that is missing, empty, a number, or
// inside something other than a JSON object is refused. The 404 row shows that a JSON error body
// is passed on whole, without picking out its "msg".
const ReplyCase replyCases[] = {
    {"Status200", reply(200, R"({"jobid":"JOB-7"})"), true, "JOB-7", 0, "", ""},
    {"Status201", reply(201, R"({"jobid":"JOB-7"})"), true, "JOB-7", 0, "", ""},
    {"Status206", reply(206, R"({"jobid":"JOB-7"})"), true, "JOB-7", 0, "", ""},
    // Without a job id there is nothing to query: queries under an empty id never end.
    {"WithoutJobId", reply(200, "{}"), false, "", CommitError, "200", noJobId},
    {"JobIdNotText", reply(200, R"({"jobid":7})"), false, "", CommitError, "200", noJobId},
    {"JobIdEmpty", reply(201, R"({"jobid":""})"), false, "", CommitError, "201", noJobId},
    {"BodyNotJson", reply(200, "jobid=JOB-7"), false, "", CommitError, "200", noJobId},
    {"BodyJsonArray", reply(200, R"(["JOB-7"])"), false, "", CommitError, "200", noJobId},
    {"Status204", reply(204, ""), false, "", CommitError, "204", ""},
    {"Status500", reply(500, "commit refused"), false, "", CommitError, "500", "commit refused"},
    {"Status404WithJson", reply(404, R"({"msg":"no such file"})"), false, "", CommitError, "404",
     R"({"msg":"no such file"})"},
};

// GoogleTest needs the generated names to be unique within the suite and made of letters, digits
// and underscores, which limits what a new row can be called.
INSTANTIATE_TEST_SUITE_P(Engine, CommitReply, ::testing::ValuesIn(replyCases), zntest::RowName());

} // namespace
