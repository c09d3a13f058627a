// quorvel-server: the backend of the Quorvel application.
#include "admin/UserCommands.h"
#include "app/ServerApp.h"
#include "auth/Crypto.h"
#include "core/Config.h"

#include <QCoreApplication>
#include <QProcessEnvironment>
#include <QSocketNotifier>
#include <QTextStream>

#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace quorvel::server;

namespace {

int g_signalPipe[2] = {-1, -1};

void onSignal(int) {
    const char c = 1;
    [[maybe_unused]] auto n = ::write(g_signalPipe[1], &c, 1);
}

void printHelp(QTextStream& out) {
    out << "Usage:\n"
           "  quorvel-server serve --data-dir DIR [--listen ADDRESS:PORT] [--config FILE]\n"
           "                 [--tls-cert FILE --tls-key FILE | --insecure-http] [--dev] [--database URL]\n"
           "  quorvel-server user add EMAIL --data-dir DIR     (password read from standard input)\n"
           "  quorvel-server user list --data-dir DIR\n"
           "  quorvel-server user delete EMAIL --data-dir DIR\n"
           "\n"
           "Options:\n"
           "  --listen ADDRESS:PORT  address to serve on (default 127.0.0.1:8443; port 0 = any free port)\n"
           "  --data-dir DIR         data directory: SQLite database, generated token secret\n"
           "  --config FILE          configuration file, INI ([section] key=value) or JSON ({\"section\": "
           "{...}})\n"
           "  --tls-cert FILE        PEM certificate chain for HTTPS\n"
           "  --tls-key FILE         PEM private key for HTTPS\n"
           "  --insecure-http        plain HTTP; only accepted on a loopback address\n"
           "  --dev                  development mode: password-reset answers also carry dev_code\n"
           "  --database URL         postgresql://USER:PASSWORD@HOST:PORT/DB[?sslmode=...] or sqlite:PATH\n"
           "                         (default: SQLite file quorvel.sqlite3 in the data directory)\n"
           "  -h, --help             this text\n"
           "\n"
           "Once the port is bound and the database is ready, one line is printed on standard output:\n"
           "  quorvel-server listening on https://ADDRESS:PORT/api/v1\n"
           "Log lines (JSON, one per line) go to standard error.\n"
           "\n"
           "Settings (file key section/key; environment QUORVEL_<SECTION>_<KEY>; command line wins over\n"
           "environment, environment over the file). Short environment names: QUORVEL_SIGNING_KEY,\n"
           "QUORVEL_JWT_SECRET, QUORVEL_DATABASE_URL, QUORVEL_SMTP_PASSWORD, QUORVEL_GOOGLE_CLIENT_ID,\n"
           "QUORVEL_TRANSLATION_API_KEY.\n";
    for (const SettingInfo& s : knownSettings()) {
        out << "  " << QString::fromLatin1(s.key).leftJustified(36) << ' ' << s.help;
        if (*s.defaultValue)
            out << " [default " << s.defaultValue << "]";
        out << '\n';
    }
}

} // namespace

int main(int argc, char** argv) {
    // Databases, secrets and keys created here are the owner's alone.
    ::umask(077);
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("quorvel-server"));
    QTextStream out(stdout);
    QTextStream err(stderr);
    QTextStream in(stdin);

    if (!crypto::initialise()) {
        err << "libsodium could not be initialised\n";
        return 1;
    }

    const QStringList args = app.arguments().mid(1);
    QStringList positional;
    Config cli;
    QString configFile;
    static const QHash<QString, QString> valueOptions = {
        {QStringLiteral("--listen"), QStringLiteral("server/listen")},
        {QStringLiteral("--data-dir"), QStringLiteral("server/data_dir")},
        {QStringLiteral("--tls-cert"), QStringLiteral("server/tls_cert")},
        {QStringLiteral("--tls-key"), QStringLiteral("server/tls_key")},
        {QStringLiteral("--database"), QStringLiteral("server/database")},
    };
    for (int i = 0; i < args.size(); ++i) {
        QString arg = args[i];
        QString inlineValue;
        bool hasInline = false;
        if (arg.startsWith(QLatin1String("--")) && arg.contains(QLatin1Char('='))) {
            inlineValue = arg.mid(arg.indexOf(QLatin1Char('=')) + 1);
            arg = arg.left(arg.indexOf(QLatin1Char('=')));
            hasInline = true;
        }
        if (arg == QLatin1String("-h") || arg == QLatin1String("--help")) {
            printHelp(out);
            return 0;
        }
        if (arg == QLatin1String("--insecure-http")) {
            cli.set(QStringLiteral("server/insecure_http"), true);
        } else if (arg == QLatin1String("--dev")) {
            cli.set(QStringLiteral("server/dev"), true);
        } else if (valueOptions.contains(arg) || arg == QLatin1String("--config")) {
            if (!hasInline && i + 1 >= args.size()) {
                err << arg << " needs a value\n";
                return 2;
            }
            const QString value = hasInline ? inlineValue : args[++i];
            if (arg == QLatin1String("--config"))
                configFile = value;
            else
                cli.set(valueOptions.value(arg), value);
        } else if (arg.startsWith(QLatin1Char('-'))) {
            err << "unknown option " << arg << " (see --help)\n";
            return 2;
        } else {
            positional << arg;
        }
    }

    Config config;
    if (!configFile.isEmpty()) {
        QString error;
        if (!config.loadFile(configFile, &error)) {
            err << error << '\n';
            return 2;
        }
    }
    config.applyEnvironment(QProcessEnvironment::systemEnvironment());
    for (const QString& key : cli.keys())
        config.set(key, cli.value(key));

    const QString command = positional.value(0);
    if (command == QLatin1String("user")) {
        out.flush();
        const int rc = runUserCommand(config, positional.mid(1), in, out, err);
        out.flush();
        err.flush();
        return rc;
    }
    if (command != QLatin1String("serve") || positional.size() != 1) {
        err << "usage: quorvel-server serve|user ... (see --help)\n";
        return 2;
    }

    // Stop cleanly on SIGINT/SIGTERM so the database is closed properly.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, g_signalPipe) == 0) {
        auto* notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, &app);
        QObject::connect(notifier, &QSocketNotifier::activated, &app, [] { QCoreApplication::quit(); });
        std::signal(SIGINT, onSignal);
        std::signal(SIGTERM, onSignal);
    }
    std::signal(SIGPIPE, SIG_IGN);

    ServerApp server(config);
    QString error;
    if (!server.start(&error)) {
        err << "quorvel-server: " << error << '\n';
        return 1;
    }
    return app.exec();
}
