// quorvel-server: the backend of the Quorvel application.
#include "admin/UserCommands.h"
#include "app/ServerApp.h"
#include "auth/Crypto.h"
#include "core/Config.h"

#include "core/Log.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QProcessEnvironment>
#include <QSocketNotifier>
#include <QTextStream>

#include <csignal>
#include <cstdio>
#include <optional>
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

struct CommandLine {
    QStringList positional; // "serve" | "user" ACTION [EMAIL]
    QString configFile;
    Config overrides; // settings given as options; they win over the file and the environment
    bool help = false;
};

// Options map onto the settings they override; the help text above documents them.
std::optional<CommandLine> parseCommandLine(const QStringList& arguments, QTextStream& err) {
    struct ValueOption {
        const char* name;
        const char* setting; // nullptr: handled apart
    };
    static const ValueOption valueOptions[] = {
        {"listen", "server/listen"},   {"data-dir", "server/data_dir"}, {"tls-cert", "server/tls_cert"},
        {"tls-key", "server/tls_key"}, {"database", "server/database"}, {"config", nullptr},
    };
    struct FlagOption {
        const char* name;
        const char* setting;
    };
    static const FlagOption flagOptions[] = {{"insecure-http", "server/insecure_http"},
                                             {"dev", "server/dev"}};

    QCommandLineParser parser;
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")}, {});
    parser.addOption(help);
    for (const ValueOption& o : valueOptions)
        parser.addOption(QCommandLineOption(QString::fromLatin1(o.name), {}, QStringLiteral("value")));
    for (const FlagOption& o : flagOptions)
        parser.addOption(QCommandLineOption(QString::fromLatin1(o.name)));

    if (!parser.parse(arguments)) {
        const QStringList unknown = parser.unknownOptionNames();
        if (!unknown.isEmpty()) {
            const QString& name = unknown.first();
            err << "unknown option " << (name.size() == 1 ? "-" : "--") << name << " (see --help)\n";
        } else {
            QString text = parser.errorText();
            if (text.endsWith(QLatin1Char('.')))
                text.chop(1);
            err << text << " (see --help)\n";
        }
        return std::nullopt;
    }
    CommandLine cli;
    cli.help = parser.isSet(help);
    cli.positional = parser.positionalArguments();
    for (const ValueOption& o : valueOptions) {
        const QString name = QString::fromLatin1(o.name);
        if (!parser.isSet(name))
            continue;
        if (o.setting)
            cli.overrides.set(QString::fromLatin1(o.setting), parser.value(name));
        else
            cli.configFile = parser.value(name);
    }
    for (const FlagOption& o : flagOptions) {
        if (parser.isSet(QString::fromLatin1(o.name)))
            cli.overrides.set(QString::fromLatin1(o.setting), true);
    }
    return cli;
}

// Built-in defaults < configuration file < environment < command line.
std::optional<Config> loadConfiguration(const CommandLine& cli, QTextStream& err) {
    Config config;
    if (!cli.configFile.isEmpty()) {
        QString error;
        if (!config.loadFile(cli.configFile, &error)) {
            err << error << '\n';
            return std::nullopt;
        }
    }
    config.applyEnvironment(QProcessEnvironment::systemEnvironment());
    for (const QString& key : cli.overrides.keys())
        config.set(key, cli.overrides.value(key));
    return config;
}

// Stop cleanly on SIGINT/SIGTERM so the database is closed properly.
void quitOnTerminationSignals(QCoreApplication& app) {
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, g_signalPipe) == 0) {
        auto* notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, &app);
        QObject::connect(notifier, &QSocketNotifier::activated, &app, [] { QCoreApplication::quit(); });
        std::signal(SIGINT, onSignal);
        std::signal(SIGTERM, onSignal);
    }
    std::signal(SIGPIPE, SIG_IGN);
}

int serve(QCoreApplication& app, const Config& config, QTextStream& err) {
    quitOnTerminationSignals(app);
    ServerApp server(config);
    QString error;
    if (!server.start(&error)) {
        err << "quorvel-server: " << error << '\n';
        return 1;
    }
    return app.exec();
}

} // namespace

int main(int argc, char** argv) {
    // Databases, secrets and keys created here are the owner's alone.
    ::umask(077);
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("quorvel-server"));
    QTextStream out(stdout);
    QTextStream err(stderr);

    if (!crypto::initialise()) {
        err << "libsodium could not be initialised\n";
        return 1;
    }
    const auto cli = parseCommandLine(app.arguments(), err);
    if (!cli)
        return 2;
    if (cli->help) {
        printHelp(out);
        return 0;
    }
    const auto config = loadConfiguration(*cli, err);
    if (!config)
        return 2;

    const QString command = cli->positional.value(0);
    if (command == QLatin1String("user")) {
        QTextStream in(stdin);
        const int rc = runUserCommand(*config, cli->positional.mid(1), in, out, err);
        out.flush();
        err.flush();
        return rc;
    }
    if (command != QLatin1String("serve") || cli->positional.size() != 1) {
        err << "usage: quorvel-server serve|user ... (see --help)\n";
        return 2;
    }
    routeQtMessagesToLog();
    return serve(app, *config, err);
}
