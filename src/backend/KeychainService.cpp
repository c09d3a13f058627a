/*
 * Stores small secrets through QtKeychain jobs talking to the Secret Service, or in a JSON
 * fallback file. The fileOnly backend skips the service altogether. Otherwise each operation first
 * runs a job through runJob, which waits at most thirty seconds. A service that is absent or
 * silent sends the call on to the FileStore, while any other service error is returned as a
 * KeychainError. File work runs on QtConcurrent worker threads under the FileStore's mutex. Each
 * coroutine holds its own shared_ptr to the store, which keeps the store alive until the worker
 * finishes.
 */
#include "backend/KeychainService.h"

#include "base/DebugLog.h"

#include <QCoroFuture>
#include <QCoroTimer>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QTemporaryFile>
#include <QTimer>
#include <QtConcurrent>

#include <qt6keychain/keychain.h>

#include <cstdio>

namespace quorvel {

namespace {

const QString kServiceName = QStringLiteral("quorvel");
constexpr int kFileStatusBase = 1000;
constexpr std::chrono::seconds kServiceAnswerLimit{30};

// A Secret Service that is not there (no session bus, no daemon) rather than one that refused.
bool serviceUnavailable(QKeychain::Error error) {
    // OtherError is grouped with the missing-backend cases, so such an error also sends the call
    // to the file.
    return error == QKeychain::NoBackendAvailable || error == QKeychain::NotImplemented ||
           error == QKeychain::OtherError;
}

KeychainError fileError(QFileDevice::FileError error, const QString& text) {
    return KeychainError{KeychainError::Kind::unhandledError, kFileStatusBase + int(error), text};
}

} // namespace

// The fallback: one JSON object of account → base64 value. All access goes through one mutex, on
// worker threads.
struct KeychainService::FileStore {
    QString path;
    QMutex mutex;

    // The items, or an error when the file exists but cannot be read; a file that is not a JSON
    // object is moved aside (never overwritten) and counts as empty.
    KeychainResult<QJsonObject> load() {
        QFile file(path);
        // No file yet is an empty store, not an error.
        if (!file.exists())
            return QJsonObject();
        if (!file.open(QIODevice::ReadOnly))
            return fileError(file.error(), file.errorString());
        const QByteArray bytes = file.readAll();
        file.close();
        const QJsonDocument document = QJsonDocument::fromJson(bytes);
        if (document.isObject())
            return document.object();
        // The timestamp suffix gives each moved-aside copy its own name. An empty file is not a
        // JSON object either and is moved aside the same way.
        const QString aside =
            path + QStringLiteral(".unreadable-") + QString::number(QDateTime::currentMSecsSinceEpoch());
        QFile::rename(path, aside);
        debugLog(QStringLiteral("[KeychainService] Unreadable secure item file moved to ") + aside);
        return QJsonObject();
    }

    KeychainResult<KeychainDone> store(const QJsonObject& items) {
        // The data directory may not exist yet on the first save.
        QDir().mkpath(QFileInfo(path).absolutePath());
        // A temporary file is created readable by the user only; renaming it over the old file
        // replaces the items in one step.
        QTemporaryFile temporary(path + QStringLiteral(".XXXXXX"));
        // Until the rename succeeds, every early return deletes the temporary file. Afterwards it
        // lives on under the real name, so removal is turned off.
        temporary.setAutoRemove(true);
        if (!temporary.open())
            return fileError(temporary.error(), temporary.errorString());
        const QByteArray bytes = QJsonDocument(items).toJson(QJsonDocument::Compact);
        // A short write or failed flush stops before the rename, so the old file stays as it was.
        if (temporary.write(bytes) != bytes.size() || !temporary.flush())
            return fileError(temporary.error(), temporary.errorString());
        temporary.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        // std::rename replaces an existing target in one step on POSIX, so a reader sees either
        // the old items or the new ones.
        if (std::rename(QFile::encodeName(temporary.fileName()).constData(),
                        QFile::encodeName(path).constData()) != 0)
            return fileError(QFileDevice::RenameError, QStringLiteral("Cannot replace %1").arg(path));
        temporary.setAutoRemove(false);
        return KeychainDone{};
    }

    KeychainResult<std::optional<QByteArray>> read(const QString& account) {
        // The lock spans load and store, so two saves on different workers cannot each read the
        // old items and drop the other's change.
        QMutexLocker lock(&mutex);
        KeychainResult<QJsonObject> items = load();
        if (auto* error = std::get_if<KeychainError>(&items))
            return *error;
        const QJsonValue value = std::get<QJsonObject>(items).value(account);
        // A missing account, or a value that is not a string, reads as no item rather than an
        // error.
        if (!value.isString())
            return std::optional<QByteArray>();
        return std::optional<QByteArray>(QByteArray::fromBase64(value.toString().toLatin1()));
    }

    KeychainResult<KeychainDone> save(const QByteArray& value, const QString& account) {
        QMutexLocker lock(&mutex);
        KeychainResult<QJsonObject> items = load();
        if (auto* error = std::get_if<KeychainError>(&items))
            return *error;
        QJsonObject updated = std::get<QJsonObject>(items);
        // Values are kept base64-encoded so arbitrary bytes fit in a JSON string.
        updated.insert(account, QString::fromLatin1(value.toBase64()));
        return store(updated);
    }

