// The device identifier's forms and the secure store's fallback file, with a temporary store and a
// temporary machine-id file.
#include "backend/DeviceIDService.h"
#include "backend/KeychainService.h"
#include "support/Printers.h"

#include <gtest/gtest.h>

#include <QCoroTask>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

using namespace quorvel;

namespace {

// Runs an event loop until the coroutine finishes, so each test can read results synchronously.
template <typename T> T run(QCoro::Task<T> task) {
    return QCoro::waitFor(std::move(task));
}

// A read error fails the current test but still returns nullopt, so the caller's own comparison
// fails as well instead of reading a missing value.
std::optional<QByteArray> readItem(KeychainService& keychain, const QString& account) {
    const KeychainResult<std::optional<QByteArray>> read = run(keychain.read(account));
    EXPECT_TRUE(std::holds_alternative<std::optional<QByteArray>>(read));
    return std::holds_alternative<std::optional<QByteArray>>(read) ? std::get<0>(read) : std::nullopt;
}

// True only when the save yields KeychainDone; any error alternative gives false.
bool saveItem(KeychainService& keychain, const QByteArray& value, const QString& account) {
    return std::holds_alternative<KeychainDone>(run(keychain.save(value, account)));
}

// ASSERT_TRUE inside a void helper only returns from the helper, so a failed open records a
// failure while the test itself goes on.
void writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// An uppercase UUID in 8-4-4-4-12 groups, matched against an identifier after its three-character
// prefix ("hd-" or "ku-") is cut off.
const QRegularExpression
    kUpperUuid(QStringLiteral("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$"));

class SecureStoreTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    // Built from dir.path(), so dir must stay declared before keychain: members are initialised in
    // declaration order. The fileOnly backend keeps every item in the temporary folder.
    KeychainService keychain{dir.path(), KeychainService::Backend::fileOnly};
    const QString account = QString::fromLatin1(DeviceIDService::keychainKey);
};

} // namespace

// Covers reading a missing item, removing one that is not there, overwriting, a second account
// with binary data, reopening from disk, the file's permissions and removal of one item leaving
// the other.
TEST_F(SecureStoreTest, ItemsSurviveInAFileOnlyTheUserReads) {
    EXPECT_EQ(readItem(keychain, account), std::nullopt);
    EXPECT_TRUE(std::holds_alternative<KeychainDone>(run(keychain.remove(account))));
    ASSERT_TRUE(saveItem(keychain, "first", account));
    // The explicit length of 9 keeps the leading NUL byte; the plain char* constructor would stop
    // there and store an empty value.
    const QByteArray binary("\x00\xff\x10 token", 9);
    ASSERT_TRUE(saveItem(keychain, binary, QStringLiteral("other")));
    ASSERT_TRUE(saveItem(keychain, "second", account));

    KeychainService reopened(dir.path(), KeychainService::Backend::fileOnly);
    EXPECT_EQ(readItem(reopened, account), QByteArray("second"));
    EXPECT_EQ(readItem(reopened, QStringLiteral("other")), binary);
    // Only the owner may read or write the file; Qt reports owner and user bits together on Unix.
    EXPECT_EQ(QFileInfo(keychain.fallbackFile()).permissions(),
              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser |
                  QFileDevice::WriteUser);
    // Only the store itself is left in the folder: no temporary file behind.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("secure-items.json")});

    ASSERT_TRUE(std::holds_alternative<KeychainDone>(run(keychain.remove(account))));
    EXPECT_EQ(readItem(keychain, account), std::nullopt);
    EXPECT_EQ(readItem(keychain, QStringLiteral("other")), binary);
}

// Text that is not JSON reads as no item, and the first save moves the old file to a name starting
// "secure-items.json.unreadable-" with its bytes unchanged instead of writing over it.
TEST_F(SecureStoreTest, AnUnreadableFileIsKeptAsideNotOverwritten) {
    writeFile(keychain.fallbackFile(), "{ not json");
    EXPECT_EQ(readItem(keychain, account), std::nullopt);
    ASSERT_TRUE(saveItem(keychain, "fresh", account));
    EXPECT_EQ(readItem(keychain, account), QByteArray("fresh"));
    const QStringList aside = QDir(dir.path()).entryList({QStringLiteral("secure-items.json.unreadable-*")});
    ASSERT_EQ(aside.size(), 1);
    QFile kept(dir.filePath(aside.first()));
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), QByteArray("{ not json"));
}

// Creating the store under a path that is a regular file fails, and the error comes back as an
// unhandledError carrying a status above 1000.
TEST_F(SecureStoreTest, AStoreThatCannotBeWrittenReportsItsStatus) {
    // The data "directory" is a file: nothing can be created under it.
    const QString blocked = dir.filePath(QStringLiteral("blocked"));
    writeFile(blocked, "x");
    KeychainService broken(blocked, KeychainService::Backend::fileOnly);
    const KeychainResult<KeychainDone> saved = run(broken.save("v", account));
    ASSERT_TRUE(std::holds_alternative<KeychainError>(saved));
    EXPECT_EQ(std::get<KeychainError>(saved).kind, KeychainError::Kind::unhandledError);
    EXPECT_GT(std::get<KeychainError>(saved).status, 1000);
}

