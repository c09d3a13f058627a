// Downloads a model's file from the model hub into a download base folder.
//
// The transfer runs on a thread of its own and writes to "<base>/.quorvel-partial/", never into a
// model folder; only a complete, verified file is moved to "<base>/<identifier>/<file>". An
// interrupted transfer resumes from the partial file with an HTTP Range request next time.
//
// Digest: the hub's published SHA-256 of the file. A HEAD request on the file's address (without
// following the redirect) is read for X-Linked-Etag (what the hub sends for large files kept in
// LFS: the SHA-256 of the content), else ETag; either counts only when it is 64 hex digits (small
// files carry a git blob SHA-1 there, which is not a content digest). Without one, the size the
// hub announced (X-Linked-Size, else Content-Length) is still checked.
#pragma once

#include "engine/EngineTypes.h"

#include <QFuture>
#include <QString>
#include <QUrl>

#include <functional>

namespace quorvel::engine {

struct DownloadProgress {
    qint64 completedBytes = 0;
    qint64 totalBytes = 0; // 0 while unknown
    double fractionCompleted = 0.0;
};

// Called on the download thread.
using DownloadProgressCallback = std::function<void(const DownloadProgress&)>;

struct DownloadRequest {
    QString modelIdentifier;
    QString downloadBase;
    QString repository;            // the "repoName" setting; the table may name another one
    QString endpoint;              // empty: defaultHubEndpoint()
    int transferTimeoutMs = 60000; // a transfer that receives nothing for this long fails
};

// The public model hub.
QString defaultHubEndpoint();

// HTTPS endpoints, and plain HTTP only on loopback addresses.
Expected<QUrl> validateHubEndpoint(const QString& endpoint);

// Address of a file in a repository on the hub.
QUrl hubFileUrl(const QUrl& endpoint, const QString& repository, const QString& fileName);

// Resolves to the folder of the downloaded model ("<base>/<identifier>"). Cancelling the future
// aborts the transfer and keeps the partial file for a later resume.
// `completion`, when given, is called on the download thread with the outcome (also when cancelled)
// before the future finishes.
QFuture<Expected<QString>> downloadModel(const DownloadRequest& request,
                                         DownloadProgressCallback progress = {},
                                         std::function<void(const Expected<QString>&)> completion = {});

} // namespace quorvel::engine
