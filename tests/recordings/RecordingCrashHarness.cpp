// Writes a tone through OpusRecordingWriter until it is killed: the crash test runs it as a child,
// waits for the line saying how much audio is on disk, and kills it with SIGKILL.
#include "recordings/OpusRecordingWriter.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s FILE SECONDS\n", argv[0]);
        return 2;
    }
    const double seconds = std::atof(argv[2]);
    constexpr int rate = quorvel::OpusRecordingWriter::kSampleRate;
    quorvel::OpusRecordingWriter writer(QString::fromLocal8Bit(argv[1]));
    std::vector<float> buffer(rate / 10);
    int64_t sample = 0;
    const auto total = static_cast<int64_t>(seconds * rate);
    while (sample < total) {
        for (float& value : buffer)
            value = 0.3f * float(std::sin(2.0 * std::numbers::pi * 440.0 * double(sample++) / rate));
        writer.append(buffer);
    }
    // Pages reach the file once a second: wait for all but the last second and a half, as in the
    // middle of a long recording.
    const int64_t wanted = total - 3 * rate / 2;
    while (writer.durableSamples() < wanted)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::printf("%lld\n", static_cast<long long>(writer.durableSamples()));
    std::fflush(stdout);
    // The process stays alive, writer open, until it is killed.
    std::getchar();
    std::this_thread::sleep_for(std::chrono::hours(1));
    return 0;
}
