#include "notes/RichText.h"

#include <QAbstractTextDocumentLayout>
#include <QTextDocument>
#include <QThread>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <atomic>

using namespace quorvel;

// A commit replaces a note's body; freeing a long one must not hold up the window's thread, but a
// document with a layout (timers bound to its thread) is freed where it lives.
TEST(RichText, LongBodiesAreFreedOffTheMainThread) {
    const struct {
        const char* name;
        int characters;
        bool withLayout;
        bool expectOffMainThread;
    } cases[] = {
        {"long", 300'000, false, true},
        {"short", 1'000, false, false},
        {"long with a layout", 300'000, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<QThread*> freedOn = nullptr;
        {
            auto document = std::make_unique<QTextDocument>();
            document->setPlainText(QString(c.characters, u'x'));
            if (c.withLayout)
                document->documentLayout();
            // Without a context object the call is direct, on the thread that frees it.
            QObject::connect(document.get(), &QObject::destroyed,
                             [&freedOn] { freedOn = QThread::currentThread(); });
            const RichText body(std::move(document));
        }
        QThreadPool::globalInstance()->waitForDone();
        ASSERT_NE(freedOn.load(), nullptr);
        EXPECT_EQ(freedOn.load() != QThread::currentThread(), c.expectOffMainThread);
    }
}
