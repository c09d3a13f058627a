/*
 * Implements the key-case conversions and ISO 8601 date handling used on backend JSON, plus
 * JsonFields, the field reader that record decoders use. Outgoing bodies pass through
 * withSnakeCaseKeys and answers through withCamelCaseKeys; both walk nested objects and arrays
 * with convertKeys. JsonFields wraps one object. Each typed getter either returns the value or
 * records a decoding error through fail, which keeps only the first. Integer and date fields go
 * through jsonInteger and parseIsoDate.
 */
#include "backend/JsonConventions.h"

#include <QJsonArray>
#include <QRegularExpression>

#include <cmath>

namespace quorvel {

QString toSnakeCase(const QString& key) {
    QString out;
    out.reserve(key.size() + 4);
    const qsizetype n = key.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = key[i];
        if (!c.isUpper()) {
            out += c;
            continue;
        }
        const bool afterLowerOrDigit = i > 0 && (key[i - 1].isLower() || key[i - 1].isDigit());
        // The last capital of an acronym starts the next word: URLProperty → url_property.
        const bool endsAcronym = i > 0 && key[i - 1].isUpper() && i + 1 < n && key[i + 1].isLower();
        // An underscore goes before a capital that follows a lowercase letter or digit, or that
        // ends an acronym, but is never doubled. So version2Name → version2_name, URLProperty →
        // url_property (U, R and L have upper-case neighbours, P is followed by r), and _Foo →
        // _foo.
        if ((afterLowerOrDigit || endsAcronym) && !out.endsWith(QLatin1Char('_')))
            out += QLatin1Char('_');
        out += c.toLower();
    }
    return out;
}

QString toCamelCase(const QString& key) {
    // Leading and trailing underscores are kept as they are and only the middle is converted:
    // __meta_data_ → __metaData_. A key made only of underscores comes back unchanged.
    qsizetype first = 0;
    while (first < key.size() && key[first] == QLatin1Char('_'))
        ++first;
    if (first == key.size())
        return key;
    qsizetype last = key.size() - 1;
    while (last > first && key[last] == QLatin1Char('_'))
        --last;
    // SkipEmptyParts merges runs of inner underscores (a__b → aB). With one word left there is
    // nothing to join, so the key is returned untouched, case included.
    const QStringList words = key.mid(first, last - first + 1).split(QLatin1Char('_'), Qt::SkipEmptyParts);
    if (words.size() <= 1)
        return key;
    // The first word keeps its case; later words get an upper-case first letter and the rest in
    // lower case: translated_TEXT → translatedText.
    QString out = key.left(first) + words.first();
    for (qsizetype i = 1; i < words.size(); ++i)
        out += words[i].left(1).toUpper() + words[i].mid(1).toLower();
    return out + key.mid(last + 1);
}

namespace {

QJsonValue convertKeys(const QJsonValue& value, QString (*convert)(const QString&)) {
    if (value.isObject()) {
        QJsonObject out;
        const QJsonObject object = value.toObject();
        // QJsonObject iterates keys in sorted order, so when two keys convert to the same name,
        // the later one in that order overwrites the earlier.
        for (auto it = object.begin(); it != object.end(); ++it)
            out.insert(convert(it.key()), convertKeys(it.value(), convert));
        return out;
    }
    if (value.isArray()) {
        QJsonArray out;
        for (const QJsonValue& item : value.toArray())
            out.append(convertKeys(item, convert));
        return out;
    }
    return value;
}

} // namespace

QJsonValue withSnakeCaseKeys(const QJsonValue& value) {
    return convertKeys(value, toSnakeCase);
}

QJsonValue withCamelCaseKeys(const QJsonValue& value) {
    return convertKeys(value, toCamelCase);
}

QString formatIsoDate(const QDateTime& date) {
    return date.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) + QLatin1Char('Z');
}

