/*
 * Maps model identifiers to the hub file that holds each model, and finds the model file inside a
 * model folder on disk. One constant table drives hubFileFor and knownModelIdentifiers. A row can
 * also name its own repository; otherwise callers use their configured one. isSafeModelIdentifier
 * and isSafeRepository check strings against one character pattern, compiled once.
 * formatModelFiles runs that check on folder names, and modelFileInFolder uses the table before
 * falling back to scanning the folder for a single *.bin.
 */
#include "engine/hub/ModelFiles.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <array>

namespace quorvel::engine {

namespace {

// One table row. The fields point at string literals, so the whole table is a constexpr array and
// needs no allocation.
struct TableRow {
    const char* identifier;
    const char* fileName;
    const char* repository; // null: the configured repository
};

// The one identifier → file table. Size-suffixed identifiers ("_626MB") are the q5_0 files of their
// model; "_turbo" variants use the same file as without it; the distilled model lives in its own
// repository, which publishes no q5_0 file, so its size variants use the f16 file.
constexpr const char* kDistilRepository = "distil-whisper/distil-large-v3-ggml";
// Lookups scan this array in order by exact, case-sensitive match. File names repeat across rows:
// for example, "openai_whisper-large-v3" and "openai_whisper-large-v3_turbo" both give
// ggml-large-v3.bin, so a file name never leads back to a single identifier.
constexpr std::array kTable = {
    TableRow{"openai_whisper-tiny", "ggml-tiny.bin", nullptr},
    TableRow{"openai_whisper-tiny.en", "ggml-tiny.en.bin", nullptr},
    TableRow{"openai_whisper-base", "ggml-base.bin", nullptr},
    TableRow{"openai_whisper-base.en", "ggml-base.en.bin", nullptr},
    TableRow{"openai_whisper-small", "ggml-small.bin", nullptr},
    TableRow{"openai_whisper-small.en", "ggml-small.en.bin", nullptr},
    TableRow{"openai_whisper-large-v2", "ggml-large-v2.bin", nullptr},
    TableRow{"openai_whisper-large-v2_949MB", "ggml-large-v2-q5_0.bin", nullptr},
    TableRow{"openai_whisper-large-v2_turbo", "ggml-large-v2.bin", nullptr},
    TableRow{"openai_whisper-large-v2_turbo_955MB", "ggml-large-v2-q5_0.bin", nullptr},
    TableRow{"openai_whisper-large-v3", "ggml-large-v3.bin", nullptr},
    TableRow{"openai_whisper-large-v3_947MB", "ggml-large-v3-q5_0.bin", nullptr},
    TableRow{"openai_whisper-large-v3_turbo", "ggml-large-v3.bin", nullptr},
    TableRow{"openai_whisper-large-v3_turbo_954MB", "ggml-large-v3-q5_0.bin", nullptr},
    TableRow{"openai_whisper-large-v3-v20240930", "ggml-large-v3-turbo.bin", nullptr},
    TableRow{"openai_whisper-large-v3-v20240930_626MB", "ggml-large-v3-turbo-q5_0.bin", nullptr},
    TableRow{"openai_whisper-large-v3-v20240930_turbo", "ggml-large-v3-turbo.bin", nullptr},
    TableRow{"openai_whisper-large-v3-v20240930_turbo_632MB", "ggml-large-v3-turbo-q5_0.bin", nullptr},
    TableRow{"distil-whisper_distil-large-v3", "ggml-distil-large-v3.bin", kDistilRepository},
    TableRow{"distil-whisper_distil-large-v3_594MB", "ggml-distil-large-v3.bin", kDistilRepository},
    TableRow{"distil-whisper_distil-large-v3_turbo", "ggml-distil-large-v3.bin", kDistilRepository},
    TableRow{"distil-whisper_distil-large-v3_turbo_600MB", "ggml-distil-large-v3.bin", kDistilRepository},
};

// A function-local static, so the pattern is compiled on first use and shared by every later call.
const QRegularExpression& identifierPattern() {
    // The first character must be a letter, digit or '_', followed by at most 127 characters from
    // letters, digits, '.', '_' and '-', so lengths run from 1 to 128. "" fails, ".cache" fails on
    // its first character, and "a/b" fails on the slash.
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9_][A-Za-z0-9._-]{0,127}$"));
    return pattern;
}

} // namespace

