// Models the golden data describes but does not store (quantised tiny-en, the 128-bin "v3-tiny" layout),
// made on first use in the build folder and checked against their published digests. The v3-tiny file
// comes from the golden folder's generator, which needs python3 with numpy; its f32 sinusoid table goes
// through the platform's sin/cos, which may round a few values differently from the machine that published
// the digests, so for it (and the files quantised from it) a different digest is a note, not a failure.
#pragma once

#include "engine/whisper/Model.h"
#include "engine/whisper/ModelWriter.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <unistd.h>

namespace quorvel::whisper::testing {

struct GoldenModel {
    std::string path;       // empty when it cannot be made here
    std::string skipReason; // why not
    std::string note;       // e.g. a generated file whose digest differs from the published one
};

inline std::string sha256Of(const std::filesystem::path& file) {
    const std::string cmd = "sha256sum '" + file.string() + "' 2>/dev/null";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[128];
        while (std::fgets(buf, sizeof buf, p))
            out += buf;
        ::pclose(p);
    }
    return out.substr(0, out.find(' '));
}

// name: "tiny-en-q8_0", "tiny-en-q5_0", "v3-tiny-f16", "v3-tiny-q8_0", "v3-tiny-q5_0".
inline GoldenModel goldenModel(const std::filesystem::path& golden, const std::string& name) {
    namespace fs = std::filesystem;
    struct Recipe {
        const char* source; // model it is quantised from, or null for the generator
        TensorType type;
        const char* sha256;
    };
    static const std::map<std::string, Recipe> recipes = {
        {"tiny-en-q8_0",
         {"tiny-en-f16", TensorType::q8_0,
          "4604d5977f8e497acea5cff4337194b4f0fc21eb67f6cbe0e0f8e1c26d9540f9"}},
        {"tiny-en-q5_0",
         {"tiny-en-f16", TensorType::q5_0,
          "542985dc5e67efee8bc9cf1c9ff9e5b636449cdcc95e8d514ef1f36e319ff97d"}},
        {"v3-tiny-f16",
         {nullptr, TensorType::f16, "53d115c42aa836d26bbd47a2b2d011231e61f3fcd581cfe28eae29c52a3b5166"}},
        {"v3-tiny-q8_0",
         {"v3-tiny-f16", TensorType::q8_0,
          "663b8b67a5c88a9aadf21b53b5b61e3ad28429b5176e9a0e39e2c984e9091669"}},
        {"v3-tiny-q5_0",
         {"v3-tiny-f16", TensorType::q5_0,
          "97beb71f4d3d611ef91cf5d1ea27737708843e0c1cabf7a4fd617c7fb2f0bdf9"}},
    };
    static std::recursive_mutex mutex; // a quantised file first makes its source
    std::lock_guard lock(mutex);
    if (name == "tiny-en-f16")
        return {(golden / "random-tiny-en.ggml.bin").string(), {}, {}};
    const auto it = recipes.find(name);
    if (it == recipes.end())
        return {{}, "no recipe for " + name, {}};
    const Recipe& r = it->second;
    const fs::path dir = QUORVEL_TEST_MODEL_DIR;
    const fs::path path = dir / ("random-" + name + ".ggml.bin");
    const bool generated = name.starts_with("v3-tiny");
    const fs::path made = dir / (path.filename().string() + ".made"); // a generated file's own digest
    if (fs::exists(path)) {
        const std::string digest = sha256Of(path);
        if (digest == r.sha256)
            return {path.string(), {}, {}};
        std::ifstream in(made);
        std::string recorded;
        if (generated && std::getline(in, recorded) && recorded == digest)
            return {
                path.string(), {}, name + ": sha256 " + digest + " differs from the published " + r.sha256};
    }
    fs::create_directories(dir);
    // Written under a private name and renamed, so test programs running side by side never read half a file.
    const fs::path tmp = dir / (path.filename().string() + "." + std::to_string(::getpid()) + ".tmp");
    if (r.source) {
        const GoldenModel source = goldenModel(golden, r.source);
        if (source.path.empty())
            return source;
        quantiseModelFile(source.path, tmp.string(), r.type);
    } else {
        // The first python3 on the path may be a private installation without numpy; the system one is tried
        // too.
        std::string python;
        for (const char* candidate : {"python3", "/usr/bin/python3"})
            if (std::system((std::string(candidate) + " -c 'import numpy' >/dev/null 2>&1").c_str()) == 0) {
                python = candidate;
                break;
            }
        if (python.empty())
            return {{},
                    "python3 with numpy is needed to generate " + name + " (scripts/setup-deps installs it)",
                    {}};
        const std::string cmd = python + " '" + (golden / "make_random_whisper_ggml.py").string() +
                                "' --config v3-tiny --out '" + tmp.string() + "' >/dev/null";
        if (std::system(cmd.c_str()) != 0)
            return {{}, "the golden generator failed for " + name, {}};
    }
    fs::rename(tmp, path);
    const std::string digest = sha256Of(path);
    if (digest == r.sha256)
        return {path.string(), {}, {}};
    if (!generated)
        throw WhisperError(name + " was made with sha256 " + digest + ", the golden data expects " +
                           r.sha256);
    std::ofstream(made) << digest << "\n";
    return {path.string(), {}, name + ": sha256 " + digest + " differs from the published " + r.sha256};
}

} // namespace quorvel::whisper::testing
