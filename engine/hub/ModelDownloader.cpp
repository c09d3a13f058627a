/*
 * Downloads one model file from the hub. downloadModel starts a DownloadJob on a new thread. The
 * job checks the request, then sends a HEAD request for the digest and size. It then either
 * resumes a partial file whose JSON sidecar matches the URL, validator and size, or truncates that
 * file, and streams a GET into it while hashing. When the body ends, size and SHA-256 are checked
 * and the file is renamed into the model folder. Every outcome goes through finish(), which runs
 * once, calls the completion, fills the promise and ends the thread.
 */
#include "engine/hub/ModelDownloader.h"

#include "engine/hub/ModelFiles.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPromise>
#include <QRegularExpression>
#include <QThread>

#include <memory>

namespace quorvel::engine {

namespace {

// The bound of a transfer whose size the hub does not declare: above every model file (the
// largest, f32 weights of the large models, is about 3.1 GB).
constexpr qint64 kMaxUndeclaredModelBytes = qint64(4) << 30;

} // namespace

QString defaultHubEndpoint() {
    return QStringLiteral("https://huggingface.co");
}

Expected<QUrl> validateHubEndpoint(const QString& endpoint) {
    const QUrl url(endpoint.trimmed(), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty() || url.hasQuery() || url.hasFragment() ||
        !url.userInfo().isEmpty()) {
        return makeError(EngineErrorKind::invalidEndpoint,
                         QStringLiteral("Invalid model hub address: %1").arg(endpoint));
    }
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("https")) {
        return url;
    }
    const QString host = url.host();
    const bool loopback =
        host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0 || QHostAddress(host).isLoopback();
    if (scheme == QLatin1String("http") && loopback) {
        return url;
    }
    return makeError(
        EngineErrorKind::invalidEndpoint,
        QStringLiteral("The model hub must be reached over HTTPS (plain HTTP only on this machine): %1")
            .arg(endpoint));
}

QUrl hubFileUrl(const QUrl& endpoint, const QString& repository, const QString& fileName) {
    QUrl url = endpoint;
    QString path = url.path();
    while (path.endsWith(QLatin1Char('/'))) {
        path.chop(1);
    }
    url.setPath(path + QLatin1Char('/') + repository + QStringLiteral("/resolve/main/") + fileName);
    return url;
}

namespace {

// Returns the lower-case digest only when the trimmed, unquoted value is exactly 64 hex digits. A
// 40-digit value or a weak "W/" validator gives an empty string.
QString sha256Validator(QByteArray value) {
    value = value.trimmed();
    if (value.startsWith("W/")) {
        return {}; // a weak validator says nothing about the bytes
    }
    value.replace('"', QByteArray());
    static const QRegularExpression hex(QStringLiteral("^[0-9a-fA-F]{64}$"));
    const QString text = QString::fromLatin1(value);
    return hex.match(text).hasMatch() ? text.toLower() : QString();
}

QString humanBytes(qint64 bytes) {
    // The C locale keeps the byte counts in messages the same whatever the system locale is.
    return QLocale::c().formattedDataSize(bytes);
}

// One download, living on its own thread from begin() to finished().
class DownloadJob : public QObject {
    Q_OBJECT
public:
    DownloadJob(DownloadRequest request, DownloadProgressCallback progress,
                std::function<void(const Expected<QString>&)> completion,
                std::shared_ptr<QPromise<Expected<QString>>> promise)
        : m_request(std::move(request))
        , m_progress(std::move(progress))
        , m_completion(std::move(completion))
        , m_promise(std::move(promise)) {}

    void begin();

signals:
    void finished();

private:
    void sendHead();
    void headDone();
    void startTransfer();
    void sendGet();
    void onMetaData();
    void onReadyRead();
    void transferDone();
    void completeFile();
    void finish(Expected<QString> result);
    void fail(EngineErrorKind kind, const QString& message) { finish(makeError(kind, message)); }
    void reportProgress(bool force);
    bool writeChunk(const QByteArray& data);
    void saveMeta();
    bool metaMatches() const;
    void restartFile();
    void restartTransfer();

    DownloadRequest m_request;
    DownloadProgressCallback m_progress;
    std::function<void(const Expected<QString>&)> m_completion;
    std::shared_ptr<QPromise<Expected<QString>>> m_promise;
    // Watches the promise's future, so a cancel by the caller arrives here as the canceled signal
    // on the download thread.
    QFutureWatcher<Expected<QString>>* m_watcher = nullptr;
    QNetworkAccessManager* m_network = nullptr;
    QNetworkReply* m_reply = nullptr;

