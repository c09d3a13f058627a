/*
 * Helpers shared by the export tests. They make in-memory PNG bytes for embedded images and run
 * command-line checkers whose output a test inspects. A guard fails a test when a checker is not
 * installed, and a builder turns cursor edits on a fresh document into RichText.
 */
#pragma once

#include "notes/RichText.h"

#include <QBuffer>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QTextCursor>
#include <QTextDocument>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

// What the export tests share: fixtures and the command-line tools that check the files.
namespace quorvel::exporttest {

// Fills a width by height RGB32 image with one colour and encodes it as PNG into a byte array,
// with no file involved.
inline QByteArray pngBytes(int width, int height, const QColor& colour = QColor(30, 140, 90)) {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// Standard output of a tool that must succeed.
inline QString run(const QString& program, const QStringList& arguments, int timeoutMs = 60000) {
    // On timeout the failure is recorded and an empty string is returned. A non-zero exit code is
    // recorded with the tool's standard error, yet standard output is still returned.
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(timeoutMs)) {
        ADD_FAILURE() << program.toStdString() << " did not finish";
        return {};
    }
    EXPECT_EQ(process.exitCode(), 0) << program.toStdString() << ": "
                                     << process.readAllStandardError().toStdString();
    return QString::fromUtf8(process.readAllStandardOutput());
}

// FAIL() returns from the enclosing function, so the macro suits only void functions and test
// bodies. The do/while(false) wrapper lets it stand as one statement after an if.
#define QUORVEL_REQUIRE_TOOL(name)                                                                           \
    do {                                                                                                     \
        if (QStandardPaths::findExecutable(QStringLiteral(name)).isEmpty())                                  \
            FAIL() << name << " is missing (scripts/setup-deps installs it)";                                \
    } while (false)

// The callback writes through the cursor into a new document, which RichText then takes over by
// move.
inline RichText body(const std::function<void(QTextDocument&, QTextCursor&)>& build) {
    auto document = std::make_unique<QTextDocument>();
    QTextCursor cursor(document.get());
    build(*document, cursor);
    return RichText(std::move(document));
}

} // namespace quorvel::exporttest