    KeychainResult<KeychainDone> remove(const QString& account) {
        QMutexLocker lock(&mutex);
        if (!QFile::exists(path))
            return KeychainDone{};
        KeychainResult<QJsonObject> items = load();
        if (auto* error = std::get_if<KeychainError>(&items))
            return *error;
        QJsonObject updated = std::get<QJsonObject>(items);
        // Neither a missing file nor a missing account causes a rewrite.
        if (!updated.contains(account))
            return KeychainDone{};
        updated.remove(account);
        return store(updated);
    }
};

namespace {

struct JobOutcome {
    QKeychain::Error error = QKeychain::NoError;
    QString text;
    QByteArray data;
};

// Runs one Secret Service job to its end. A service that does not answer within the limit counts as
// absent.
template <typename Job> QCoro::Task<JobOutcome> runJob(std::unique_ptr<Job, void (*)(QObject*)> job) {
    // The job must outlive its finished signal so its error and data can be read afterwards; the
    // unique_ptr's deleteLater disposes of it when this frame ends.
    job->setAutoDelete(false);
    // QtKeychain's own plaintext fallback is off; the FileStore is the only fallback.
    job->setInsecureFallback(false);
    bool done = false;
    QTimer wake;
    wake.setSingleShot(true);
    wake.start(kServiceAnswerLimit);
    // The wake timer is the connection's context. A job that finishes after the wait has given up
    // therefore finds no live lambda pointing into this frame.
    QObject::connect(job.get(), &QKeychain::Job::finished, &wake, [&done, &wake] {
        done = true;
        wake.start(0);
    });
    job->start();
    // finished may already have fired during start(); then there is nothing to wait for.
    if (!done)
        co_await wake;
    if (!done)
        co_return JobOutcome{
            QKeychain::NoBackendAvailable, QStringLiteral("The Secret Service did not answer"), {}};
    JobOutcome outcome{job->error(), job->errorString(), {}};
    if constexpr (std::is_same_v<Job, QKeychain::ReadPasswordJob>)
        outcome.data = job->binaryData();
    co_return outcome;
}

template <typename Job> std::unique_ptr<Job, void (*)(QObject*)> makeJob(const QString& account) {
    std::unique_ptr<Job, void (*)(QObject*)> job(new Job(kServiceName), [](QObject* o) { o->deleteLater(); });
    job->setKey(account);
    return job;
}

KeychainError serviceError(const JobOutcome& outcome) {
    return KeychainError{KeychainError::Kind::unhandledError, int(outcome.error), outcome.text};
}

} // namespace

KeychainService::KeychainService(QString dataDirectory, Backend backend)
    : m_backend(backend)
    , m_file(std::make_shared<FileStore>()) {
    m_file->path = QDir(dataDirectory).filePath(QStringLiteral("secure-items.json"));
}

KeychainService::~KeychainService() = default;

QString KeychainService::fallbackFile() const {
    return m_file->path;
}

QCoro::Task<KeychainResult<std::optional<QByteArray>>> KeychainService::read(QString account) {
    // Copied so the worker lambda keeps the store alive even if this service is destroyed while
    // the coroutine is suspended.
    const std::shared_ptr<FileStore> file = m_file;
    if (m_backend == Backend::secretServiceOrFile) {
        QCoro::Task<JobOutcome> running = runJob(makeJob<QKeychain::ReadPasswordJob>(account));
        const JobOutcome outcome = co_await running;
        if (outcome.error == QKeychain::NoError)
            co_return std::optional<QByteArray>(outcome.data);
        // Only errors outside EntryNotFound and the unavailable group are final; the rest continue
        // to the file lookup below.
        if (outcome.error != QKeychain::EntryNotFound && !serviceUnavailable(outcome.error))
            co_return serviceError(outcome);
    }
    QFuture<KeychainResult<std::optional<QByteArray>>> reading =
        QtConcurrent::run([file, account] { return file->read(account); });
    co_return co_await reading;
}

QCoro::Task<KeychainResult<KeychainDone>> KeychainService::save(QByteArray value, QString account) {
    const std::shared_ptr<FileStore> file = m_file;
    if (m_backend == Backend::secretServiceOrFile) {
        auto job = makeJob<QKeychain::WritePasswordJob>(account);
        job->setBinaryData(value);
        QCoro::Task<JobOutcome> running = runJob(std::move(job));
        const JobOutcome outcome = co_await running;
        if (outcome.error == QKeychain::NoError) {
            // An older copy in the file would otherwise outlive the new value.
            QFuture<KeychainResult<KeychainDone>> removing =
                QtConcurrent::run([file, account] { return file->remove(account); });
            co_await removing;
            co_return KeychainDone{};
        }
        // On save, EntryNotFound is not a fall-through case; only an unavailable service sends the
        // value to the file.
        if (!serviceUnavailable(outcome.error))
            co_return serviceError(outcome);
    }
    QFuture<KeychainResult<KeychainDone>> saving =
        QtConcurrent::run([file, value, account] { return file->save(value, account); });
    co_return co_await saving;
}

QCoro::Task<KeychainResult<KeychainDone>> KeychainService::remove(QString account) {
    const std::shared_ptr<FileStore> file = m_file;
    if (m_backend == Backend::secretServiceOrFile) {
        QCoro::Task<JobOutcome> running = runJob(makeJob<QKeychain::DeletePasswordJob>(account));
        const JobOutcome outcome = co_await running;
        if (outcome.error != QKeychain::NoError && outcome.error != QKeychain::EntryNotFound &&
            !serviceUnavailable(outcome.error))
            co_return serviceError(outcome);
    }
    // This runs after the service step too, so an item left in the file by an earlier fallback is
    // not read back later.
    QFuture<KeychainResult<KeychainDone>> removing =
        QtConcurrent::run([file, account] { return file->remove(account); });
    co_return co_await removing;
}

} // namespace quorvel
