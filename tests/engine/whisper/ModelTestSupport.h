// Helpers shared by the inference tests: WAV and raw float readers, generated
// models in a temporary folder.
#pragma once

#include "engine/whisper/ModelWriter.h"
#include "support/GoldenData.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <string>
#include <unistd.h>
#include <vector>

namespace quorvel::whisper::testing {

namespace fs = std::filesystem;

inline std::vector<char> readBytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + p.string());
    return {std::istreambuf_iterator<char>(in), {}};
}

inline std::vector<float> readFloats(const fs::path& p) {
    const std::vector<char> b = readBytes(p);
    std::vector<float> v(b.size() / 4);
    std::memcpy(v.data(), b.data(), v.size() * 4);
    return v;
}

// 16-bit PCM mono WAV → samples / 32768 (walks the RIFF chunks to find "data").
inline std::vector<float> readWav(const fs::path& p) {
    const std::vector<char> b = readBytes(p);
    if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(b.data() + 8, "WAVE", 4) != 0)
        throw std::runtime_error("not a WAV file: " + p.string());
    size_t pos = 12;
    while (pos + 8 <= b.size()) {
        uint32_t len;
        std::memcpy(&len, b.data() + pos + 4, 4);
        if (std::memcmp(b.data() + pos, "data", 4) == 0) {
            const size_t n = std::min<size_t>(len, b.size() - pos - 8) / 2;
            std::vector<float> out(n);
            for (size_t i = 0; i < n; ++i) {
                int16_t s;
                std::memcpy(&s, b.data() + pos + 8 + 2 * i, 2);
                out[i] = static_cast<float>(s) / 32768.0f;
            }
            return out;
        }
        pos += 8 + len + (len & 1);
    }
    throw std::runtime_error("no data chunk in " + p.string());
}

// The integer array under "key" in a JSON text (flat arrays only).
inline std::vector<int> jsonIntArray(const std::string& json, const std::string& key) {
    const std::regex re("\"" + key + "\"\\s*:\\s*\\[([^\\]]*)\\]");
    std::smatch m;
    if (!std::regex_search(json, m, re))
        throw std::runtime_error("no array " + key);
    std::vector<int> out;
    const std::string body = m[1];
    const std::regex num("-?[0-9]+");
    for (auto it = std::sregex_iterator(body.begin(), body.end(), num); it != std::sregex_iterator(); ++it)
        out.push_back(std::stoi(it->str()));
    return out;
}

// A folder of this test process, removed at exit.
inline const fs::path& scratchDir() {
    struct Dir {
        fs::path path;
        Dir()
            : path(fs::temp_directory_path() / ("quorvel-whisper-model-test-" + std::to_string(::getpid()))) {
            fs::create_directories(path);
        }
        ~Dir() {
            std::error_code ec;
            fs::remove_all(path, ec);
        }
    };
    static Dir dir;
    return dir.path;
}

// Generated models are written once per tag and test process.
inline std::string generatedModel(const std::string& tag, const TestModelConfig& cfg, uint64_t seed) {
    static std::map<std::string, std::string> made;
    auto it = made.find(tag);
    if (it != made.end())
        return it->second;
    const fs::path& dir = scratchDir();
    const std::string path = (dir / (tag + ".bin")).string();
    writeRandomModel(path, cfg, seed);
    made[tag] = path;
    return path;
}

} // namespace quorvel::whisper::testing
