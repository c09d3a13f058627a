// The channel between a second start and the running instance, both ends in this process over a
// real socket in a folder of the test's own.
#include "base/InstanceChannel.h"
#include "support/Printers.h"
#include "support/TemporaryDataDir.h"

#include <QFile>
#include <QLocalSocket>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

using namespace quorvel;
using namespace std::chrono_literals;

namespace {

constexpr int kWaitMs = 30000;

class InstanceChannelTest : public ::testing::Test {
protected:
    InstanceChannel::HandOver handOver(const QString& file) {
        return QCoro::waitFor(InstanceChannel::handOver(sockets.path(), data.path(), file, 30s));
    }

    test::TemporaryDataDir sockets;
    test::TemporaryDataDir data;
};

TEST_F(InstanceChannelTest, TheRunningInstanceReceivesTheFileOrJustTheCallToTheFront) {
    InstanceChannel running(sockets.path(), data.path());
    ASSERT_TRUE(running.listen()) << running.errorString().toStdString();
    QSignalSpy requested(&running, &InstanceChannel::requested);

    const struct {
        const char* name;
        QString file;
    } cases[] = {
        {"a file", data.filePath(QStringLiteral("talk with spaces ü.wav"))},
        {"no file", QString()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        requested.clear();
        EXPECT_EQ(handOver(c.file), InstanceChannel::HandOver::delivered);
        ASSERT_EQ(requested.size(), 1);
        EXPECT_EQ(requested.first().first().toString(), c.file);
    }
}

TEST_F(InstanceChannelTest, TheSocketIsTheOwnersAloneAndNamedAfterTheDataFolder) {
    InstanceChannel running(sockets.path(), data.path());
    ASSERT_TRUE(running.listen()) << running.errorString().toStdString();
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(running.path()).constData(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 077, 0u);

    // Another data folder has an instance of its own, which this one does not answer for.
    test::TemporaryDataDir otherData;
    EXPECT_NE(InstanceChannel::socketPath(sockets.path(), otherData.path()), running.path());
    QSignalSpy requested(&running, &InstanceChannel::requested);
    EXPECT_EQ(QCoro::waitFor(InstanceChannel::handOver(sockets.path(), otherData.path(), QString(), 30s)),
              InstanceChannel::HandOver::noInstance);
    EXPECT_TRUE(requested.isEmpty());
}

// A crashed instance leaves its socket file behind: nobody answers there, and the next instance
// to hold the data folder takes the path over.
TEST_F(InstanceChannelTest, ADeadInstancesSocketAnswersNothingAndIsReplaced) {
    const QByteArray path = QFile::encodeName(InstanceChannel::socketPath(sockets.path(), data.path()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(size_t(path.size()), sizeof(address.sun_path));
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ::close(fd);
    ASSERT_TRUE(QFile::exists(QFile::decodeName(path)));

    EXPECT_EQ(handOver(data.filePath(QStringLiteral("a.wav"))), InstanceChannel::HandOver::noInstance);

    InstanceChannel next(sockets.path(), data.path());
    ASSERT_TRUE(next.listen()) << next.errorString().toStdString();
    QSignalSpy requested(&next, &InstanceChannel::requested);
    EXPECT_EQ(handOver(data.filePath(QStringLiteral("a.wav"))), InstanceChannel::HandOver::delivered);
    EXPECT_EQ(requested.size(), 1);
}

// What is not a request is dropped unanswered and imports nothing; the channel keeps working.
TEST_F(InstanceChannelTest, WhatIsNotARequestIsDroppedAndTheChannelStaysOpen) {
    InstanceChannel running(sockets.path(), data.path(), 2s);
    ASSERT_TRUE(running.listen()) << running.errorString().toStdString();
    QSignalSpy requested(&running, &InstanceChannel::requested);

    const struct {
        const char* name;
        QByteArray bytes;
    } cases[] = {
        {"relative path", R"({"open":"clip.wav"})"
                          "\n"},
        {"not JSON", "open /tmp/clip.wav\n"},
        {"path not a string", R"({"open":5})"
                              "\n"},
        {"a list", R"(["/tmp/clip.wav"])"
                   "\n"},
        {"over the size limit", QByteArray(InstanceChannel::kMaxRequestBytes + 16, 'a')},
        // A peer that never ends its line is cut off after the request time.
        {"no end of line", R"({"open":"/tmp/clip.wav"})"},
        {"silence", QByteArray()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QLocalSocket peer;
        peer.connectToServer(running.path());
        ASSERT_TRUE(peer.waitForConnected(kWaitMs));
        QSignalSpy disconnected(&peer, &QLocalSocket::disconnected);
        peer.write(c.bytes);
        ASSERT_TRUE(disconnected.wait(kWaitMs));
        EXPECT_FALSE(peer.readAll().contains("ok"));
        EXPECT_TRUE(requested.isEmpty());
    }
    EXPECT_EQ(handOver(data.filePath(QStringLiteral("a.wav"))), InstanceChannel::HandOver::delivered);
    EXPECT_EQ(requested.size(), 1);
}

} // namespace