bool isSafeModelIdentifier(const QString& identifier) {
    // The pattern allows a dot after the first character, so runs such as "a..b" need this
    // separate test.
    return identifierPattern().match(identifier).hasMatch() && !identifier.contains(QLatin1String(".."));
}

bool isSafeRepository(const QString& repository) {
    // split keeps empty parts, so "a/" gives ["a", ""] and fails on the empty side; "a/b/c" gives
    // three parts and fails the count.
    const QStringList parts = repository.split(QLatin1Char('/'));
    return parts.size() == 2 && isSafeModelIdentifier(parts[0]) && isSafeModelIdentifier(parts[1]);
}

std::optional<HubFile> hubFileFor(const QString& identifier) {
    // The first row whose identifier equals the argument wins; unknown identifiers, including the
    // empty string, fall through to nullopt.
    for (const TableRow& row : kTable) {
        if (identifier == QLatin1String(row.identifier)) {
            // repository stays nullopt for rows without one, which tells the caller to use its
            // configured repository.
            HubFile file{QString::fromLatin1(row.fileName), std::nullopt};
            if (row.repository) {
                file.repository = QString::fromLatin1(row.repository);
            }
            return file;
        }
    }
    return std::nullopt;
}

QStringList knownModelIdentifiers() {
    QStringList list;
    for (const TableRow& row : kTable) {
        list.append(QString::fromLatin1(row.identifier));
    }
    return list;
}

QStringList formatModelFiles(const QStringList& folderNames) {
    // Compared case-insensitively below, so "model.PART" also counts as a leftover.
    static const QStringList leftoverSuffixes = {QStringLiteral(".part"), QStringLiteral(".partial"),
                                                 QStringLiteral(".tmp"), QStringLiteral(".download")};
    QStringList identifiers;
    for (const QString& raw : folderNames) {
        // Trimmed before both the check and the duplicate test, so " tiny " and "tiny" collapse to
        // one entry.
        const QString name = raw.trimmed();
        if (!isSafeModelIdentifier(name)) {
            continue;
        }
        bool leftover = false;
        for (const QString& suffix : leftoverSuffixes) {
            leftover = leftover || name.endsWith(suffix, Qt::CaseInsensitive);
        }
        // The first occurrence is kept and order is preserved: ["b", "a", "b.tmp", "b"] gives
        // ["b", "a"]. contains() scans the list, so de-duplication is quadratic in its length.
        if (!leftover && !identifiers.contains(name)) {
            identifiers.append(name);
        }
    }
    return identifiers;
}

Expected<QString> modelFileInFolder(const QString& folder) {
    const QDir dir(folder);
    // A QDir built from an empty string refers to the current directory, so the empty case has to
    // be rejected explicitly before exists().
    if (folder.isEmpty() || !dir.exists()) {
        return makeError(EngineErrorKind::modelFolderMissing,
                         QStringLiteral("Model folder not found: %1").arg(folder));
    }
    // The folder's last path component is taken as the identifier: "/models/openai_whisper-base"
    // looks for ggml-base.bin there. A folder the table does not know goes straight to the scan.
    if (const auto hub = hubFileFor(QFileInfo(folder).fileName())) {
        const QFileInfo expected(dir.filePath(hub->fileName));
        // isFile() is false for a missing entry or a directory, and either case falls through to
        // the scan.
        if (expected.isFile()) {
            return expected.absoluteFilePath();
        }
    }
    // Only readable regular files matching *.bin are counted. A single one is used even if its
    // name differs from the table's.
    const QFileInfoList bins = dir.entryInfoList({QStringLiteral("*.bin")}, QDir::Files | QDir::Readable);
    if (bins.size() == 1) {
        return bins.first().absoluteFilePath();
    }
    if (bins.isEmpty()) {
        return makeError(EngineErrorKind::modelFolderMissing,
                         QStringLiteral("No model file in %1").arg(folder));
    }
    // Every failure uses the same error kind, so callers can tell the three cases apart only by
    // the message.
    return makeError(EngineErrorKind::modelFolderMissing,
                     QStringLiteral("Several model files in %1; cannot tell which to use").arg(folder));
}

} // namespace quorvel::engine
