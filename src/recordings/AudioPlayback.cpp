/*
 * Implements AudioPlayback on Qt Multimedia with a QMediaPlayer and a QAudioOutput that are made
 * only on first use. Until then every query answers as idle (not playing, position and duration
 * 0), and play, pause and seek do nothing. The rate is kept and applied when the player is made.
 * Player signals are forwarded as the interface's own.
 */
#include "recordings/AudioPlayback.h"

#include <QAudioOutput>
#include <QMediaPlayer>
#include <QUrl>

namespace quorvel {

void preferMediaBackend() {
    // An existing QT_MEDIA_BACKEND value is kept as it is.
    if (qEnvironmentVariableIsEmpty("QT_MEDIA_BACKEND"))
        qputenv("QT_MEDIA_BACKEND", "ffmpeg");
}

MediaAudioPlayback::MediaAudioPlayback(QObject* parent)
    : AudioPlayback(parent) {}

MediaAudioPlayback::~MediaAudioPlayback() = default;

QMediaPlayer* MediaAudioPlayback::player() {
    if (m_player)
        return m_player;
    m_player = new QMediaPlayer(this);
    m_output = new QAudioOutput(this);
    m_player->setAudioOutput(m_output);
    // A rate set before the player existed is applied here.
    m_player->setPlaybackRate(m_rate);
    connect(m_player, &QMediaPlayer::positionChanged, this, &AudioPlayback::positionChanged);
    connect(m_player, &QMediaPlayer::durationChanged, this, &AudioPlayback::durationChanged);
    connect(m_player, &QMediaPlayer::playbackStateChanged, this, [this](QMediaPlayer::PlaybackState state) {
        emit playingChanged(state == QMediaPlayer::PlayingState);
    });
    // A reported error and media that turns out invalid both end in failed.
    connect(m_player, &QMediaPlayer::errorOccurred, this,
            [this](QMediaPlayer::Error error, const QString& text) {
                if (error != QMediaPlayer::NoError)
                    emit failed(text);
            });
    connect(m_player, &QMediaPlayer::mediaStatusChanged, this, [this](QMediaPlayer::MediaStatus status) {
        if (status == QMediaPlayer::InvalidMedia)
            emit failed(m_player->errorString());
    });
    return m_player;
}

void MediaAudioPlayback::setSource(const QString& path) {
    // Clearing the source before any file was set does not create the player.
    if (path.isEmpty() && !m_player)
        return;
    player()->setSource(path.isEmpty() ? QUrl() : QUrl::fromLocalFile(path));
}

void MediaAudioPlayback::play() {
    if (m_player)
        m_player->play();
}

void MediaAudioPlayback::pause() {
    if (m_player)
        m_player->pause();
}

bool MediaAudioPlayback::isPlaying() const {
    return m_player && m_player->playbackState() == QMediaPlayer::PlayingState;
}

qint64 MediaAudioPlayback::position() const {
    return m_player ? m_player->position() : 0;
}

qint64 MediaAudioPlayback::duration() const {
    return m_player ? m_player->duration() : 0;
}

void MediaAudioPlayback::setPosition(qint64 milliseconds) {
    if (m_player)
        m_player->setPosition(milliseconds);
}

void MediaAudioPlayback::setRate(double rate) {
    m_rate = rate;
    if (m_player)
        m_player->setPlaybackRate(rate);
}

} // namespace quorvel
