#include "service/ZnOverallProgress.h"

#include <algorithm>

namespace {

// The counts are taken at single precision and the figure is rounded to single precision
// before it is truncated; the arithmetic in between is exact enough that 1 of 3 bytes
// gives 10, not 9.
float bandFigure(qint64 done, qint64 total, int bandStart, int bandWidth)
{
    const double share = double(float(done)) * 100.0 / double(float(total));
    return float(share * bandWidth / 100.0 + bandStart);
}

// Clamping before the truncation keeps absurd counts (or an infinite share) from
// overflowing the integer.
int truncatedInto(float figure, int low, int high)
{
    return int(std::clamp(figure, float(low), float(high)));
}

} // namespace

void ZnOverallProgress::reset()
{
    lastSent = 0;
}

std::optional<int> ZnOverallProgress::upload(qint64 uploadedBytes, qint64 totalBytes)
{
    // Nothing to upload means the upload is complete.
    if (totalBytes <= 0)
        return forward(UPLOAD_BAND_END);
    const float figure = bandFigure(uploadedBytes, totalBytes, 0, UPLOAD_BAND_END);
    return forward(truncatedInto(figure, 0, UPLOAD_BAND_END));
}

std::optional<int> ZnOverallProgress::job(int jobProgress)
{
    const int width = JOB_BAND_END - UPLOAD_BAND_END;
    const double figure = jobProgress * double(width) / 100.0 + UPLOAD_BAND_END;
    return forward(int(std::clamp(figure, double(UPLOAD_BAND_END), double(JOB_BAND_END))));
}

std::optional<int> ZnOverallProgress::download(qint64 downloadedBytes, qint64 totalBytes)
{
    // A complete download is reported by the finishing step alone.
    if (downloadedBytes >= totalBytes)
        return std::nullopt;
    const float figure = bandFigure(downloadedBytes, totalBytes, JOB_BAND_END,
                                    FINISHED - JOB_BAND_END);
    return forward(truncatedInto(figure, JOB_BAND_END, DOWNLOAD_BAND_LAST));
}

std::optional<int> ZnOverallProgress::finished()
{
    return forward(FINISHED);
}

std::optional<int> ZnOverallProgress::forward(int figure)
{
    if (figure < lastSent)
        return std::nullopt;
    lastSent = figure;
    return figure;
}
