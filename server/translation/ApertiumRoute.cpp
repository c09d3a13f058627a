/*
 * Chooses the installed modes that carry a text between two Whisper languages. It uses the direct
 * mode when the pair table has one, and otherwise two modes joined at the pivot language that the
 * most installed directions touch.
 */
#include "translation/ApertiumRoute.h"

namespace quorvel::server::apertium {

namespace {

QString pairOf(const QString& source, const QString& target) {
    return source + u'-' + target;
}

} // namespace

Route shortestRoute(const QHash<QString, QString>& modeByPair, const QString& source, const QString& target) {
    if (source == target)
        return {};
    if (const auto direct = modeByPair.constFind(pairOf(source, target)); direct != modeByPair.cend())
        return {{*direct}, {}};

    // Each pair counts once for both of its languages: with en-es, es-en and es-it, es scores 3
    // and en scores 2.
    QHash<QString, int> directions; // language → installed directions from or to it
    for (auto it = modeByPair.cbegin(); it != modeByPair.cend(); ++it) {
        ++directions[it.key().section(u'-', 0, 0)];
        ++directions[it.key().section(u'-', 1, 1)];
    }
    Route best;
    int bestDirections = -1;
    for (auto it = modeByPair.cbegin(); it != modeByPair.cend(); ++it) {
        if (it.key().section(u'-', 0, 0) != source)
            continue;
        const QString pivot = it.key().section(u'-', 1, 1);
        const auto second = modeByPair.constFind(pairOf(pivot, target));
        if (second == modeByPair.cend())
            continue;
        const int weight = directions.value(pivot);
        // Against the starting -1 the first candidate always wins; a later one replaces it only
        // with more directions, or with as many and a lower code.
        if (weight > bestDirections || (weight == bestDirections && pivot < best.pivot)) {
            best = {{it.value(), second.value()}, pivot};
            bestDirections = weight;
        }
    }
    return best;
}

} // namespace quorvel::server::apertium
