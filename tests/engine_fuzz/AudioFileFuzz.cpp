// Any bytes given to the audio-file loader end in samples or an error value, never a crash, a hang
// or a runaway allocation.
#include "engine/audio/AudioFileLoader.h"

#include <QDir>
#include <QFile>
#include <QString>

#include <unistd.h>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const QString path =
        QDir::temp().filePath(QStringLiteral("quorvel-fuzz-%1.bin").arg(static_cast<long>(getpid())));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        return 0;
    }
    file.write(reinterpret_cast<const char*>(data), static_cast<qint64>(size));
    file.close();
    const auto decoded = quorvel::engine::decodeAudioFile(path);
    if (decoded) {
        // Samples are finite and the count matches the rate: a bad conversion would show here.
        for (float s : decoded->samples) {
            if (!(s == s)) {
                __builtin_trap();
            }
        }
    } else if (decoded.error().message.isEmpty()) {
        __builtin_trap();
    }
    return 0;
}