    QString m_identifier;
    QString m_fileName;
    QUrl m_url;
    QString m_digest;    // expected SHA-256 (hex), empty when the hub gives none
    QString m_validator; // digest or ETag that ties a partial file to this content
    // Size announced by the HEAD request, 0 when it is unknown.
    qint64 m_expectedSize = 0;

    QString m_partialPath;
    QString m_metaPath;
    QFile m_file;
    QCryptographicHash m_hash{QCryptographicHash::Sha256};
    qint64 m_offset = 0;  // bytes in the partial file before this transfer
    qint64 m_written = 0; // bytes in the partial file now
    // Size expected for the current GET. It starts as m_expectedSize and can be replaced by a
    // Content-Range total or Content-Length; 0 means unknown.
    qint64 m_total = 0;
    // Set once the final, non-redirect status of the current GET has been handled.
    bool m_checkedStatus = false;
    // Allows a single start-over per job, so a server that keeps refusing the range cannot loop.
    bool m_restarted = false;
    // Set by finish(); every handler checks it, so signals arriving late do nothing.
    bool m_done = false;
    // Starts at -1 so the first report always passes the throttle.
    double m_lastFraction = -1.0;
};

void DownloadJob::begin() {
    // The watcher is connected before the isCanceled check: the check catches a cancel made
    // earlier, and the signal catches any that comes later.
    m_watcher = new QFutureWatcher<Expected<QString>>(this);
    connect(m_watcher, &QFutureWatcherBase::canceled, this,
            [this] { fail(EngineErrorKind::cancelled, QStringLiteral("The model download was cancelled")); });
    m_watcher->setFuture(m_promise->future());
    if (m_promise->isCanceled()) {
        return fail(EngineErrorKind::cancelled, QStringLiteral("The model download was cancelled"));
    }

    m_identifier = m_request.modelIdentifier;
    if (!isSafeModelIdentifier(m_identifier)) {
        return fail(EngineErrorKind::invalidModelIdentifier,
                    QStringLiteral("Invalid model identifier: \"%1\"").arg(m_identifier));
    }
    const auto hub = hubFileFor(m_identifier);
    if (!hub) {
        return fail(EngineErrorKind::unknownModel, QStringLiteral("Unknown model: %1").arg(m_identifier));
    }
    m_fileName = hub->fileName;
    // A repository named by the model table overrides the one in the request.
    const QString repository = hub->repository.value_or(m_request.repository);
    if (!isSafeRepository(repository)) {
        return fail(EngineErrorKind::invalidArgument,
                    QStringLiteral("Invalid model repository: \"%1\"").arg(repository));
    }
    const auto endpoint =
        validateHubEndpoint(m_request.endpoint.isEmpty() ? defaultHubEndpoint() : m_request.endpoint);
    if (!endpoint) {
        return finish(endpoint.error());
    }
    m_url = hubFileUrl(*endpoint, repository, m_fileName);

    const QDir base(m_request.downloadBase);
    const QString partialDir = base.filePath(QStringLiteral(".quorvel-partial"));
    // An empty base is refused before mkpath; otherwise the folder would be made relative to the
    // working directory.
    if (m_request.downloadBase.isEmpty() || !QDir().mkpath(partialDir)) {
        return fail(EngineErrorKind::fileSystemError,
                    QStringLiteral("Cannot create the download folder %1").arg(m_request.downloadBase));
    }
    // The identifier is part of the name, so two models sharing a file name do not share a partial
    // file.
    m_partialPath =
        QDir(partialDir).filePath(m_identifier + QLatin1Char('-') + m_fileName + QStringLiteral(".part"));
    m_metaPath = m_partialPath + QStringLiteral(".json");

    m_network = new QNetworkAccessManager(this);
    // Replies are released explicitly with deleteLater in headDone, transferDone, restartTransfer
    // and finish.
    m_network->setAutoDeleteReplies(false);
    sendHead();
}

void DownloadJob::sendHead() {
    QNetworkRequest head(m_url);
    // The redirect is not followed, so the headers are read from the hub's own answer.
    head.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // Asking for an uncompressed body makes sizes and digests refer to the file's raw bytes.
    head.setRawHeader("Accept-Encoding", "identity");
    head.setTransferTimeout(m_request.transferTimeoutMs);
    m_reply = m_network->head(head);
    connect(m_reply, &QNetworkReply::finished, this, &DownloadJob::headDone);
}

void DownloadJob::headDone() {
    // Clearing m_reply first stops finish() from aborting a reply that is already done.
    // deleteLater keeps the reply usable until this function returns.
    QNetworkReply* reply = std::exchange(m_reply, nullptr);
    reply->deleteLater();
    if (m_done) {
        return;
    }
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status == 404) {
        return fail(
            EngineErrorKind::modelNotFoundOnHub,
            QStringLiteral("The model file was not found on the hub (HTTP 404): %1").arg(m_url.toString()));
    }
    // Status 0 means no HTTP answer arrived at all.
    if (status == 0) {
        return fail(EngineErrorKind::networkError,
                    QStringLiteral("Could not reach the model hub: %1").arg(reply->errorString()));
    }
    // Some servers refuse HEAD; the transfer then goes ahead without a digest.
    if (status >= 400 && status != 405 && status != 501) {
        return fail(
            EngineErrorKind::httpError,
            QStringLiteral("The model hub answered HTTP %1 for %2").arg(status).arg(m_url.toString()));
    }
    // Statuses below 400 include the redirect itself. After 405 or 501 the digest stays empty and
    // the size stays 0.
    if (status < 400) {
        m_digest = sha256Validator(reply->rawHeader("X-Linked-Etag"));
        if (m_digest.isEmpty()) {
            m_digest = sha256Validator(reply->rawHeader("ETag"));
        }
        bool ok = false;
        m_expectedSize = reply->rawHeader("X-Linked-Size").trimmed().toLongLong(&ok);
        // Content-Length is used only on a 2xx answer; on a redirect it measures the redirect's
        // own body.
        if (!ok && status >= 200 && status < 300) {
            m_expectedSize = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&ok);
        }
        if (!ok || m_expectedSize < 0) {
            m_expectedSize = 0;
        }
        // Without a digest, the validator is the raw concatenation of both ETag headers. When that
        // is empty, metaMatches fails and no resume happens.
        m_validator = !m_digest.isEmpty()
                          ? m_digest
                          : QString::fromLatin1(reply->rawHeader("X-Linked-Etag") + reply->rawHeader("ETag"));
    }
    startTransfer();
}

