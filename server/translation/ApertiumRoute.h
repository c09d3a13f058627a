#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

namespace quorvel::server::apertium {

// The installed modes that carry a text from one language to another: one direct mode, or, when no
// direct mode is installed, two through a pivot language (en → es → it).
struct Route {
    QStringList modes; // in the order they run; empty when the pair cannot be served
    QString pivot;     // Whisper code of the language in between; empty for a direct route

    bool isEmpty() const { return modes.isEmpty(); }
};

// The shortest route from source to target over the installed directions (Whisper pair → mode name,
// as discoverModes gives them): a direct mode when there is one, else one pivot. Among several
// pivots the one with the most installed directions wins (the language the pairs are built around,
// where the data is richest), then the lower code, so the choice does not depend on hash order.
Route shortestRoute(const QHash<QString, QString>& modeByPair, const QString& source, const QString& target);

} // namespace quorvel::server::apertium
