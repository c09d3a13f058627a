#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QString>

#include <memory>
#include <optional>
#include <variant>

namespace quorvel {

// A failed secure-store operation with the store's status code: the Secret Service's error
// number, or 1000 plus the file error for the fallback file.
struct KeychainError {
    enum class Kind { unhandledError };
    Kind kind = Kind::unhandledError;
    int status = 0;
    QString description;
};

template <typename T> using KeychainResult = std::variant<T, KeychainError>;
struct KeychainDone {};

// Small secrets of the user (the device identifier), each stored under an account name. They go to
// the desktop's Secret Service; where none answers, to a file in the data directory that only the
// user may read, replaced atomically on every change. A value saved to the file while no service
// answered is still found once a service is back.
class KeychainService {
public:
    enum class Backend {
        secretServiceOrFile,
        // The file alone (machines and tests without a Secret Service).
        fileOnly,
    };

    explicit KeychainService(QString dataDirectory, Backend backend = Backend::secretServiceOrFile);
    ~KeychainService();
    KeychainService(const KeychainService&) = delete;
    KeychainService& operator=(const KeychainService&) = delete;

    // The stored bytes, none when there is no item.
    QCoro::Task<KeychainResult<std::optional<QByteArray>>> read(QString account);
    // Replaces whatever the account held.
    QCoro::Task<KeychainResult<KeychainDone>> save(QByteArray value, QString account);
    // Deletes the account's item wherever it is; a missing item is fine.
    QCoro::Task<KeychainResult<KeychainDone>> remove(QString account);

    QString fallbackFile() const;

private:
    struct FileStore;
    Backend m_backend;
    std::shared_ptr<FileStore> m_file;
};

} // namespace quorvel
