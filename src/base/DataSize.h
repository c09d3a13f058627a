#pragma once

#include <QLocale>
#include <QString>

namespace quorvel {

// A file size in the locale's units; sizes under a kilobyte in our own words, which the locale's
// formatting leaves in English ("bytes").
QString dataSizeText(qint64 bytes, const QLocale& locale);

} // namespace quorvel
