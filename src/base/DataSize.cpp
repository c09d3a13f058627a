/*
 * Formats a byte count: counts from 0 to 1023 become a translated "%1 bytes" with locale digits;
 * all others go to QLocale::formattedDataSize.
 */
#include "base/DataSize.h"

#include "base/TextHelpers.h"

namespace quorvel {

QString dataSizeText(qint64 bytes, const QLocale& locale) {
    if (bytes >= 0 && bytes < 1024)
        return localizedText(QStringLiteral("%1 bytes")).arg(locale.toString(bytes));
    return locale.formattedDataSize(bytes);
}

} // namespace quorvel
