// Which installed modes a pair runs through: direct when possible, else one pivot language.
#include "translation/ApertiumRoute.h"
#include "support/Printers.h"

#include <gtest/gtest.h>

using namespace quorvel::server::apertium;

TEST(ApertiumRoute, DirectModeFirstThenOnePivotByTheBestConnectedLanguage) {
    // es is the hub with five directions; ca has four.
    const QHash<QString, QString> modes{
        {"en-es", "eng-spa"}, {"es-en", "spa-eng"}, {"es-it", "spa-ita"}, {"it-es", "ita-spa"},
        {"en-ca", "eng-cat"}, {"ca-it", "cat-ita"}, {"ca-en", "cat-eng"}, {"ro-es", "ro-es"},
        {"fr-ca", "fra-cat"}, {"gl-pt", "gl-pt"},
    };
    struct Case {
        const char* source;
        const char* target;
        QStringList route;
        const char* pivot;
    };
    const Case cases[] = {
        {"en", "es", {"eng-spa"}, ""},              // direct, even where pivots exist too
        {"en", "it", {"eng-spa", "spa-ita"}, "es"}, // es and ca both connect: the hub wins
        {"it", "en", {"ita-spa", "spa-eng"}, "es"}, // the other way round
        {"ro", "en", {"ro-es", "spa-eng"}, "es"},   // a one-way pair as the first leg
        {"fr", "it", {"fra-cat", "cat-ita"}, "ca"}, // the only pivot, however small
        {"en", "ro", {}, ""},                       // ro is reached from nowhere
        {"en", "pt", {}, ""},                       // only gl leads to pt, and nothing to gl
        {"gl", "es", {}, ""},                       // gl reaches pt only, pt reaches nothing
        {"en", "en", {}, ""},                       // no mode leads from a language to itself
        {"xx", "es", {}, ""},
    };
    for (const Case& c : cases) {
        const Route r = shortestRoute(modes, QString::fromLatin1(c.source), QString::fromLatin1(c.target));
        EXPECT_EQ(r.modes, c.route) << c.source << "→" << c.target;
        EXPECT_EQ(r.pivot, QString::fromLatin1(c.pivot)) << c.source << "→" << c.target;
        EXPECT_EQ(r.isEmpty(), c.route.isEmpty());
    }
}

TEST(ApertiumRoute, PivotsWithEqualConnectionsAreChosenByCode) {
    // bb and cc connect aa to dd with as many directions each: the lower code wins, whatever the
    // hash order.
    const QHash<QString, QString> modes{
        {"aa-cc", "m-ac"},
        {"cc-dd", "m-cd"},
        {"aa-bb", "m-ab"},
        {"bb-dd", "m-bd"},
    };
    const Route r = shortestRoute(modes, QStringLiteral("aa"), QStringLiteral("dd"));
    EXPECT_EQ(r.pivot, QStringLiteral("bb"));
    EXPECT_EQ(r.modes, QStringList({"m-ab", "m-bd"}));
}
