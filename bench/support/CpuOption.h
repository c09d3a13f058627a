// The --cpu option of the speech engine's benchmarks: the highest instruction set their kernels may
// use, as quorvel-transcribe takes it. Google Benchmark refuses flags it does not know, so the option
// is taken out of the arguments before they reach it.
#pragma once

#include "engine/whisper/Cpu.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::bench {

// Removes "--cpu LEVEL" or "--cpu=LEVEL" from argv and returns LEVEL; exits with status 2 for a level
// other than generic, avx2 or avx512.
inline std::optional<std::string> takeCpuOption(int& argc, char** argv) {
    std::optional<std::string> level;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--cpu" && i + 1 < argc) {
            level = argv[++i];
        } else if (arg.starts_with("--cpu=")) {
            level = std::string(arg.substr(6));
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    argv[argc] = nullptr;
    if (level && !whisper::cpuLevelFromName(*level)) {
        std::fprintf(stderr, "--cpu takes generic, avx2 or avx512\n");
        std::exit(2);
    }
    return level;
}

} // namespace quorvel::bench
