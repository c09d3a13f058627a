#pragma once

#include "engine/EngineTypes.h"

#include <QList>
#include <QString>

#include <optional>

namespace quorvel {

// "Monitor of " — the name prefix of an input that records what an output plays.
inline const QString kMonitorNamePrefix = QStringLiteral("Monitor of ");

// The audio inputs as the microphone pickers list them. A monitor source (PulseAudio and
// PipeWire publish one per output, its id the output's id followed by ".monitor") is named
// "Monitor of " + the output's name, whatever wording the sound server used, and listed after
// the microphones so that the first entry, the default choice, is a microphone. Names are
// unique: the pickers store a name and find the device by it.
QList<engine::AudioDevice> nameAudioInputs(const QList<engine::AudioDevice>& inputs,
                                           const QList<engine::AudioDevice>& outputs);

// The input a recording uses: the chosen one while it is plugged in, else the first input (the
// default choice), the stored choice left as it is so the chosen one is used again once it is
// back; none when there is no input at all.
std::optional<engine::AudioDevice> recordingInput(const QList<engine::AudioDevice>& inputs,
                                                  const QString& chosen);

} // namespace quorvel
