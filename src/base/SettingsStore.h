#pragma once

#include <QByteArray>
#include <QByteArrayList>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

class QSqlDatabase;
class QThread;
class QVariant;

namespace quorvel {

// The application's persistent key → typed value store: one SQLite file, one row per key, every
// write its own transaction. Reads of a missing key, or of a value stored with another type that
// cannot be converted losslessly, yield the caller's default.
//
// The owning thread uses one long-lived connection; reads and writes from other threads open a
// short-lived connection of their own, because a Qt SQL connection is bound to its thread.
class SettingsStore : public QObject {
    Q_OBJECT
public:
    enum class ValueType { String = 1, Bool = 2, Double = 3, Int64 = 4, Bytes = 5 };
    Q_ENUM(ValueType)

    // Opens (creating if needed) the database file at databasePath; its folder is created too.
    explicit SettingsStore(const QString& databasePath, QObject* parent = nullptr);
    ~SettingsStore() override;

    SettingsStore(const SettingsStore&) = delete;
    SettingsStore& operator=(const SettingsStore&) = delete;

    // The process-wide store in dataDirectory(), created on first use. Use from the main thread
    // first; afterwards any thread may read through it.
    static SettingsStore& shared();
    // QUORVEL_DATA_DIR when set and non-empty, otherwise the user's application data folder.
    static QString dataDirectory();
    // File name of the shared database inside dataDirectory().
    static QString databaseFileName() { return QStringLiteral("settings.sqlite"); }

    bool isOpen() const;
    QString path() const { return m_path; }
    QString lastError() const;

    QString string(const QString& key, const QString& defaultValue = {}) const;
    bool boolean(const QString& key, bool defaultValue = false) const;
    double real(const QString& key, double defaultValue = 0.0) const;
    qint64 integer(const QString& key, qint64 defaultValue = 0) const;
    QByteArray bytes(const QString& key, const QByteArray& defaultValue = {}) const;
    // The string stored under key, or nothing when absent or not a string.
    std::optional<QString> optionalString(const QString& key) const;
    // The stored value's type, or nothing when the key is absent.
    std::optional<ValueType> typeOf(const QString& key) const;

    // Each returns false (and logs) when the write could not be committed.
    bool setString(const QString& key, const QString& value);
    bool setBool(const QString& key, bool value);
    bool setDouble(const QString& key, double value);
    bool setInt64(const QString& key, qint64 value);
    bool setBytes(const QString& key, const QByteArray& value);

    // Write-behind for large values written often (the note list on every keystroke): returns at
    // once and commits on the store's writer thread. A newer value for the same key replaces one
    // not yet written; reads through this instance see the newest value at once. A failed write
    // is reported by writeFailed. Pending writes are committed by flush(), by the destructor and,
    // for the shared store, when the application quits.
    void setBytesInBackground(const QString& key, const QByteArray& value);
    // The value is the concatenation of parts, joined on the writer thread.
    void setBytesInBackground(const QString& key, const QByteArrayList& parts);
    // Waits until every background write handed in so far is committed; false if any failed.
    bool flush();

    bool remove(const QString& key);
    bool contains(const QString& key) const;
    QStringList keys() const;

signals:
    // Emitted on the thread that wrote, after the write was committed.
    void valueChanged(const QString& key);
    // A background write could not be committed (emitted on the writer thread).
    void writeFailed(const QString& key, const QString& error);

private:
    struct Stored;
    std::optional<Stored> read(const QString& key) const;
    bool write(const QString& key, ValueType type, const QVariant& value);
    template <typename F> auto withConnection(F&& work) const;
    void setLastError(const QString& error) const;

    QString m_path;
    QString m_connectionName;
    QThread* m_ownerThread = nullptr;
    mutable QMutex m_errorMutex;
    mutable QString m_lastError;

    struct Writer;
    std::unique_ptr<Writer> m_writer;
    // Before a direct write or removal of key: drop or wait out a background write of it, so the
    // older value cannot land afterwards.
    void settleBackgroundWrite(const QString& key);
    std::optional<QByteArray> pendingBytes(const QString& key) const;
};

} // namespace quorvel
