/*
 * Implements the transcript model: line queries, the fallback speaker name, clamping of times to
 * the audio, the JSON stored form and the readable text. fromJson checks the shape field by field
 * and stops at the first problem, but keeps time values exactly as stored; clampedToAudio is the
 * separate pass that makes times consistent. transcriptText and transcriptTimestamp fix the exact
 * text layout that SpeakerEdits compares against and measures. A change of format here therefore
 * changes which notes count as still reading as written.
 */
#include "notes/Transcript.h"

#include "base/TextHelpers.h"

#include <QJsonArray>

#include <algorithm>
#include <cmath>

namespace quorvel {

// A line counts as timed only when both its start and end are known (non-negative).
bool Transcript::hasTimes() const {
    return std::any_of(lines.begin(), lines.end(),
                       [](const TranscriptLine& line) { return line.start >= 0 && line.end >= 0; });
}

bool Transcript::hasSpeakers() const {
    return std::any_of(lines.begin(), lines.end(),
                       [](const TranscriptLine& line) { return line.speaker >= 0; });
}

QString Transcript::speakerName(int speaker) const {
    // A name made only of whitespace counts as no name.
    const QString named = speakerNames.value(speaker).trimmed();
    if (!named.isEmpty())
        return named;
    // The number shown is one-based: speaker 0 fills in 1.
    return localizedText(QStringLiteral("Speaker %1")).arg(speaker + 1);
}

namespace {

// NaN, infinities and negatives all become -1 (unknown). A known time is capped at limit when
// limit is non-negative; with limit 60, 61.2 gives 60.
double clampTime(double seconds, double limit) {
    if (!std::isfinite(seconds) || seconds < 0)
        return -1;
    return limit >= 0 ? std::min(seconds, limit) : seconds;
}

} // namespace

Transcript Transcript::clampedToAudio() const {
    Transcript result = *this;
    // An unknown or invalid audio length turns the cap off, and times are then only checked for
    // validity.
    const double limit = std::isfinite(audioSeconds) && audioSeconds >= 0 ? audioSeconds : -1;
    for (TranscriptLine& line : result.lines) {
        double wordsStart = -1;
        double wordsEnd = -1;
        // Word times are clamped first, so the line span below is built from capped values.
        // wordsStart is the earliest known word start and wordsEnd the latest known word end; both
        // stay -1 while none is known.
        for (TranscriptWord& word : line.words) {
            word.start = clampTime(word.start, limit);
            word.end = clampTime(word.end, limit);
            // An end before its start collapses the word to a point at its start.
            if (word.start >= 0 && word.end >= 0 && word.end < word.start)
                word.end = word.start;
            if (word.start >= 0)
                wordsStart = wordsStart < 0 ? word.start : std::min(wordsStart, word.start);
            if (word.end >= 0)
                wordsEnd = std::max(wordsEnd, word.end);
        }
        line.start = clampTime(line.start, limit);
        line.end = clampTime(line.end, limit);
        // A line covers at least what its words span, whatever the segment times said.
        if (wordsStart >= 0 && (line.start < 0 || wordsStart < line.start))
            line.start = wordsStart;
        if (wordsEnd >= 0 && wordsEnd > line.end)
            line.end = wordsEnd;
        // This runs last, so a line whose end was unknown, or earlier than a widened start, still
        // never ends before it starts.
        if (line.start >= 0 && line.end >= 0 && line.end < line.start)
            line.end = line.start;
    }
    return result;
}

QJsonObject Transcript::toJson() const {
    QJsonArray lineArray;
    for (const TranscriptLine& line : lines) {
        QJsonObject object;
        // Start and end are written even when -1, because fromJson requires both as numbers on
        // every line.
        object.insert(QStringLiteral("start"), line.start);
        object.insert(QStringLiteral("end"), line.end);
        object.insert(QStringLiteral("text"), line.text);
        // Optional members are left out at their defaults: no translation, speaker -1, no words.
        if (!line.translation.isEmpty())
            object.insert(QStringLiteral("translation"), line.translation);
        if (line.speaker >= 0)
            object.insert(QStringLiteral("speaker"), line.speaker);
        if (!line.words.isEmpty()) {
            QJsonArray words;
            for (const TranscriptWord& word : line.words)
                words.append(QJsonArray{word.start, word.end, word.text});
            object.insert(QStringLiteral("words"), words);
        }
        lineArray.append(object);
    }
    QJsonObject object;
    object.insert(QStringLiteral("lines"), lineArray);
    // An unknown length is left out, and fromJson then keeps audioSeconds at -1.
    if (audioSeconds >= 0)
        object.insert(QStringLiteral("audioSeconds"), audioSeconds);
    if (!speakerNames.isEmpty()) {
        QJsonObject names;
        for (auto it = speakerNames.cbegin(); it != speakerNames.cend(); ++it)
            names.insert(QString::number(it.key()), it.value());
        object.insert(QStringLiteral("speakers"), names);
    }
    return object;
}

std::optional<Transcript> Transcript::fromJson(const QJsonValue& value, QString* error) {
    // Stores the cause when the caller asked for it and yields nothing. Every check returns
    // through this, so a partly read transcript is never returned.
    auto fail = [error](const QString& why) -> std::optional<Transcript> {
        if (error)
            *error = why;
        return std::nullopt;
    };
    if (!value.isObject())
        return fail(QStringLiteral("the transcript is not an object"));
    const QJsonObject object = value.toObject();
    Transcript transcript;
    const QJsonValue seconds = object.value(QStringLiteral("audioSeconds"));
    // Absent or null means an unknown length; any other value that is not a number is rejected.
    if (!seconds.isUndefined() && !seconds.isNull()) {
        if (!seconds.isDouble())
            return fail(QStringLiteral("\"audioSeconds\" is not a number"));
        transcript.audioSeconds = seconds.toDouble();
    }
    const QJsonValue linesValue = object.value(QStringLiteral("lines"));
    if (!linesValue.isArray())
        return fail(QStringLiteral("\"lines\" is not an array"));
    const QJsonArray lineArray = linesValue.toArray();
    // The index i in each message is 0-based.
    for (qsizetype i = 0; i < lineArray.size(); ++i) {
        const QJsonValue entry = lineArray.at(i);
        if (!entry.isObject())
            return fail(QStringLiteral("line %1 is not an object").arg(i));
        const QJsonObject lineObject = entry.toObject();
        TranscriptLine line;
        const QJsonValue start = lineObject.value(QStringLiteral("start"));
        const QJsonValue end = lineObject.value(QStringLiteral("end"));
        const QJsonValue text = lineObject.value(QStringLiteral("text"));
        // start, end and text are required on every line. Times are taken as stored, including
        // negative ones and ones beyond the audio.
        if (!start.isDouble() || !end.isDouble() || !text.isString())
            return fail(QStringLiteral("line %1 lacks its times or text").arg(i));
        line.start = start.toDouble();
        line.end = end.toDouble();
        line.text = text.toString();
        const QJsonValue translation = lineObject.value(QStringLiteral("translation"));
        if (!translation.isUndefined()) {
            if (!translation.isString())
                return fail(QStringLiteral("line %1 has a translation that is not text").arg(i));
            line.translation = translation.toString();
        }
        const QJsonValue speaker = lineObject.value(QStringLiteral("speaker"));
        if (!speaker.isUndefined()) {
            // A speaker must be a whole number from 0 to 1000, so 2.5, -1 and 1001 are all
            // rejected.
            if (!speaker.isDouble() || speaker.toDouble() < 0 || speaker.toDouble() > 1000 ||
                speaker.toDouble() != std::floor(speaker.toDouble()))
                return fail(QStringLiteral("line %1 has a speaker that is no index").arg(i));
            line.speaker = speaker.toInt();
        }
        const QJsonValue words = lineObject.value(QStringLiteral("words"));
        if (!words.isUndefined()) {
            if (!words.isArray())
                return fail(QStringLiteral("line %1 has words that are not a list").arg(i));
            for (const QJsonValue& wordValue : words.toArray()) {
                // A word that is not an array reads as an empty array and so fails the size check.
                const QJsonArray word = wordValue.toArray();
                if (word.size() != 3 || !word.at(0).isDouble() || !word.at(1).isDouble() ||
                    !word.at(2).isString())
                    return fail(QStringLiteral("line %1 has a malformed word").arg(i));
                line.words.append(
                    TranscriptWord{word.at(0).toDouble(), word.at(1).toDouble(), word.at(2).toString()});
            }
        }
        transcript.lines.append(line);
    }
    const QJsonValue speakers = object.value(QStringLiteral("speakers"));
    if (!speakers.isUndefined()) {
        if (!speakers.isObject())
            return fail(QStringLiteral("\"speakers\" is not an object"));
        const QJsonObject names = speakers.toObject();
        for (auto it = names.begin(); it != names.end(); ++it) {
            bool isNumber = false;
            // Keys such as "1" and "01" parse to the same index; the entry iterated later replaces
            // the earlier one.
            const int index = it.key().toInt(&isNumber);
            // An index above any used by the lines is accepted, and speakerCount then counts it.
            if (!isNumber || index < 0 || !it.value().isString())
                return fail(QStringLiteral("\"speakers\" holds an entry that is not an index and a name"));
            transcript.speakerNames.insert(index, it.value().toString());
        }
    }
    return transcript;
}

QString transcriptTimestamp(double seconds) {
    // Rounds to whole milliseconds. Non-finite and negative times print as zero.
    long long ms = std::isfinite(seconds) ? std::llround(seconds * 1000.0) : 0;
    if (ms < 0)
        ms = 0;
    // Example: 3725.5 s is 3725500 ms, printed as 01:02:05.500. Width 2 is only a minimum, so 100
    // hours prints as 100.
    return QStringLiteral("%1:%2:%3.%4")
        .arg(ms / 3600000, 2, 10, QLatin1Char('0'))
        .arg(ms / 60000 % 60, 2, 10, QLatin1Char('0'))
        .arg(ms / 1000 % 60, 2, 10, QLatin1Char('0'))
        .arg(ms % 1000, 3, 10, QLatin1Char('0'));
}

QString transcriptText(const Transcript& transcript, const TranscriptTextOptions& options) {
    QStringList out;
    int previousSpeaker = -1;
    for (const TranscriptLine& line : transcript.lines) {
        QString text = line.text.trimmed();
        // A label goes only on the first line of each run of one speaker. previousSpeaker also
        // takes -1 from lines without a speaker, so the next known speaker after such a line is
        // labelled again.
        if (options.speakers && line.speaker >= 0 && line.speaker != previousSpeaker)
            text = transcript.speakerName(line.speaker) + QStringLiteral(": ") + text;
        previousSpeaker = line.speaker;
        // The timestamp goes before the label, giving "[start --> end] Name: text". A line missing
        // either time gets no timestamp.
        if (options.timestamps && line.start >= 0 && line.end >= 0)
            text = QStringLiteral("[%1 --> %2] ")
                       .arg(transcriptTimestamp(line.start), transcriptTimestamp(line.end)) +
                   text;
        out.append(text);
        const QString translation = line.translation.trimmed();
        // A translation is its own entry after its sentence; transcriptLineAt relies on this when
        // it counts blocks.
        if (options.translations && !translation.isEmpty())
            out.append(localizedText(QStringLiteral("Translation: %1")).arg(translation));
    }
    // Joined with single newlines and no trailing one, so each entry is one block of the readable
    // text.
    return out.join(QLatin1Char('\n'));
}

} // namespace quorvel
