/*
 * Writes in bounded pieces, stopping at the first one not taken whole; 600 KiB goes as 256, 256
 * and 88.
 */
#include "netclient/ZnFileWrites.h"

#include <QFileDevice>

bool ZnFileWrites::writeAll(QFileDevice& file, const char* data, qint64 length)
{
    for (qint64 done = 0; done < length;) {
        const qint64 piece = qMin(pieceBytes, length - done);
        if (file.write(data + done, piece) != piece)
            return false;
        done += piece;
    }
    return true;
}
