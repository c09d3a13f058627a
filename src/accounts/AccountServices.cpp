/*
 * Builds the backend hooks the account state needs: transports that send a JSON request to the
 * selected backend and turn the answer or failure into an AccountOutcome, plus keychain readers
 * and writers for the token stored under kTokenAccount. A shared Selection holds the current
 * connection and a generation counter. setBackend bumps the counter, and before each request a
 * transport compares it and makes a fresh NetworkClient if it has changed. The work runs in free
 * coroutines that take shared_ptr copies, so the client and the store stay alive until the answer
 * arrives.
 */
#include "accounts/AccountServices.h"

#include "backend/DeviceIDService.h"
#include "backend/KeychainService.h"
#include "base/DebugLog.h"

namespace quorvel {

namespace {

// Maps a backend failure onto the account error kinds. A URL failure is connectivity when the
// error reports one and transport otherwise, encoding also counts as transport, and http and
// decoding keep their own kind. Code, description and user message are copied over unchanged.
AccountError accountError(const BackendError& error) {
    AccountError result;
    result.code = error.code;
    result.description = error.description;
    result.userMessage = error.userMessage();
    switch (error.kind) {
    case BackendError::Kind::url:
        result.kind =
            error.isConnectivityFailure() ? AccountError::Kind::connectivity : AccountError::Kind::transport;
        break;
    case BackendError::Kind::encoding:
        result.kind = AccountError::Kind::transport;
        break;
    case BackendError::Kind::http:
        result.kind = AccountError::Kind::http;
        break;
    case BackendError::Kind::decoding:
        result.kind = AccountError::Kind::decoding;
        break;
    }
    return result;
}

// Free coroutines: what they use lives in their frames, not in a lambda that may be gone before
// the answer arrives.
QCoro::Task<AccountOutcome<AuthenticationManager::Envelope>> send(std::shared_ptr<NetworkClient> client,
                                                                  QByteArray method, QString path,
                                                                  std::optional<QJsonObject> body,
                                                                  bool requiresAuth) {
    std::optional<BackendResult<ApiEnvelope<QJsonObject>>> answer;
    // Any method other than GET is sent as a POST, with an empty JSON object when no body is
    // given.
    if (method == "GET") {
        QCoro::Task<BackendResult<ApiEnvelope<QJsonObject>>> request =
            client->get<ApiEnvelope<QJsonObject>>(path, requiresAuth);
        answer.emplace(co_await request);
    } else {
        QCoro::Task<BackendResult<ApiEnvelope<QJsonObject>>> request =
            client->post<ApiEnvelope<QJsonObject>>(path, body.value_or(QJsonObject()), requiresAuth);
        answer.emplace(co_await request);
    }
    AccountOutcome<AuthenticationManager::Envelope> outcome;
    // A failed result becomes an outcome that carries only the error and no value.
    if (!*answer) {
        outcome.error = accountError(answer->error());
        co_return outcome;
    }
    const ApiEnvelope<QJsonObject>& envelope = answer->value();
    outcome.value = AuthenticationManager::Envelope{int(envelope.code), envelope.message, envelope.data};
    co_return outcome;
}

QCoro::Task<std::optional<QString>> readSecureToken(std::shared_ptr<KeychainService> keychain) {
    QCoro::Task<KeychainResult<std::optional<QByteArray>>> reading =
        keychain->read(QString::fromLatin1(AccountServices::kTokenAccount));
    const KeychainResult<std::optional<QByteArray>> read = co_await reading;
    // A store failure is logged with its status and then reported as no token, the same as an
    // absent entry.
    if (const auto* error = std::get_if<KeychainError>(&read)) {
        debugLog(QStringLiteral("[AccountServices] The secure store could not be read (status %1)")
                     .arg(error->status));
        co_return std::nullopt;
    }
    const std::optional<QByteArray>& bytes = std::get<std::optional<QByteArray>>(read);
    // An empty stored value counts as no token.
    if (!bytes || bytes->isEmpty())
        co_return std::nullopt;
    co_return QString::fromUtf8(*bytes);
}

QCoro::Task<bool> saveSecureToken(std::shared_ptr<KeychainService> keychain, QString token) {
    QCoro::Task<KeychainResult<KeychainDone>> saving =
        keychain->save(token.toUtf8(), QString::fromLatin1(AccountServices::kTokenAccount));
    const KeychainResult<KeychainDone> saved = co_await saving;
    // Success means only that the store answered KeychainDone; any error detail is dropped.
    co_return std::holds_alternative<KeychainDone>(saved);
}

QCoro::Task<bool> removeSecureToken(std::shared_ptr<KeychainService> keychain) {
    QCoro::Task<KeychainResult<KeychainDone>> removing =
        keychain->remove(QString::fromLatin1(AccountServices::kTokenAccount));
    const KeychainResult<KeychainDone> removed = co_await removing;
    co_return std::holds_alternative<KeychainDone>(removed);
}

// The device-id service reads the store it was made with: the store stays alive while it does.
QCoro::Task<QString> deviceIdentifier(std::shared_ptr<KeychainService> keychain,
                                      std::shared_ptr<DeviceIDService> deviceIds) {
    Q_UNUSED(keychain);
    QCoro::Task<QString> identifying = deviceIds->deviceID();
    co_return co_await identifying;
}

} // namespace

// Which backend the account calls go to; transports made earlier follow a change.
struct AccountServices::Selection {
    BackendConnection connection;
    // Bumped by each setBackend; transports compare it with the generation their cached client was
    // made for.
    quint64 generation = 0;
};

namespace {

// A transport whose client is made again when the selected backend changes.
AuthenticationManager::Transport selectedTransport(std::shared_ptr<AccountServices::Selection> selection,
                                                   std::shared_ptr<const TokenProvider> token) {
    // Per-transport cache of the last client made and the generation it was made at, shared by
    // every copy of the returned callable.
    struct Cell {
        std::shared_ptr<NetworkClient> client;
        quint64 generation = 0;
    };
    auto cell = std::make_shared<Cell>();
    return [selection, token, cell](QByteArray method, QString path, std::optional<QJsonObject> body,
                                    bool requiresAuth) {
        // Handles the first call, or a backend that has changed since. For example, the cell holds
        // generation 0 and the selection holds 1 after one setBackend, so a client for the new
        // connection is made and the cell records 1.
        if (!cell->client || cell->generation != selection->generation) {
            cell->client = std::make_shared<NetworkClient>(selection->connection, token);
            cell->generation = selection->generation;
        }
        // A request already in flight keeps its old client through send's own shared_ptr copy.
        return send(cell->client, std::move(method), std::move(path), std::move(body), requiresAuth);
    };
}

} // namespace

// Unlike selectedTransport, this transport stays bound to one client and does not follow
// setBackend.
AuthenticationManager::Transport backendTransport(std::shared_ptr<NetworkClient> client) {
    return [client](QByteArray method, QString path, std::optional<QJsonObject> body, bool requiresAuth) {
        return send(client, std::move(method), std::move(path), std::move(body), requiresAuth);
    };
}

// Members initialize in declaration order. That puts m_options before the keychain built from it,
// and the keychain before the device-id service made from it. The selection starts at the
// configured backend with generation 0.
AccountServices::AccountServices(SettingsStore& settings, Options options)
    : m_settings(settings)
    , m_options(std::move(options))
    , m_keychain(std::make_shared<KeychainService>(m_options.secureStoreDirectory,
                                                   m_options.fileOnlySecureStore
                                                       ? KeychainService::Backend::fileOnly
                                                       : KeychainService::Backend::secretServiceOrFile))
    , m_deviceIds(std::make_shared<DeviceIDService>(*m_keychain))
    , m_selection(std::make_shared<Selection>(Selection{m_options.backend, 0})) {}

AccountServices::~AccountServices() = default;

// The hooks capture shared pointers rather than this, so they keep the selection, store and
// device-id service alive. The settings pointer, though, is only valid while the SettingsStore
// lives.
AuthenticationManager::Dependencies AccountServices::dependencies() {
    AuthenticationManager::Dependencies deps;
    deps.settings = &m_settings;
    // Called with the manager's token provider; the clients this transport makes carry that
    // provider.
    deps.makeTransport = [selection = m_selection](AuthenticationManager::TokenProvider token) {
        return selectedTransport(selection, makeTokenProvider(std::move(token)));
    };
    deps.deviceId = [keychain = m_keychain, deviceIds = m_deviceIds] {
        return deviceIdentifier(keychain, deviceIds);
    };
    deps.readSecureToken = [keychain = m_keychain] { return readSecureToken(keychain); };
    deps.saveSecureToken = [keychain = m_keychain](QString token) {
        return saveSecureToken(keychain, std::move(token));
    };
    deps.removeSecureToken = [keychain = m_keychain] { return removeSecureToken(keychain); };
    return deps;
}

AuthenticationManager::Transport AccountServices::anonymousTransport() {
    // Shares m_selection with the manager's transport, so it also follows setBackend.
    return selectedTransport(m_selection, makeTokenProvider({}));
}

void AccountServices::setBackend(BackendConnection connection) {
    m_selection->connection = std::move(connection);
    // Only the counter bump makes existing transports rebuild their client; changing the
    // connection alone would leave cached clients on the old backend.
    ++m_selection->generation;
}

void AccountServices::useConfiguredBackend() {
    setBackend(m_options.backend);
}

const BackendConnection& AccountServices::backend() const {
    // Returns a reference into the shared Selection, so a later setBackend changes what it refers
    // to.
    return m_selection->connection;
}

QCoro::Task<std::optional<QString>> AccountServices::readToken() {
    return readSecureToken(m_keychain);
}

} // namespace quorvel