std::optional<QDateTime> parseIsoDate(const QString& text) {
    static const QRegularExpression form(QStringLiteral(
        R"(^(\d{4})-(\d{2})-(\d{2})[Tt](\d{2}):(\d{2}):(\d{2})(?:\.(\d+))?(?:([Zz])|([+-])(\d{2}):(\d{2}))$)"));
    const QRegularExpressionMatch m = form.match(text);
    if (!m.hasMatch())
        return std::nullopt;
    const QDate date(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
    const QString fraction = m.captured(7);
    // Fractions are padded and cut to three digits: .5 → 500 ms, .12 → 120 ms, .123456 → 123 ms
    // (truncated, not rounded).
    const int milliseconds = fraction.isEmpty() ? 0 : (fraction + QStringLiteral("00")).left(3).toInt();
    const QTime time(m.captured(4).toInt(), m.captured(5).toInt(), m.captured(6).toInt(), milliseconds);
    // QDate and QTime reject values the pattern lets through, such as 2024-02-30, hour 24 or
    // second 60.
    if (!date.isValid() || !time.isValid())
        return std::nullopt;
    int offsetSeconds = 0;
    // No Z means the numeric-offset branch matched: +05:30 → 19800 seconds, -01:00 → -3600.
    if (m.captured(8).isEmpty()) {
        const int hours = m.captured(10).toInt();
        const int minutes = m.captured(11).toInt();
        if (hours > 23 || minutes > 59)
            return std::nullopt;
        offsetSeconds = (hours * 3600 + minutes * 60) * (m.captured(9) == QLatin1String("-") ? -1 : 1);
    }
    const QDateTime parsed(date, time, Qt::OffsetFromUTC, offsetSeconds);
    if (!parsed.isValid())
        return std::nullopt;
    return parsed.toUTC();
}

std::optional<qint64> jsonInteger(const QJsonValue& value) {
    if (!value.isDouble())
        return std::nullopt;
    const QVariant variant = value.toVariant();
    // A number Qt holds as a 64-bit integer comes back as LongLong and is returned directly,
    // without passing through double.
    if (variant.userType() == QMetaType::LongLong)
        return variant.toLongLong();
    // 200.0 → 200, while 2.5, NaN or 1e16 give none.
    const double number = value.toDouble();
    // Integral doubles inside the range a 64-bit integer holds exactly enough.
    if (!std::isfinite(number) || number != std::floor(number) || std::fabs(number) > 9.0e15)
        return std::nullopt;
    return qint64(number);
}

JsonFields::JsonFields(const QJsonValue& value) {
    // A non-object leaves m_object empty, so every later required field also fails, but only this
    // first message is kept.
    if (!value.isObject())
        fail(QStringLiteral("Expected a JSON object"));
    else
        m_object = value.toObject();
}

void JsonFields::fail(QString description) {
    if (!m_error)
        m_error = BackendError::decoding(std::move(description));
}

QJsonValue JsonFields::value(const char* key) const {
    return m_object.value(QLatin1String(key));
}

QJsonValue JsonFields::present(const char* key, bool required) {
    const QJsonValue v = m_object.value(QLatin1String(key));
    // Null counts as missing. For optional fields nothing is recorded, and the caller maps both to
    // none.
    if ((v.isUndefined() || v.isNull()) && required)
        fail(QStringLiteral("Missing value for key '%1'").arg(QLatin1String(key)));
    return v;
}

QString JsonFields::text(const char* key) {
    const QJsonValue v = present(key, true);
    // A missing text field has already failed in present, so only a wrong type fails here; either
    // way an empty string comes back.
    if (!v.isString() && !v.isUndefined() && !v.isNull())
        fail(QStringLiteral("Expected text for key '%1'").arg(QLatin1String(key)));
    return v.toString();
}

std::optional<QString> JsonFields::optionalText(const char* key) {
    const QJsonValue v = present(key, false);
    if (v.isUndefined() || v.isNull())
        return std::nullopt;
    if (!v.isString()) {
        fail(QStringLiteral("Expected text for key '%1'").arg(QLatin1String(key)));
        return std::nullopt;
    }
    return v.toString();
}

std::optional<qint64> JsonFields::optionalInteger(const char* key) {
    const QJsonValue v = present(key, false);
    if (v.isUndefined() || v.isNull())
        return std::nullopt;
    const std::optional<qint64> number = jsonInteger(v);
    if (!number)
        fail(QStringLiteral("Expected an integer for key '%1'").arg(QLatin1String(key)));
    return number;
}

qint64 JsonFields::integer(const char* key) {
    const QJsonValue v = present(key, true);
    if (v.isUndefined() || v.isNull())
        return 0;
    // Presence was checked above. optionalInteger looks the key up again and records a wrong type
    // or a non-integral number; 0 is returned when it fails.
    return optionalInteger(key).value_or(0);
}

double JsonFields::number(const char* key) {
    const QJsonValue v = present(key, true);
    if (!v.isDouble() && !v.isUndefined() && !v.isNull())
        fail(QStringLiteral("Expected a number for key '%1'").arg(QLatin1String(key)));
    return v.toDouble();
}

std::optional<bool> JsonFields::optionalBoolean(const char* key) {
    const QJsonValue v = present(key, false);
    if (v.isUndefined() || v.isNull())
        return std::nullopt;
    if (!v.isBool()) {
        fail(QStringLiteral("Expected true or false for key '%1'").arg(QLatin1String(key)));
        return std::nullopt;
    }
    return v.toBool();
}

bool JsonFields::boolean(const char* key) {
    const QJsonValue v = present(key, true);
    if (v.isUndefined() || v.isNull())
        return false;
    return optionalBoolean(key).value_or(false);
}

std::optional<QDateTime> JsonFields::optionalDate(const char* key) {
    const std::optional<QString> textValue = optionalText(key);
    if (!textValue)
        return std::nullopt;
    std::optional<QDateTime> parsed = parseIsoDate(*textValue);
    // The message carries the offending text after kInvalidDatePrefix; a non-string value has
    // already failed in optionalText.
    if (!parsed)
        fail(QString::fromLatin1(kInvalidDatePrefix) + *textValue);
    return parsed;
}

QDateTime JsonFields::date(const char* key) {
    const QJsonValue v = present(key, true);
    if (v.isUndefined() || v.isNull())
        return {};
    return optionalDate(key).value_or(QDateTime());
}

} // namespace quorvel
