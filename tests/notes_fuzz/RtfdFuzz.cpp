// Any bytes stored as a note body either read as a document or are refused, never a crash, an
// over-read or a runaway allocation; what reads is written and read back to the same text.
#include "notes/RtfdCodec.h"

#include <QGuiApplication>
#include <QTextDocument>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static QGuiApplication app(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    QString error;
    const auto document = quorvel::RtfdCodec::decodeDocument(bytes, &error);
    if (!document) {
        if (error.isEmpty())
            __builtin_trap(); // a refusal always says why
        return 0;
    }
    const quorvel::RtfdCodec codec([] { return quint32(0); });
    const QByteArray written = codec.encodeDocument(*document);
    const auto back = quorvel::RtfdCodec::decodeDocument(written, &error);
    if (!back || back->toPlainText() != document->toPlainText())
        __builtin_trap();
    return 0;
}
