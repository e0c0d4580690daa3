#pragma once

#include <QtGlobal>

#include <optional>

// Folds the engine's three measures into the one figure the host sees: upload 0 to 30,
// job 30 to 60, download 60 to 99, 100 when the task has finished. Each band holds even
// when the engine's counts are off, and the figure never moves backwards within a task.
// Every report returns the figure to send, or nothing when the host must not see it.
class ZnOverallProgress
{
public:
    static constexpr int UPLOAD_BAND_END = 30;
    static constexpr int JOB_BAND_END = 60;
    static constexpr int DOWNLOAD_BAND_LAST = 99;
    static constexpr int FINISHED = 100;

    void reset();

    std::optional<int> upload(qint64 uploadedBytes, qint64 totalBytes);
    std::optional<int> job(int jobProgress);
    std::optional<int> download(qint64 downloadedBytes, qint64 totalBytes);
    std::optional<int> finished();

private:
    std::optional<int> forward(int figure);

    int lastSent = 0;
};