bool DownloadJob::metaMatches() const {
    QFile meta(m_metaPath);
    if (!meta.open(QIODevice::ReadOnly)) {
        return false;
    }
    const QJsonObject object = QJsonDocument::fromJson(meta.readAll()).object();
    // The size is stored as a JSON double, so it is cast back before comparing with
    // m_expectedSize.
    return !m_validator.isEmpty() && object.value(QStringLiteral("url")).toString() == m_url.toString() &&
           object.value(QStringLiteral("validator")).toString() == m_validator &&
           static_cast<qint64>(object.value(QStringLiteral("size")).toDouble()) == m_expectedSize;
}

// Written before each GET, so an interrupted transfer leaves a record that the next attempt can
// resume from.
void DownloadJob::saveMeta() {
    QFile meta(m_metaPath);
    if (meta.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        const QJsonObject object{{QStringLiteral("url"), m_url.toString()},
                                 {QStringLiteral("validator"), m_validator},
                                 {QStringLiteral("size"), static_cast<double>(m_expectedSize)}};
        meta.write(QJsonDocument(object).toJson(QJsonDocument::Compact));
    }
}

// Callers must check m_done afterwards, since a failed open ends the job through fail().
void DownloadJob::restartFile() {
    m_file.close();
    // Truncate rather than delete, so whatever stands at the path (even a link) is what is written.
    m_file.setFileName(m_partialPath);
    if (!m_file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered)) {
        fail(EngineErrorKind::fileSystemError,
             QStringLiteral("Cannot write the model file %1: %2").arg(m_partialPath, m_file.errorString()));
        return;
    }
    // The hash and both counters restart so they describe the now-empty file.
    m_hash.reset();
    m_offset = 0;
    m_written = 0;
}

