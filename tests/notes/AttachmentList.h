#pragma once

#include "notes/RichTextAttachments.h"

#include <QList>
#include <QTextBlock>
#include <QTextDocument>

namespace quorvel::testing {

// Every object character of a document in reading order, each as the bytes of the file it
// shows (empty for a placeholder that shows no file). Two documents keep the same attachments
// exactly when these lists are equal; it has no Qt Test or gtest in it, so the fuzz target uses it.
inline QList<QByteArray> attachmentList(const QTextDocument& document) {
    QList<QByteArray> out;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next())
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            const qsizetype count = fragment.text().count(QChar::ObjectReplacementCharacter);
            const QTextCharFormat format = fragment.charFormat();
            for (qsizetype i = 0; i < count; ++i)
                out.append(format.isImageFormat() ? attachments::data(document, format.toImageFormat())
                                                  : QByteArray());
        }
    return out;
}

} // namespace quorvel::testing
