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
    return QLocale::c().formattedDataSize(bytes);
}

// One download, living on its own thread from begin() to finished().
class DownloadJob : public QObject {
    Q_OBJECT
public:
    DownloadJob(DownloadRequest request, DownloadProgressCallback progress,
                std::function<void(const Expected<QString>&)> completion,
                std::shared_ptr<QPromise<Expected<QString>>> promise)
        : request_(std::move(request))
        , progress_(std::move(progress))
        , completion_(std::move(completion))
        , promise_(std::move(promise)) {}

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

    DownloadRequest request_;
    DownloadProgressCallback progress_;
    std::function<void(const Expected<QString>&)> completion_;
    std::shared_ptr<QPromise<Expected<QString>>> promise_;
    QFutureWatcher<Expected<QString>>* watcher_ = nullptr;
    QNetworkAccessManager* network_ = nullptr;
    QNetworkReply* reply_ = nullptr;

    QString identifier_;
    QString fileName_;
    QUrl url_;
    QString digest_;    // expected SHA-256 (hex), empty when the hub gives none
    QString validator_; // digest or ETag that ties a partial file to this content
    qint64 expectedSize_ = 0;

    QString partialPath_;
    QString metaPath_;
    QFile file_;
    QCryptographicHash hash_{QCryptographicHash::Sha256};
    qint64 offset_ = 0;  // bytes in the partial file before this transfer
    qint64 written_ = 0; // bytes in the partial file now
    qint64 total_ = 0;
    bool checkedStatus_ = false;
    bool restarted_ = false;
    bool done_ = false;
    double lastFraction_ = -1.0;
};

void DownloadJob::begin() {
    watcher_ = new QFutureWatcher<Expected<QString>>(this);
    connect(watcher_, &QFutureWatcherBase::canceled, this,
            [this] { fail(EngineErrorKind::cancelled, QStringLiteral("The model download was cancelled")); });
    watcher_->setFuture(promise_->future());
    if (promise_->isCanceled()) {
        return fail(EngineErrorKind::cancelled, QStringLiteral("The model download was cancelled"));
    }

    identifier_ = request_.modelIdentifier;
    if (!isSafeModelIdentifier(identifier_)) {
        return fail(EngineErrorKind::invalidModelIdentifier,
                    QStringLiteral("Invalid model identifier: \"%1\"").arg(identifier_));
    }
    const auto hub = hubFileFor(identifier_);
    if (!hub) {
        return fail(EngineErrorKind::unknownModel, QStringLiteral("Unknown model: %1").arg(identifier_));
    }
    fileName_ = hub->fileName;
    const QString repository = hub->repository.value_or(request_.repository);
    if (!isSafeRepository(repository)) {
        return fail(EngineErrorKind::invalidArgument,
                    QStringLiteral("Invalid model repository: \"%1\"").arg(repository));
    }
    const auto endpoint =
        validateHubEndpoint(request_.endpoint.isEmpty() ? defaultHubEndpoint() : request_.endpoint);
    if (!endpoint) {
        return finish(endpoint.error());
    }
    url_ = hubFileUrl(*endpoint, repository, fileName_);

    const QDir base(request_.downloadBase);
    const QString partialDir = base.filePath(QStringLiteral(".quorvel-partial"));
    if (request_.downloadBase.isEmpty() || !QDir().mkpath(partialDir)) {
        return fail(EngineErrorKind::fileSystemError,
                    QStringLiteral("Cannot create the download folder %1").arg(request_.downloadBase));
    }
    partialPath_ =
        QDir(partialDir).filePath(identifier_ + QLatin1Char('-') + fileName_ + QStringLiteral(".part"));
    metaPath_ = partialPath_ + QStringLiteral(".json");

    network_ = new QNetworkAccessManager(this);
    network_->setAutoDeleteReplies(false);
    sendHead();
}

void DownloadJob::sendHead() {
    QNetworkRequest head(url_);
    head.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    head.setRawHeader("Accept-Encoding", "identity");
    head.setTransferTimeout(request_.transferTimeoutMs);
    reply_ = network_->head(head);
    connect(reply_, &QNetworkReply::finished, this, &DownloadJob::headDone);
}

