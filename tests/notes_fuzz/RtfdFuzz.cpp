// Any bytes stored as a note body either read as a document or are refused, never a crash, an
// over-read or a runaway allocation; what reads is written and read back to the same text with
// the same attachments, each showing the same file.
#include "../notes/AttachmentList.h"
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
    if (!back)
        __builtin_trap(); // what we wrote must read
    if (back->toPlainText() != document->toPlainText())
        __builtin_trap();
    // Every placeholder read stands for a file that is written and read back with it.
    const QList<QByteArray> attachments = quorvel::testing::attachmentList(*document);
    for (const QByteArray& file : attachments)
        if (file.isEmpty())
            __builtin_trap(); // a placeholder the writer has nothing to write for
    if (quorvel::testing::attachmentList(*back) != attachments)
        __builtin_trap();
    return 0;
}