void DownloadJob::startTransfer() {
    const qint64 existing = QFileInfo(m_partialPath).size();
    // For example, with 1000 bytes expected and a matching 400-byte file, the job hashes those 400
    // bytes, appends, and asks for "bytes=400-". A 1200-byte file is truncated instead.
    const bool resumable =
        existing > 0 && metaMatches() && (m_expectedSize == 0 || existing <= m_expectedSize);
    if (resumable) {
        m_file.setFileName(m_partialPath);
        if (!m_file.open(QIODevice::ReadOnly)) {
            return fail(EngineErrorKind::fileSystemError,
                        QStringLiteral("Cannot read the partial model file %1").arg(m_partialPath));
        }
        m_hash.reset();
        // Hashing the bytes already on disk lets the final digest cover the whole file.
        m_hash.addData(&m_file);
        m_file.close();
        if (!m_file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered)) {
            return fail(EngineErrorKind::fileSystemError, QStringLiteral("Cannot write the model file %1: %2")
                                                              .arg(m_partialPath, m_file.errorString()));
        }
        m_offset = existing;
        m_written = existing;
    } else {
        restartFile();
        if (m_done) {
            return;
        }
    }
    saveMeta();
    m_total = m_expectedSize;
    // A partial file that already has the full size goes straight to verification without any GET.
    if (m_expectedSize > 0 && m_written == m_expectedSize) {
        return completeFile();
    }
    sendGet();
}

void DownloadJob::sendGet() {
    QNetworkRequest get(m_url);
    // The GET follows redirects, for example to file storage, but never from HTTPS to plain HTTP.
    get.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    get.setRawHeader("Accept-Encoding", "identity");
    get.setTransferTimeout(m_request.transferTimeoutMs);
    if (m_offset > 0) {
        get.setRawHeader("Range", "bytes=" + QByteArray::number(m_offset) + '-');
    }
    // Reset on every GET so the new reply's status is checked, including after a restart.
    m_checkedStatus = false;
    m_reply = m_network->get(get);
    connect(m_reply, &QNetworkReply::metaDataChanged, this, &DownloadJob::onMetaData);
    connect(m_reply, &QNetworkReply::readyRead, this, &DownloadJob::onReadyRead);
    connect(m_reply, &QNetworkReply::finished, this, &DownloadJob::transferDone);
    // The forced report shows a resumed position immediately.
    reportProgress(true);
}

// Can run several times per reply: once for each redirect hop's headers, and when called from
// onReadyRead or transferDone. Only the first final status is acted on.
void DownloadJob::onMetaData() {
    if (!m_reply || m_checkedStatus) {
        return;
    }
    const int status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status == 0 || (status >= 300 && status < 400)) {
        return; // redirect in progress
    }
    m_checkedStatus = true;
    if (status == 404) {
        return fail(
            EngineErrorKind::modelNotFoundOnHub,
            QStringLiteral("The model file was not found on the hub (HTTP 404): %1").arg(m_url.toString()));
    }
    // A 416 for a resumed range means the partial file is not a prefix the server can continue, so
    // the transfer starts over once from byte 0.
    if (status == 416 && m_offset > 0 && !m_restarted) {
        return restartTransfer();
    }
    if (status >= 400) {
        return fail(
            EngineErrorKind::httpError,
            QStringLiteral("The model hub answered HTTP %1 for %2").arg(status).arg(m_url.toString()));
    }
    const qint64 length = m_reply->header(QNetworkRequest::ContentLengthHeader).toLongLong();
    if (status == 206) {
        static const QRegularExpression range(QStringLiteral("^bytes (\\d+)-(\\d+)/(\\d+|\\*)$"));
        const auto match = range.match(QString::fromLatin1(m_reply->rawHeader("Content-Range")).trimmed());
        // With offset 400, "bytes 400-999/1000" is accepted and sets the total to 1000. "bytes
        // 0-999/1000" triggers a start-over, or a failure if one already happened.
        if (!match.hasMatch() || match.captured(1).toLongLong() != m_offset) {
            if (m_restarted) {
                return fail(EngineErrorKind::httpError,
                            QStringLiteral("The model hub sent a part of the file that was not asked for"));
            }
            return restartTransfer();
        }
        if (match.captured(3) != QLatin1String("*")) {
            m_total = match.captured(3).toLongLong();
        }
    } else {
        // A 200 answer to a range request carries the whole file, so the partial file is truncated
        // before any body byte is written.
        if (m_offset > 0) {
            // The server ignored the range and sends the whole file.
            restartFile();
            if (m_done) {
                return;
            }
        }
        if (length > 0) {
            m_total = length;
        }
    }
    // A size that disagrees with the HEAD answer fails before any body is stored.
    if (m_expectedSize > 0 && m_total > 0 && m_total != m_expectedSize) {
        return fail(EngineErrorKind::httpError, QStringLiteral("The model hub announced %1 but sends %2")
                                                    .arg(humanBytes(m_expectedSize), humanBytes(m_total)));
    }
}