void DownloadJob::headDone() {
    QNetworkReply* reply = std::exchange(reply_, nullptr);
    reply->deleteLater();
    if (done_) {
        return;
    }
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status == 404) {
        return fail(
            EngineErrorKind::modelNotFoundOnHub,
            QStringLiteral("The model file was not found on the hub (HTTP 404): %1").arg(url_.toString()));
    }
    if (status == 0) {
        return fail(EngineErrorKind::networkError,
                    QStringLiteral("Could not reach the model hub: %1").arg(reply->errorString()));
    }
    // Some servers refuse HEAD; the transfer then goes ahead without a digest.
    if (status >= 400 && status != 405 && status != 501) {
        return fail(EngineErrorKind::httpError,
                    QStringLiteral("The model hub answered HTTP %1 for %2").arg(status).arg(url_.toString()));
    }
    if (status < 400) {
        digest_ = sha256Validator(reply->rawHeader("X-Linked-Etag"));
        if (digest_.isEmpty()) {
            digest_ = sha256Validator(reply->rawHeader("ETag"));
        }
        bool ok = false;
        expectedSize_ = reply->rawHeader("X-Linked-Size").trimmed().toLongLong(&ok);
        if (!ok && status >= 200 && status < 300) {
            expectedSize_ = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&ok);
        }
        if (!ok || expectedSize_ < 0) {
            expectedSize_ = 0;
        }
        validator_ = !digest_.isEmpty()
                         ? digest_
                         : QString::fromLatin1(reply->rawHeader("X-Linked-Etag") + reply->rawHeader("ETag"));
    }
    startTransfer();
}

bool DownloadJob::metaMatches() const {
    QFile meta(metaPath_);
    if (!meta.open(QIODevice::ReadOnly)) {
        return false;
    }
    const QJsonObject object = QJsonDocument::fromJson(meta.readAll()).object();
    return !validator_.isEmpty() && object.value(QStringLiteral("url")).toString() == url_.toString() &&
           object.value(QStringLiteral("validator")).toString() == validator_ &&
           static_cast<qint64>(object.value(QStringLiteral("size")).toDouble()) == expectedSize_;
}

void DownloadJob::saveMeta() {
    QFile meta(metaPath_);
    if (meta.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        const QJsonObject object{{QStringLiteral("url"), url_.toString()},
                                 {QStringLiteral("validator"), validator_},
                                 {QStringLiteral("size"), static_cast<double>(expectedSize_)}};
        meta.write(QJsonDocument(object).toJson(QJsonDocument::Compact));
    }
}

void DownloadJob::restartFile() {
    file_.close();
    // Truncate rather than delete, so whatever stands at the path (even a link) is what is written.
    file_.setFileName(partialPath_);
    if (!file_.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered)) {
        fail(EngineErrorKind::fileSystemError,
             QStringLiteral("Cannot write the model file %1: %2").arg(partialPath_, file_.errorString()));
        return;
    }
    hash_.reset();
    offset_ = 0;
    written_ = 0;
}

void DownloadJob::startTransfer() {
    const qint64 existing = QFileInfo(partialPath_).size();
    const bool resumable = existing > 0 && metaMatches() && (expectedSize_ == 0 || existing <= expectedSize_);
    if (resumable) {
        file_.setFileName(partialPath_);
        if (!file_.open(QIODevice::ReadOnly)) {
            return fail(EngineErrorKind::fileSystemError,
                        QStringLiteral("Cannot read the partial model file %1").arg(partialPath_));
        }
        hash_.reset();
        hash_.addData(&file_);
        file_.close();
        if (!file_.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered)) {
            return fail(
                EngineErrorKind::fileSystemError,
                QStringLiteral("Cannot write the model file %1: %2").arg(partialPath_, file_.errorString()));
        }
        offset_ = existing;
        written_ = existing;
    } else {
        restartFile();
        if (done_) {
            return;
        }
    }
    saveMeta();
    total_ = expectedSize_;
    if (expectedSize_ > 0 && written_ == expectedSize_) {
        return completeFile();
    }
    sendGet();
}

