# What makes a build from nothing (CI, a fresh machine) fast without slowing the edit-compile loop.
# HACKING.md "Build speed" has the rules and the measurements behind them.

# Off by default: a warm compiler cache already skips the header parsing a precompiled header saves,
# and a forced include hides a missing #include. scripts/test (a cold build) turns it on.
option(QUORVEL_PCH "Precompile the Qt and standard-library headers of the big targets" OFF)

# lld links a test program in about half the time of the BFD linker and does not change what is
# linked; an edit of the core library relinks every suite, so incremental builds gain too.
option(QUORVEL_LLD "Link with lld when the compiler can use it" ON)
if(QUORVEL_LLD)
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=lld QUORVEL_HAVE_LLD)
  if(QUORVEL_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

# Only the standard library and third-party headers belong in these sets: a header of ours here
# would rebuild a whole library on every edit of it. Core never sees QtWidgets (its include path
# poisons them), so the widget set is separate.
set(QUORVEL_PCH_STD
  <algorithm> <atomic> <chrono> <cmath> <functional> <map> <memory> <mutex> <optional> <span>
  <string> <utility> <vector>)
set(QUORVEL_PCH_QT_CORE
  <QByteArray> <QDateTime> <QDir> <QFile> <QFileInfo> <QHash> <QJsonArray> <QJsonDocument>
  <QJsonObject> <QList> <QObject> <QPointer> <QRegularExpression> <QString> <QStringList> <QTimer>
  <QUrl> <QUuid>)
set(QUORVEL_PCH_QT_APP
  ${QUORVEL_PCH_QT_CORE} <QFuture> <QNetworkAccessManager> <QNetworkReply> <QTextCursor>
  <QTextDocument> <QCoroTask>)
set(QUORVEL_PCH_QT_WIDGETS
  ${QUORVEL_PCH_QT_APP} <QApplication> <QHBoxLayout> <QLabel> <QLineEdit> <QPushButton>
  <QToolButton> <QVBoxLayout> <QWidget>)
set(QUORVEL_PCH_TEST <gmock/gmock.h> <gtest/gtest.h> <QTemporaryDir>)

# quorvel_precompile_headers(target SET...): precompile the named sets (STD, QT_CORE, QT_APP,
# QT_WIDGETS, TEST) for one target's own sources.
function(quorvel_precompile_headers target)
  if(NOT QUORVEL_PCH)
    return()
  endif()
  set(headers "")
  foreach(set IN LISTS ARGN)
    list(APPEND headers ${QUORVEL_PCH_${set}})
  endforeach()
  list(REMOVE_DUPLICATES headers)
  target_precompile_headers(${target} PRIVATE ${headers})
endfunction()
