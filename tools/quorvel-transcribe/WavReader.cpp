/*
 * Loads a whole WAV file into memory, walks its RIFF chunks in order, checks the fmt chunk and
 * turns the first data chunk after it into mono float samples. Only 16-bit PCM at 16000 Hz is
 * accepted, and each problem is thrown as std::runtime_error prefixed with the path by the fail
 * helper.
 */
#include "WavReader.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace quorvel::tools {

namespace {
uint32_t le32(const unsigned char* p) {
    // The top byte is widened to uint32_t before the 24-bit shift so a byte of 0x80 or more never
    // shifts into an int's sign bit.
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}
uint16_t le16(const unsigned char* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}
} // namespace

std::vector<float> readWav16k(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot open audio file " + path);
    const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                           std::istreambuf_iterator<char>());
    auto fail = [&](const std::string& why) { return std::runtime_error(path + ": " + why); };
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
        std::memcmp(bytes.data() + 8, "WAVE", 4) != 0)
        throw fail("not a RIFF/WAVE file");

    int channels = 0;
    bool haveFormat = false;
    std::size_t pos = 12;
    // Each chunk is an 8-byte header, a four-character id and then a little-endian body size,
    // followed by the body.
    while (pos + 8 <= bytes.size()) {
        const unsigned char* chunk = bytes.data() + pos;
        const uint32_t size = le32(chunk + 4);
        const std::size_t body = pos + 8;
        // Non-data chunks must fit in the file; a data chunk may claim more than remains and is
        // clamped below.
        if (size > bytes.size() - body && std::memcmp(chunk, "data", 4) != 0)
            throw fail("chunk runs past the end of the file");
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            if (size < 16)
                throw fail("format chunk too short");
            const unsigned char* f = bytes.data() + body;
            const uint16_t format = le16(f);
            channels = le16(f + 2);
            const uint32_t rate = le32(f + 4);
            // Bits per sample sit at byte 14 of the format body, after format, channels, rate,
            // byte rate and block align.
            const uint16_t bits = le16(f + 14);
            if (format != 1)
                throw fail("only PCM WAV is supported (format " + std::to_string(format) + ")");
            if (bits != 16)
                throw fail("only 16-bit samples are supported (" + std::to_string(bits) + " bits)");
            if (rate != 16000)
                throw fail("sample rate must be 16000 Hz (" + std::to_string(rate) + ")");
            // Keeps the frame-size divisor below from being zero.
            if (channels < 1)
                throw fail("no channels");
            haveFormat = true;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            if (!haveFormat)
                throw fail("data chunk before format chunk");
            // A streamed file may carry a placeholder size: take what is there.
            const std::size_t available = std::min<std::size_t>(size, bytes.size() - body);
            // Bytes short of a whole frame are dropped; 10 bytes of stereo data, at 4 bytes per
            // frame, give 2 frames.
            const std::size_t frames = available / (2u * channels);
            std::vector<float> samples(frames);
            for (std::size_t i = 0; i < frames; ++i) {
                float sum = 0.0f;
                for (int c = 0; c < channels; ++c) {
                    const auto v = static_cast<int16_t>(le16(bytes.data() + body + (i * channels + c) * 2));
                    sum += static_cast<float>(v) / 32768.0f;
                }
                // Channels are averaged, so a left sample of 16384 and a right of -16384 give 0.0.
                samples[i] = sum / static_cast<float>(channels);
            }
            return samples;
        }
        // An odd-sized body is followed by one pad byte, which is skipped to reach the next
        // header.
        pos = body + size + (size & 1);
    }
    throw fail("no data chunk");
}

} // namespace quorvel::tools