void DownloadJob::sendGet() {
    QNetworkRequest get(url_);
    get.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    get.setRawHeader("Accept-Encoding", "identity");
    get.setTransferTimeout(request_.transferTimeoutMs);
    if (offset_ > 0) {
        get.setRawHeader("Range", "bytes=" + QByteArray::number(offset_) + '-');
    }
    checkedStatus_ = false;
    reply_ = network_->get(get);
    connect(reply_, &QNetworkReply::metaDataChanged, this, &DownloadJob::onMetaData);
    connect(reply_, &QNetworkReply::readyRead, this, &DownloadJob::onReadyRead);
    connect(reply_, &QNetworkReply::finished, this, &DownloadJob::transferDone);
    reportProgress(true);
}

void DownloadJob::onMetaData() {
    if (!reply_ || checkedStatus_) {
        return;
    }
    const int status = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status == 0 || (status >= 300 && status < 400)) {
        return; // redirect in progress
    }
    checkedStatus_ = true;
    if (status == 404) {
        return fail(
            EngineErrorKind::modelNotFoundOnHub,
            QStringLiteral("The model file was not found on the hub (HTTP 404): %1").arg(url_.toString()));
    }
    if (status == 416 && offset_ > 0 && !restarted_) {
        return restartTransfer();
    }
    if (status >= 400) {
        return fail(EngineErrorKind::httpError,
                    QStringLiteral("The model hub answered HTTP %1 for %2").arg(status).arg(url_.toString()));
    }
    const qint64 length = reply_->header(QNetworkRequest::ContentLengthHeader).toLongLong();
    if (status == 206) {
        static const QRegularExpression range(QStringLiteral("^bytes (\\d+)-(\\d+)/(\\d+|\\*)$"));
        const auto match = range.match(QString::fromLatin1(reply_->rawHeader("Content-Range")).trimmed());
        if (!match.hasMatch() || match.captured(1).toLongLong() != offset_) {
            if (restarted_) {
                return fail(EngineErrorKind::httpError,
                            QStringLiteral("The model hub sent a part of the file that was not asked for"));
            }
            return restartTransfer();
        }
        if (match.captured(3) != QLatin1String("*")) {
            total_ = match.captured(3).toLongLong();
        }
    } else {
        if (offset_ > 0) {
            // The server ignored the range and sends the whole file.
            restartFile();
            if (done_) {
                return;
            }
        }
        if (length > 0) {
            total_ = length;
        }
    }
    if (expectedSize_ > 0 && total_ > 0 && total_ != expectedSize_) {
        return fail(EngineErrorKind::httpError, QStringLiteral("The model hub announced %1 but sends %2")
                                                    .arg(humanBytes(expectedSize_), humanBytes(total_)));
    }
}

bool DownloadJob::writeChunk(const QByteArray& data) {
    if (data.isEmpty()) {
        return true;
    }
    const qint64 n = file_.write(data);
    if (n != data.size()) {
        if (file_.error() == QFileDevice::ResourceError) {
            fail(EngineErrorKind::diskFull, QStringLiteral("Not enough disk space to save the model (%1): %2")
                                                .arg(file_.errorString(), partialPath_));
        } else {
            fail(EngineErrorKind::fileSystemError,
                 QStringLiteral("Cannot write the model file %1: %2").arg(partialPath_, file_.errorString()));
        }
        return false;
    }
    hash_.addData(data);
    written_ += n;
    return true;
}

void DownloadJob::onReadyRead() {
    if (!reply_ || done_) {
        return;
    }
    if (!checkedStatus_) {
        onMetaData();
        if (done_ || !checkedStatus_) {
            return;
        }
    }
    if (promise_->isCanceled()) {
        return fail(EngineErrorKind::cancelled, QStringLiteral("The model download was cancelled"));
    }
    if (!writeChunk(reply_->readAll())) {
        return;
    }
    reportProgress(false);
}

void DownloadJob::transferDone() {
    QNetworkReply* reply = std::exchange(reply_, nullptr);
    reply->deleteLater();
    if (done_) {
        return;
    }
    if (!checkedStatus_) {
        onMetaData();
        if (done_ || reply_) {
            return; // failed, or started over with a new request
        }
    }
    if (!writeChunk(reply->readAll())) {
        return;
    }
    if (reply->error() != QNetworkReply::NoError) {
        file_.close();
        const QString got = total_ > 0
                                ? QStringLiteral("%1 of %2").arg(humanBytes(written_), humanBytes(total_))
                                : humanBytes(written_);
        return fail(
            EngineErrorKind::networkError,
            QStringLiteral("The connection to the model hub was lost after %1 (%2); the download resumes "
                           "from there next time")
                .arg(got, reply->errorString()));
    }
    completeFile();
}

