/*
 * Keeps a private copy of a transfer record and swaps its input paths for staged copies. The
 * constructor fills empty address fields, and stageAllInputs then works through the files in
 * order. m_stagedCount says how many leading entries already name copies. Both removal methods
 * stay within that count, so a path still naming a host file is not deleted.
 */
#include "service/ZnStagedTask.h"

#include "protocol/ZnUploadRequests.h"
#include "service/ZnExclusiveFileCopy.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

// Implicit sharing: the host's lists are detached from, never written to.
ZnStagedTask::ZnStagedTask(const ZnTransferTask& source) : m_record(source)
{
    applyDefaults();
}

ZnStagedTask::~ZnStagedTask()
{
    removeStagedFiles();
}

void ZnStagedTask::applyDefaults()
{
    if (m_record.scheme.isEmpty())
        m_record.scheme = QStringLiteral("https");
    if (m_record.port.isEmpty())
        m_record.port = QStringLiteral("443");
    if (m_record.host.isEmpty())
        m_record.host = QStringLiteral(ZNTRANSFER_DEFAULT_HOST);
}

QString ZnStagedTask::problemWithInputs() const
{
    for (const QPair<QString, QString>& file : m_record.files) {
        const QFileInfo input(file.first);
        // A missing file reports size 0, so it passes this check; only an input above the limit is
        // named here.
        if (input.size() > ZnUploadRequests::LARGEST_DOCUMENT_SIZE)
            return QStringLiteral("\"%1\" holds %2 bytes: a document must be smaller than 2 GiB")
                .arg(input.fileName())
                .arg(input.size());
    }
    return QString();
}

bool ZnStagedTask::stageAllInputs()
{
    for (int index = 0; index < m_record.files.size(); ++index) {
        QString md5;
        const QString staged = stageInputFile(index, m_record.files.at(index).first, &md5);
        if (staged.isEmpty()) {
            removeStagedFiles();
            return false;
        }
        // The path is replaced before the count grows, because cleanup deletes whatever a counted
        // entry names.
        m_record.files[index].first = staged;
        m_stagedDigests.append(md5);
        ++m_stagedCount;
    }
    return true;
}

QString ZnStagedTask::stageInputFile(int index, const QString& inputPath, QString* md5)
{
    if (!m_stagingDirectory)
        m_stagingDirectory = std::make_unique<ZnStagingDirectory>();
    if (!m_stagingDirectory->isValid())
        return QString();
    const QString suffix = QFileInfo(inputPath).suffix();
    const quint32 seconds = quint32(QDateTime::currentSecsSinceEpoch());
    // The index keeps names apart within one second: input 2 with suffix pdf, staged at second
    // 1700000000, becomes 1700000000_2.pdf.
    const QString target = QStringLiteral("%1/%2_%3.%4")
                               .arg(m_stagingDirectory->path())
                               .arg(seconds)
                               .arg(index)
                               .arg(suffix);
    const ZnExclusiveFileCopy::Outcome copy = ZnExclusiveFileCopy::copy(inputPath, target);
    if (md5)
        *md5 = copy.md5;
    return copy.copied ? target : QString();
}

void ZnStagedTask::removeStagedCopy(const QString& stagedPath)
{
    for (int index = 0; index < m_stagedCount; ++index) {
        if (m_record.files.at(index).first == stagedPath)
            QFile::remove(stagedPath);
    }
}

void ZnStagedTask::removeStagedFiles()
{
    for (int index = 0; index < m_stagedCount; ++index)
        QFile::remove(m_record.files.at(index).first);
    // With the count at zero, a second call, such as the destructor's after a failed staging,
    // deletes nothing.
    m_stagedCount = 0;
    m_stagedDigests.clear();
    m_stagingDirectory.reset();
}
