// An AudioPlayback that plays nothing: the test moves its position and reads what it was asked.
#pragma once

#include "recordings/AudioPlayback.h"

namespace quorvel::test {

class ScriptedPlayback : public AudioPlayback {
public:
    void setSource(const QString& path) override {
        source = path;
        if (path.isEmpty())
            stopAt(0);
    }
    void play() override { setPlaying(true); }
    void pause() override { setPlaying(false); }
    bool isPlaying() const override { return playing; }
    qint64 position() const override { return at; }
    qint64 duration() const override { return length; }
    void setPosition(qint64 milliseconds) override {
        seeks.append(milliseconds);
        moveTo(milliseconds);
    }
    void setRate(double value) override { rate = value; }

    // What a playing device reports as it goes.
    void moveTo(qint64 milliseconds) {
        at = milliseconds;
        emit positionChanged(at);
    }
    void stopAt(qint64 milliseconds) {
        at = milliseconds;
        playing = false;
    }
    void setPlaying(bool value) {
        if (playing == value)
            return;
        playing = value;
        emit playingChanged(playing);
    }

    QString source;
    bool playing = false;
    qint64 at = 0;
    qint64 length = 0;
    double rate = 1.0;
    QList<qint64> seeks;
};

} // namespace quorvel::test
