/*
 * Names the audio inputs for the pickers. Monitor inputs get "Monitor of " plus their output's
 * name, and other inputs keep their trimmed name, or their id when that name is blank. Monitors
 * are placed after the microphones, and repeated names get a number suffix. recordingInput then
 * finds the stored name in that list.
 */
#include "transcription/AudioInputNames.h"

#include <QSet>

namespace quorvel {

namespace {

const QString kMonitorIdSuffix = QStringLiteral(".monitor");

bool isMonitor(const engine::AudioDevice& device) {
    return device.id.endsWith(kMonitorIdSuffix);
}

QString monitorName(const engine::AudioDevice& input, const QList<engine::AudioDevice>& outputs) {
    // The ".monitor" suffix is dropped: "sink1.monitor" gives "sink1", which is then matched
    // against the output ids.
    const QString outputId = input.id.chopped(kMonitorIdSuffix.size());
    for (const engine::AudioDevice& output : outputs) {
        if (output.id == outputId && !output.name.trimmed().isEmpty())
            return kMonitorNamePrefix + output.name.trimmed();
    }
    // When no output with a name matches, the input's own name is used with any existing prefix
    // removed so it is not doubled. When that is blank, the output id is used.
    QString described = input.name.trimmed();
    if (described.startsWith(kMonitorNamePrefix))
        described = described.mid(kMonitorNamePrefix.size());
    return kMonitorNamePrefix + (described.isEmpty() ? outputId : described);
}

} // namespace

QList<engine::AudioDevice> nameAudioInputs(const QList<engine::AudioDevice>& inputs,
                                           const QList<engine::AudioDevice>& outputs) {
    QList<engine::AudioDevice> microphones;
    QList<engine::AudioDevice> monitors;
    for (const engine::AudioDevice& input : inputs) {
        if (isMonitor(input))
            monitors.append({input.id, monitorName(input, outputs)});
        else
            microphones.append({input.id, input.name.trimmed().isEmpty() ? input.id : input.name.trimmed()});
    }
    QList<engine::AudioDevice> named = microphones + monitors;
    QSet<QString> taken;
    for (engine::AudioDevice& device : named) {
        QString name = device.name;
        // Numbering starts at 2. Two "USB Mic" entries become "USB Mic" and "USB Mic (2)". The
        // loop goes on to "(3)" if "(2)" is already a real name.
        for (int n = 2; taken.contains(name); ++n)
            name = QStringLiteral("%1 (%2)").arg(device.name).arg(n);
        device.name = name;
        taken.insert(name);
    }
    return named;
}

std::optional<engine::AudioDevice> recordingInput(const QList<engine::AudioDevice>& inputs,
                                                  const QString& chosen) {
    for (const engine::AudioDevice& device : inputs) {
        // The first exact name match wins; without one, the first input is used.
        if (device.name == chosen)
            return device;
    }
    if (inputs.isEmpty())
        return std::nullopt;
    return inputs.first();
}

} // namespace quorvel
