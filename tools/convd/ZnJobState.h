#pragma once

#include "ZnConversionOutcome.h"

#include <QString>

// Where a conversion job stands, as a job query reports it.
struct ZnJobState
{
    int progress = 0;  // 0 to 100; 100 once finished, whatever the outcome
    bool finished = false;
    ZnConversionOutcome outcome;
    QString resultFileId;  // set when the job succeeded
    QString resultPath;
    qint64 resultSize = 0;
};
