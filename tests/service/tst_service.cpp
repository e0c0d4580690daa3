/*
 * Checks what constructing a ZnTransferServiceImpl sets up: signal connections made without a Qt
 * warning, and meta-types registered under the expected name, size and flags. Neither test starts
 * a task, so both pass a null observer. The first gathers warnings in a shared list through a
 * process-wide message handler; the second runs once per table row.
 */
#include "service/ZnTransferServiceImpl.h"
#include "support/TableRows.h"

#include <zntransfer/ZnTransferStep.h>
#include <zntransfer/ZnTransferTaskError.h>

#include <gtest/gtest.h>

#include <QByteArray>
#include <QList>
#include <QMetaType>

namespace {

QList<QByteArray> connectWarnings;

void recordConnectWarnings(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    if (type == QtWarningMsg && message.contains(QLatin1String("QObject::connect")))
        connectWarnings.append(message.toUtf8());
}

TEST(ServiceWiring, AllEightConnectionsAreMade)
{
    const QtMessageHandler previous = qInstallMessageHandler(recordConnectWarnings);
    {
        ZnTransferServiceImpl service(nullptr);
        EXPECT_TRUE(service.isWired());
    }
    // Put back only after the inner scope has closed, so warnings raised while the service is
    // destroyed are collected too.
    qInstallMessageHandler(previous);
    EXPECT_TRUE(connectWarnings.isEmpty()) << connectWarnings.join('\n').toStdString();
}

struct MetaTypeRow
{
    const char* name;
    int size;
    QMetaType::TypeFlags flags;
};

ZNTEST_PRINT_ROW_AS_ITS_NAME(MetaTypeRow)

using ServiceMetaTypes = ::testing::TestWithParam<MetaTypeRow>;

TEST_P(ServiceMetaTypes, AreRegisteredForQueuedDelivery)
{
    ZnTransferServiceImpl service(nullptr);

    const int id = QMetaType::type(GetParam().name);
    ASSERT_NE(id, QMetaType::UnknownType);
    EXPECT_EQ(QMetaType::sizeOf(id), GetParam().size);
    // Masked with the row's flags, so further flags on the type do not fail the test.
    EXPECT_EQ(QMetaType::typeFlags(id) & GetParam().flags, GetParam().flags);
}

const MetaTypeRow metaTypeRows[] = {
    {"ZnTransferTaskError", 4, QMetaType::IsEnumeration | QMetaType::MovableType},
    {"ZnTransferStep", 4, QMetaType::IsEnumeration | QMetaType::MovableType},
    {"ZnTransferTask", int(sizeof(ZnTransferTask)),
     QMetaType::NeedsConstruction | QMetaType::NeedsDestruction},
};

INSTANTIATE_TEST_SUITE_P(Types, ServiceMetaTypes, ::testing::ValuesIn(metaTypeRows),
                         [](const ::testing::TestParamInfo<MetaTypeRow>& info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, so a pointer's '*' is spelled out.
                             QByteArray name(info.param.name);
                             return name.replace('*', "Pointer").toStdString();
                         });

} // namespace
