// Readable failure messages for Qt values in GoogleTest assertions. Declared in the global
// namespace, where the Qt types live, so that argument-dependent lookup finds them.
#pragma once

#include <QByteArray>
#include <QString>

#include <ostream>

void PrintTo(const QString& text, std::ostream* out);
void PrintTo(const QByteArray& bytes, std::ostream* out);
