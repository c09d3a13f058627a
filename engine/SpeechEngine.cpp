/*
 * Adapts the whisper layer's pure helpers to the engine's Qt-facing types. Each function forwards
 * to its whisper counterpart and converts the result. string_view names and codes become QStrings,
 * and std::string lines become a QStringList. recommendedModels asks the built-in configuration,
 * which has no device rows, so every machine receives the fallback support.
 */
#include "engine/SpeechEngine.h"

#include "engine/whisper/Languages.h"
#include "engine/whisper/SegmentFormat.h"
#include "engine/whisper/WordList.h"

namespace quorvel::engine {

namespace {
QString fromView(std::string_view text) {
    // The explicit length matters: a string_view need not end in a terminating zero.
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}
} // namespace

LanguageTable languageTable() {
    LanguageTable table;
    for (const whisper::LanguageEntry& entry : whisper::languageTable()) {
        // QMap::insert replaces an existing key, so a repeated language name keeps the code of its
        // last entry.
        table.codes.insert(fromView(entry.name), fromView(entry.code));
    }
    table.defaultCode = fromView(whisper::defaultLanguageCode());
    return table;
}

ModelSupport recommendedModels(const QString& deviceName) {
    // Built-in config has no rows, so the device name never changes the answer: fallback default
    // and every known model.
    return builtinModelSupport().modelSupport(deviceName);
}

TranscriptionResult mergeResults(const std::vector<std::optional<TranscriptionResult>>& results,
                                 const std::vector<WordTiming>& confirmedWords) {
    return whisper::mergeTranscriptionResults(results, confirmedWords);
}

float compressionRatio(std::string_view text) {
    return whisper::compressionRatio(text);
}

std::vector<WordTiming> longestCommonPrefix(const std::vector<WordTiming>& previous,
                                            const std::vector<WordTiming>& next) {
    return whisper::longestCommonPrefix(previous, next);
}

std::vector<WordTiming> longestDifferentSuffix(const std::vector<WordTiming>& previous,
                                               const std::vector<WordTiming>& next) {
    return whisper::longestDifferentSuffix(previous, next);
}

QStringList formatSegments(const std::vector<TranscriptionSegment>& segments, bool withTimestamps) {
    QStringList lines;
    for (const std::string& line : whisper::formatSegments(segments, withTimestamps)) {
        // Qt 6 reads std::string as UTF-8 here; one QString per formatted segment, in the same
        // order.
        lines.append(QString::fromStdString(line));
    }
    return lines;
}

} // namespace quorvel::engine
