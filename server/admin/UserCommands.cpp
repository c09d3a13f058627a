/*
 * Runs the server's account commands from the command line against the configured database.
 * Arguments are checked first; then openDatabase opens and migrates the database, and a UserStore
 * lists, deletes or creates accounts. Exit code 2 means bad usage or input, 1 a failure while
 * running, and 0 success.
 */
#include "admin/UserCommands.h"

#include "app/ServerApp.h"
#include "auth/AuthService.h"
#include "auth/Crypto.h"
#include "auth/UserStore.h"
#include "core/Database.h"
#include "core/JsonInput.h"

#include <QDateTime>

#include <termios.h>
#include <unistd.h>

namespace quorvel::server {

int runUserCommand(const Config& config, const QStringList& args, QTextStream& in, QTextStream& out,
                   QTextStream& err) {
    const QString action = args.value(0);
    if (action != QLatin1String("add") && action != QLatin1String("list") &&
        action != QLatin1String("delete")) {
        err << "usage: quorvel-server user add EMAIL | user list | user delete EMAIL  (--data-dir DIR)\n";
        return 2;
    }
    // list takes no e-mail, while add and delete take exactly one; extra arguments are refused.
    if ((action == QLatin1String("list") && args.size() != 1) ||
        (action != QLatin1String("list") && args.size() != 2)) {
        err << "usage: quorvel-server user " << action << (action == QLatin1String("list") ? "" : " EMAIL")
            << "\n";
        return 2;
    }
    // One of the two settings must say where the database is before anything is opened.
    if (config.string(QStringLiteral("server/data_dir")).isEmpty() &&
        config.string(QStringLiteral("server/database")).isEmpty()) {
        err << "--data-dir (or --database) is required\n";
        return 2;
    }
    QString error;
    std::unique_ptr<Database> db = openDatabase(config, &error);
    if (!db) {
        err << error << "\n";
        return 1;
    }
    UserStore users(*db);
    try {
        if (action == QLatin1String("list")) {
            for (const UserRecord& u : users.list()) {
                // Prints one tab-separated line per account: id, e-mail, creation time as UTC ISO
                // 8601, and "password" when a hash is stored or "google" otherwise.
                out << u.id << '\t' << u.email << '\t'
                    << QDateTime::fromMSecsSinceEpoch(u.createdAtMs, Qt::UTC).toString(Qt::ISODate) << '\t'
                    << (u.passwordHash ? "password" : "google") << '\n';
            }
            return 0;
        }
        const QString email = args.value(1);
        if (action == QLatin1String("delete")) {
            if (!users.remove(email)) {
                err << "no account with that address\n";
                return 1;
            }
            out << "deleted " << email << '\n';
            return 0;
        }
        // The address is checked before the password is read, so a bad address never waits for
        // input.
        if (!isValidEmail(email)) {
            err << "not a valid e-mail address\n";
            return 2;
        }
        // Typed at a terminal, the password is not echoed.
        const bool terminal = ::isatty(STDIN_FILENO);
        termios saved{};
        // Echo is turned off only when standard input is a terminal whose settings could be read.
        // The prompt goes to err, so standard output carries only results.
        if (terminal && ::tcgetattr(STDIN_FILENO, &saved) == 0) {
            termios quiet = saved;
            quiet.c_lflag &= ~tcflag_t(ECHO);
            ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
            err << "Password: ";
            err.flush();
        }
        // One line is the whole password; piped input is read with no prompt.
        QString password = in.readLine();
        if (terminal) {
            ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
            err << "\n";
        }
        // The password is checked before it is hashed.
        if (const QString problem = AuthService::passwordProblem(password); !problem.isEmpty()) {
            err << problem << " (the password is read from standard input)\n";
            return 2;
        }
        UserRecord user;
        user.email = email;
        user.passwordHash = crypto::hashPassword(password);
        if (!user.passwordHash) {
            err << "cannot hash the password\n";
            return 1;
        }
        // create returns false when the address is already taken.
        if (!users.create(user)) {
            err << "an account with that address already exists\n";
            return 1;
        }
        out << "created " << user.id << ' ' << email << '\n';
        return 0;
    } catch (const DatabaseError& e) {
        err << "database error: " << e.what() << '\n';
        return 1;
    }
}

} // namespace quorvel::server
