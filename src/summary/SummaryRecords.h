#pragma once

#include "backend/BackendError.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <optional>

namespace quorvel {

// The instruction wrapped around a note's transcription, which is appended exactly as stored.
QString summaryPrompt(const QString& transcriptionContent);

// The body of a generate call. Its keys are the property names as they stand (no snake case).
struct BackendGenBody {
    QString prompt;
    bool stream = false;
    std::optional<qint64> maxOutputTokens;

    QJsonObject toJson() const;
};

// The answer of a generate call, read strictly: "code" (integer) and "message" (text) are
// required, "data" and its "text" may be missing or null but never of another type.
struct GenerateResponse {
    struct DataField {
        std::optional<QString> text;
    };

    int code = 0;
    QString message;
    std::optional<DataField> data;

    // None when the body does not fit; *error then says why.
    static std::optional<GenerateResponse> decode(const QByteArray& body, QString* error = nullptr);
};

inline constexpr char kBackendErrorDomain[] = "Backend";

// A failure the summary request itself reports (domain "Backend").
BackendError summaryBackendError(int code, const QString& description);

// Texts that come from a server are shown in an alert: at most this many characters of them, with
// runs of white space (an HTML page's layout) folded into single spaces.
inline constexpr qsizetype kServerTextLimit = 200;
QString shortServerText(const QString& text);

// The body of a refused answer as its description: its text shortened, or "<no body>" when it is
// not UTF-8.
QString refusedBodyDescription(const QByteArray& body);

} // namespace quorvel