bool DownloadJob::writeChunk(const QByteArray& data) {
    if (data.isEmpty()) {
        return true;
    }
    // Never more than the hub declared (or, when it declared nothing, than any model file is):
    // an endless body stops here instead of filling the disk.
    const qint64 bound = m_total > 0 ? m_total : kMaxUndeclaredModelBytes;
    // For example, with a total of 1000, 900 bytes written and a 200-byte chunk, 1100 exceeds the
    // bound, and both the partial file and its sidecar are removed.
    if (m_written + data.size() > bound) {
        m_file.close();
        QFile::remove(m_partialPath);
        QFile::remove(m_metaPath);
        fail(EngineErrorKind::digestMismatch,
             QStringLiteral("The model hub sent more than the %1 %2; the download was stopped and discarded")
                 .arg(humanBytes(bound), m_total > 0 ? QStringLiteral("it announced")
                                                     : QStringLiteral("a model file can have")));
        return false;
    }
    const qint64 n = m_file.write(data);
    if (n != data.size()) {
        // A resource error from the write is reported as a full disk.
        if (m_file.error() == QFileDevice::ResourceError) {
            fail(EngineErrorKind::diskFull, QStringLiteral("Not enough disk space to save the model (%1): %2")
                                                .arg(m_file.errorString(), m_partialPath));
        } else {
            fail(EngineErrorKind::fileSystemError, QStringLiteral("Cannot write the model file %1: %2")
                                                       .arg(m_partialPath, m_file.errorString()));
        }
        return false;
    }
    // Only fully written chunks reach the hash and the count, keeping both in step with the file.
    m_hash.addData(data);
    m_written += n;
    return true;
}

void DownloadJob::onReadyRead() {
    if (!m_reply || m_done) {
        return;
    }
    // If readyRead arrives before the status has been handled, it is checked here. Until it
    // passes, the body stays buffered in the reply.
    if (!m_checkedStatus) {
        onMetaData();
        if (m_done || !m_checkedStatus) {
            return;
        }
    }
    // Cancellation is also checked once per chunk, stopping the transfer between writes.
    if (m_promise->isCanceled()) {
        return fail(EngineErrorKind::cancelled, QStringLiteral("The model download was cancelled"));
    }
    if (!writeChunk(m_reply->readAll())) {
        return;
    }
    reportProgress(false);
}

void DownloadJob::transferDone() {
    QNetworkReply* reply = std::exchange(m_reply, nullptr);
    reply->deleteLater();
    if (m_done) {
        return;
    }
    if (!m_checkedStatus) {
        onMetaData();
        // A non-null m_reply here means restartTransfer already sent a new GET.
        if (m_done || m_reply) {
            return; // failed, or started over with a new request
        }
    }
    // The last bytes are written before the error is checked, so everything received is kept for a
    // resume.
    if (!writeChunk(reply->readAll())) {
        return;
    }
    if (reply->error() != QNetworkReply::NoError) {
        // The partial file and sidecar stay in place, so the next call resumes from m_written.
        m_file.close();
        const QString got = m_total > 0
                                ? QStringLiteral("%1 of %2").arg(humanBytes(m_written), humanBytes(m_total))
                                : humanBytes(m_written);
        return fail(
            EngineErrorKind::networkError,
            QStringLiteral("The connection to the model hub was lost after %1 (%2); the download resumes "
                           "from there next time")
                .arg(got, reply->errorString()));
    }
    completeFile();
}