// The "hd-" form is derived from the machine id, is the same on a second call, never contains the
// raw id in either case and is not written to the store.
TEST_F(SecureStoreTest, HardwareFormFromTheMachineId) {
    const QString machineId = dir.filePath(QStringLiteral("machine-id"));
    writeFile(machineId, "4f1c2e9a7b3d4c5e8f90a1b2c3d4e5f6\n");
    DeviceIDService service(keychain, machineId);
    const QString id = run(service.deviceID());
    ASSERT_TRUE(id.startsWith(QStringLiteral("hd-"))) << qPrintable(id);
    EXPECT_TRUE(kUpperUuid.match(id.mid(3)).hasMatch()) << qPrintable(id);
    EXPECT_FALSE(id.contains(QStringLiteral("4F1C2E9A"), Qt::CaseInsensitive))
        << "the raw machine id stays private";
    EXPECT_EQ(run(service.deviceID()), id);
    EXPECT_EQ(readItem(keychain, account), std::nullopt) << "the hardware form is never stored";

    // Another machine, another identifier; a stored random one does not win over the hardware one.
    ASSERT_TRUE(saveItem(keychain, "ku-STORED", account));
    // Rewriting the file under the same service gives a new "hd-" identifier, so the machine id is
    // read again on each call rather than kept from the first one.
    writeFile(machineId, "0000000000000000000000000000000a\n");
    const QString other = run(service.deviceID());
    EXPECT_TRUE(other.startsWith(QStringLiteral("hd-")));
    EXPECT_NE(other, id);
}

// With an empty or missing machine id the identifier comes from the store: a stored value is used
// with "ku-" added when absent, and an empty, non-UTF-8 or missing value is replaced by a fresh
// "ku-" UUID that is then saved.
TEST_F(SecureStoreTest, RandomFormFromTheStore) {
    const QString emptyMachineId = dir.filePath(QStringLiteral("machine-id"));
    writeFile(emptyMachineId, "\n");
    const struct {
        const char* name;
        std::optional<QByteArray> stored;
        std::optional<QString> expected;       // none: a fresh "ku-" identifier
        std::optional<QByteArray> storedAfter; // none: the fresh identifier
    } cases[] = {
        {"prefixed value", QByteArray("ku-ABC"), QStringLiteral("ku-ABC"), QByteArray("ku-ABC")},
        {"bare value", QByteArray("ABC"), QStringLiteral("ku-ABC"), QByteArray("ABC")},
        {"empty value", QByteArray(""), std::nullopt, std::nullopt},
        {"not UTF-8", QByteArray("\xff\xfe\xfd"), std::nullopt, std::nullopt},
        {"nothing stored", std::nullopt, std::nullopt, std::nullopt},
    };
    // Each case runs once with a machine-id file holding only a newline and once with no file at
    // all; both must fall back to the store in the same way.
    for (const QString& machineId : {emptyMachineId, dir.filePath(QStringLiteral("missing-machine-id"))}) {
        for (const auto& c : cases) {
            // Clearing the account first keeps one case's saved identifier from leaking into the
            // next.
            ASSERT_TRUE(std::holds_alternative<KeychainDone>(run(keychain.remove(account))));
            if (c.stored)
                ASSERT_TRUE(saveItem(keychain, *c.stored, account));
            DeviceIDService service(keychain, machineId);
            const QString id = run(service.deviceID());
            if (c.expected) {
                EXPECT_EQ(id, *c.expected) << c.name;
            } else {
                ASSERT_TRUE(id.startsWith(QStringLiteral("ku-"))) << c.name;
                EXPECT_TRUE(kUpperUuid.match(id.mid(3)).hasMatch()) << c.name << " " << qPrintable(id);
            }
            // A bare stored value stays as it was, e.g. "ABC" is read back while the service
            // returns "ku-ABC"; where no storedAfter is given, the fresh identifier itself must
            // now be stored.
            EXPECT_EQ(readItem(keychain, account), c.storedAfter.value_or(id.toUtf8())) << c.name;
            EXPECT_EQ(run(service.deviceID()), id) << c.name << ": stable across calls";
        }
    }
}

// When nothing can be saved the service still returns a "ku-" identifier, but it differs on every
// call.
TEST_F(SecureStoreTest, AStoreThatCannotBeWrittenStillGivesAnIdentifier) {
    const QString blocked = dir.filePath(QStringLiteral("blocked"));
    writeFile(blocked, "x");
    KeychainService broken(blocked, KeychainService::Backend::fileOnly);
    DeviceIDService service(broken, dir.filePath(QStringLiteral("missing-machine-id")));
    const QString first = run(service.deviceID());
    EXPECT_TRUE(first.startsWith(QStringLiteral("ku-")));
    EXPECT_NE(run(service.deviceID()), first) << "nothing could be kept, so the next call makes a new one";
}
