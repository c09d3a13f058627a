/*
 * Checks that a DebugLogCapture collects every line passed to debugLog while it is the newest
 * capture, and that ending a nested capture sends later lines back to the outer one.
 */
#include "base/DebugLog.h"

#include <gtest/gtest.h>

namespace {

TEST(DebugLog, SinkSeesComposedLinesAndNestedSinksRestore) {
    quorvel::DebugLogCapture outer;
    quorvel::debugLog(QStringLiteral("first"));
    {
        quorvel::DebugLogCapture inner;
        quorvel::debugLog(QStringLiteral("[Tag] second"));
        EXPECT_EQ(inner.lines(), QStringList{QStringLiteral("[Tag] second")});
        EXPECT_TRUE(inner.contains(QStringLiteral("[Tag]")));
    }
    quorvel::debugLog(QStringLiteral("third"));
    EXPECT_EQ(outer.lines(), (QStringList{QStringLiteral("first"), QStringLiteral("third")}));
    EXPECT_TRUE(quorvel::debugLogEnabled());
}

} // namespace
