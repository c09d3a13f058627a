// How the microphone pickers name the inputs: monitor sources after the output they listen to,
// microphones first, no two entries alike.
#include "transcription/AudioInputNames.h"
#include "support/Printers.h"

#include <gtest/gtest.h>

using namespace quorvel;
using engine::AudioDevice;

namespace {

// One table row: the inputs and outputs handed to nameAudioInputs, and the names expected back in
// the order the result must list them.
struct NamingCase {
    const char* what;
    QList<AudioDevice> inputs;
    QList<AudioDevice> outputs;
    QStringList names;
};

// Lets gtest print a failing parameter as its description instead of a byte dump of the struct.
void PrintTo(const NamingCase& c, std::ostream* os) {
    *os << c.what;
}

class AudioInputNaming : public ::testing::TestWithParam<NamingCase> {};

// Each row is checked twice: the names must match in content and order, and the entries must still
// be the rows' own devices.
TEST_P(AudioInputNaming, NamesAndOrders) {
    const NamingCase& c = GetParam();
    SCOPED_TRACE(c.what);
    QStringList names;
    // The result is kept whole because the second check below needs the device ids as well as the
    // names.
    const QList<AudioDevice> named = nameAudioInputs(c.inputs, c.outputs);
    for (const AudioDevice& device : named)
        names.append(device.name);
    EXPECT_EQ(names, c.names);
    // Renaming and reordering never change which device an entry opens.
    ASSERT_EQ(named.size(), c.inputs.size());
    // Together with the size assertion, each returned entry's id must belong to one of the inputs.
    // An entry that was invented, or whose id was altered while being renamed, fails here.
    for (const AudioDevice& device : named) {
        const auto original = std::find_if(c.inputs.begin(), c.inputs.end(),
                                           [&](const AudioDevice& input) { return input.id == device.id; });
        // Streams the unmatched id, since the expectation alone would only show iterator values.
        EXPECT_NE(original, c.inputs.end()) << device.id.toStdString();
    }
}

// Monitor ids in the cases are built by appending ".monitor" to these output ids. That link is
// what lets the expected names tie a monitor to its output.
const QString kSink = QStringLiteral("alsa_output.pci-0000_00_1f.3.analog-stereo");
const QString kUsbSink = QStringLiteral("alsa_output.usb-Headset-00.analog-stereo");
const QString kMic = QStringLiteral("alsa_input.pci-0000_00_1f.3.analog-stereo");

// Gtest parameter names may hold only letters, digits and underscores, so cases are named by index
// and the descriptions reach the output through PrintTo. In the third case, the microphones keep
// their server order (Internal, then Headset). The monitors follow in their own server order: the
// USB monitor is listed first, so "Monitor of Headset" precedes "Monitor of Speakers".
INSTANTIATE_TEST_SUITE_P(
    Inputs, AudioInputNaming,
    ::testing::Values(
        NamingCase{
            "a monitor takes the name of its output, whatever the server wrote",
            {{kSink + ".monitor", "Monitor von Eingebautes Audio"}, {kMic, "Built-in Audio Analog Stereo"}},
            {{kSink, "Built-in Audio Analog Stereo"}},
            {"Built-in Audio Analog Stereo", "Monitor of Built-in Audio Analog Stereo"}},
        NamingCase{"without its output listed, the server's monitor name stays one prefix long",
                   {{kSink + ".monitor", "Monitor of Speakers"}, {kUsbSink + ".monitor", "Headset"}},
                   {},
                   {"Monitor of Speakers", "Monitor of Headset"}},
        NamingCase{
            "monitors come after every microphone, each group in the server's order",
            {{kUsbSink + ".monitor", ""},
             {kMic, "Internal Microphone"},
             {kSink + ".monitor", ""},
             {"alsa_input.usb-Headset-00.mono", "Headset Microphone"}},
            {{kSink, "Speakers"}, {kUsbSink, "Headset"}},
            {"Internal Microphone", "Headset Microphone", "Monitor of Headset", "Monitor of Speakers"}},
        NamingCase{"a monitor with neither a description nor an output is named by its output's id",
                   {{kSink + ".monitor", " "}},
                   {},
                   {"Monitor of " + kSink}},
        NamingCase{"two inputs with one name are told apart, or the second could never be picked",
                   {{"usb-1", "USB Audio"}, {"usb-2", "USB Audio"}, {"usb-3", "USB Audio"}},
                   {},
                   {"USB Audio", "USB Audio (2)", "USB Audio (3)"}},
        NamingCase{"a device that merely mentions monitors is a microphone",
                   {{"alsa_input.studio-monitor-mic", "Monitor Mic"}},
                   {},
                   {"Monitor Mic"}},
        NamingCase{"no inputs, no entries", {}, {{kSink, "Speakers"}}, {}}),
    [](const ::testing::TestParamInfo<NamingCase>& info) { return "case" + std::to_string(info.index); });

} // namespace
