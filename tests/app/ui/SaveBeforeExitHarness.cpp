// The main window's note editor with the process's save-before-exit guard, as the application
// wires them: makes a note, types into it, says "typed" on standard output and waits to be ended.
// The pause and the bound of the editor's commits never come, so only the guard can save.
#include "app/MainContentViewMacOS.h"
#include "app/ui/MainWindowView.h"
#include "base/SaveBeforeExit.h"
#include "base/SettingsStore.h"
#include "notes/NoteStore.h"
#include "notes/ui/SessionContentEditorView.h"

#include <QApplication>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <cstdio>

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <settings.sqlite> <text>\n", argv[0]);
        return 2;
    }
    quorvel::SettingsStore settings(QString::fromLocal8Bit(argv[1]));
    quorvel::MainContentViewMacOS state(settings);
    quorvel::MainWindowView window(state);
    quorvel::SaveBeforeExit saveBeforeExit([&state, &settings] {
        state.notes().flushPendingSaves();
        settings.flush();
    });
    window.show();
    window.editor()->setCommitDelays(3'600'000, 3'600'000);
    QTimer::singleShot(0, &window, [&] {
        state.notes().createNewSession();
        QTest::keyClicks(window.editor()->body(), QString::fromLocal8Bit(argv[2]));
        std::printf("typed\n");
        std::fflush(stdout);
    });
    return app.exec();
}
