#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QUrl>

namespace quorvel {

// The application's configuration, read once at start and handed to whatever needs a value.
// Built-in defaults < $XDG_CONFIG_HOME/quorvel/quorvel.conf (INI, "section/key") < environment.
// A value that is not acceptable (plain HTTP to another machine, a speed that is no number, …) is
// skipped in favour of the next lower source and reported in `problems`.
struct AppConfig {
    // Backend base URL: an HTTPS origin followed by "/api/v1", no trailing slash.
    QUrl backendUrl;
    // An extra CA certificate (PEM file) trusted for the backend, for a self-signed local server.
    QString caCertificateFile;
    // Request-signing key shared with the backend (a secret: never logged).
    QString signingKey;
    QString googleClientId;
    // Google's installed-application clients send a secret in the token exchange; it protects
    // nothing (every copy of the program has it) but is still never logged.
    QString googleClientSecret;
    QUrl googleAuthorizationEndpoint;
    QUrl googleTokenEndpoint;
    // Pages opened in the browser; by default the backend's own pages.
    QUrl signUpPage;
    QUrl termsPage;
    QUrl privacyPage;
    // Model hub the speech models come from, and the repository used unless the user chose one.
    QUrl hubEndpoint;
    QString defaultModelRepository;
    // Where the settings store (notes, settings, account) lives.
    QString dataDirectory;
    // A WAV file played as the only microphone (machines without one, tests) and how much faster
    // than real time it plays.
    QString fakeMicrophoneFile;
    double fakeMicrophoneSpeed = 1.0;
    // Highest instruction set of the speech engine's kernels ("generic", "avx2", "avx512"); empty:
    // the best the processor has.
    QString cpuLevel;
    // Debug log lines go to standard error.
    bool debug = false;
    // Light or dark whatever the desktop asks (screenshots, desktops without a portal); by
    // default the desktop's setting is followed.
    enum class ColorScheme { desktop, light, dark };
    ColorScheme colorScheme = ColorScheme::desktop;

    // One line per refused value, naming its source; nothing secret is quoted.
    QStringList problems;

    // The built-in values alone (tests, and the parts of a program that run before loading).
    static AppConfig defaults();
    // Reads the configuration file named by the environment's XDG_CONFIG_HOME (or HOME/.config),
    // then the environment itself.
    static AppConfig load(const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment());
    // The same with an explicit file, which may be missing.
    static AppConfig load(const QString& configFile, const QProcessEnvironment& environment);

    static QString configFilePath(const QProcessEnvironment& environment);
    // Where the settings store lives when nothing is configured.
    static QString standardDataDirectory();
};

// Whether an address may carry application traffic: HTTPS anywhere, plain HTTP only to this
// machine (localhost or a loopback address).
bool isAcceptableServiceUrl(const QUrl& url);

} // namespace quorvel