void DownloadJob::completeFile() {
    // Reached from transferDone, or directly from startTransfer when the partial file is already
    // full size. A short file is kept for a resume; an overlong file or a digest mismatch is
    // deleted.
    m_file.close();
    if (m_total > 0 && m_written < m_total) {
        return fail(
            EngineErrorKind::truncatedDownload,
            QStringLiteral("The model download was cut short: %1 of %2; it resumes from there next time")
                .arg(humanBytes(m_written), humanBytes(m_total)));
    }
    if (m_total > 0 && m_written > m_total) {
        QFile::remove(m_partialPath);
        QFile::remove(m_metaPath);
        return fail(
            EngineErrorKind::digestMismatch,
            QStringLiteral("The model hub sent more data than announced; the download was discarded"));
    }
    // Lower-case hex, matching the lower-cased digest from sha256Validator.
    const QString actual = QString::fromLatin1(m_hash.result().toHex());
    if (!m_digest.isEmpty() && actual != m_digest) {
        QFile::remove(m_partialPath);
        QFile::remove(m_metaPath);
        return fail(
            EngineErrorKind::digestMismatch,
            QStringLiteral("The downloaded model file is damaged (SHA-256 %1, expected %2); it was removed")
                .arg(actual, m_digest));
    }
    if (m_promise->isCanceled()) {
        // The verified file stays in the partial folder; the next attempt finds it complete.
        return fail(EngineErrorKind::cancelled, QStringLiteral("The model download was cancelled"));
    }
    const QDir base(m_request.downloadBase);
    const QString folder = base.absoluteFilePath(m_identifier);
    if (!QDir().mkpath(folder)) {
        return fail(EngineErrorKind::fileSystemError,
                    QStringLiteral("Cannot create the model folder %1").arg(folder));
    }
    const QString target = QDir(folder).filePath(m_fileName);
    // QFile::rename does not overwrite an existing file, so the old target is removed first.
    if (QFileInfo::exists(target) && !QFile::remove(target)) {
        return fail(EngineErrorKind::fileSystemError,
                    QStringLiteral("Cannot replace the model file %1").arg(target));
    }
    if (!QFile::rename(m_partialPath, target)) {
        return fail(EngineErrorKind::fileSystemError,
                    QStringLiteral("Cannot move the downloaded model into %1").arg(folder));
    }
    QFile::remove(m_metaPath);
    // rmdir succeeds only on an empty folder, so other models' partial files keep it in place.
    QDir().rmdir(base.filePath(QStringLiteral(".quorvel-partial")));
    reportProgress(true);
    finish(folder);
}

void DownloadJob::reportProgress(bool force) {
    if (!m_progress) {
        return;
    }
    DownloadProgress p;
    p.completedBytes = m_written;
    p.totalBytes = m_total;
    p.fractionCompleted =
        m_total > 0 ? std::min(1.0, static_cast<double>(m_written) / static_cast<double>(m_total)) : 0.0;
    // Unforced reports come at least 0.1% apart; a step from 0.5 to 0.5004 is skipped. With an
    // unknown total the fraction stays 0, so only forced reports get through after the first.
    if (!force && p.fractionCompleted - m_lastFraction < 0.001) {
        return;
    }
    m_lastFraction = p.fractionCompleted;
    m_progress(p);
}

void DownloadJob::restartTransfer() {
    // The partial file is not a prefix the server recognises: start over from the first byte.
    m_restarted = true;
    // The old reply is disconnected before the abort, so its finished signal never reaches
    // transferDone.
    if (QNetworkReply* reply = std::exchange(m_reply, nullptr)) {
        reply->disconnect(this);
        reply->abort();
        reply->deleteLater();
    }
    restartFile();
    if (!m_done) {
        sendGet();
    }
}

void DownloadJob::finish(Expected<QString> result) {
    // Runs its body at most once, so a second failure from a later handler is ignored.
    if (m_done) {
        return;
    }
    m_done = true;
    if (QNetworkReply* reply = std::exchange(m_reply, nullptr)) {
        reply->disconnect(this);
        reply->abort();
        reply->deleteLater();
    }
    m_file.close();
    if (m_completion) {
        // The completion runs before the promise finishes, as downloadModel promises its callers.
        m_completion(result);
    }
    // A cancelled promise gets no result, only finish().
    if (!m_promise->isCanceled()) {
        m_promise->addResult(std::move(result));
    }
    m_promise->finish();
    // Ends the thread's event loop; the thread's finished signal then deletes both the job and the
    // thread.
    emit finished();
}

} // namespace

QFuture<Expected<QString>> downloadModel(const DownloadRequest& request, DownloadProgressCallback progress,
                                         std::function<void(const Expected<QString>&)> completion) {
    // The promise is shared between the job and this function, and started before returning, so
    // the future reads as running at once.
    auto promise = std::make_shared<QPromise<Expected<QString>>>();
    QFuture<Expected<QString>> future = promise->future();
    promise->start();

    auto* thread = new QThread;
    thread->setObjectName(QStringLiteral("quorvel-download"));
    // The job is built on the calling thread and moved; begin() then runs on the new thread
    // through the started signal.
    auto* job = new DownloadJob(request, std::move(progress), std::move(completion), promise);
    job->moveToThread(thread);
    QObject::connect(thread, &QThread::started, job, &DownloadJob::begin);
    QObject::connect(job, &DownloadJob::finished, thread, &QThread::quit);
    QObject::connect(thread, &QThread::finished, job, &QObject::deleteLater);
    QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    thread->start();
    return future;
}

} // namespace quorvel::engine

#include "ModelDownloader.moc"