void DownloadJob::completeFile() {
    file_.close();
    if (total_ > 0 && written_ < total_) {
        return fail(
            EngineErrorKind::truncatedDownload,
            QStringLiteral("The model download was cut short: %1 of %2; it resumes from there next time")
                .arg(humanBytes(written_), humanBytes(total_)));
    }
    if (total_ > 0 && written_ > total_) {
        QFile::remove(partialPath_);
        QFile::remove(metaPath_);
        return fail(
            EngineErrorKind::digestMismatch,
            QStringLiteral("The model hub sent more data than announced; the download was discarded"));
    }
    const QString actual = QString::fromLatin1(hash_.result().toHex());
    if (!digest_.isEmpty() && actual != digest_) {
        QFile::remove(partialPath_);
        QFile::remove(metaPath_);
        return fail(
            EngineErrorKind::digestMismatch,
            QStringLiteral("The downloaded model file is damaged (SHA-256 %1, expected %2); it was removed")
                .arg(actual, digest_));
    }
    if (promise_->isCanceled()) {
        // The verified file stays in the partial folder; the next attempt finds it complete.
        return fail(EngineErrorKind::cancelled, QStringLiteral("The model download was cancelled"));
    }
    const QDir base(request_.downloadBase);
    const QString folder = base.absoluteFilePath(identifier_);
    if (!QDir().mkpath(folder)) {
        return fail(EngineErrorKind::fileSystemError,
                    QStringLiteral("Cannot create the model folder %1").arg(folder));
    }
    const QString target = QDir(folder).filePath(fileName_);
    if (QFileInfo::exists(target) && !QFile::remove(target)) {
        return fail(EngineErrorKind::fileSystemError,
                    QStringLiteral("Cannot replace the model file %1").arg(target));
    }
    if (!QFile::rename(partialPath_, target)) {
        return fail(EngineErrorKind::fileSystemError,
                    QStringLiteral("Cannot move the downloaded model into %1").arg(folder));
    }
    QFile::remove(metaPath_);
    QDir().rmdir(base.filePath(QStringLiteral(".quorvel-partial")));
    reportProgress(true);
    finish(folder);
}

void DownloadJob::reportProgress(bool force) {
    if (!progress_) {
        return;
    }
    DownloadProgress p;
    p.completedBytes = written_;
    p.totalBytes = total_;
    p.fractionCompleted =
        total_ > 0 ? std::min(1.0, static_cast<double>(written_) / static_cast<double>(total_)) : 0.0;
    if (!force && p.fractionCompleted - lastFraction_ < 0.001) {
        return;
    }
    lastFraction_ = p.fractionCompleted;
    progress_(p);
}

void DownloadJob::restartTransfer() {
    // The partial file is not a prefix the server recognises: start over from the first byte.
    restarted_ = true;
    if (QNetworkReply* reply = std::exchange(reply_, nullptr)) {
        reply->disconnect(this);
        reply->abort();
        reply->deleteLater();
    }
    restartFile();
    if (!done_) {
        sendGet();
    }
}

void DownloadJob::finish(Expected<QString> result) {
    if (done_) {
        return;
    }
    done_ = true;
    if (QNetworkReply* reply = std::exchange(reply_, nullptr)) {
        reply->disconnect(this);
        reply->abort();
        reply->deleteLater();
    }
    file_.close();
    if (completion_) {
        completion_(result);
    }
    if (!promise_->isCanceled()) {
        promise_->addResult(std::move(result));
    }
    promise_->finish();
    emit finished();
}

} // namespace

QFuture<Expected<QString>> downloadModel(const DownloadRequest& request, DownloadProgressCallback progress,
                                         std::function<void(const Expected<QString>&)> completion) {
    auto promise = std::make_shared<QPromise<Expected<QString>>>();
    QFuture<Expected<QString>> future = promise->future();
    promise->start();

    auto* thread = new QThread;
    thread->setObjectName(QStringLiteral("quorvel-download"));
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
