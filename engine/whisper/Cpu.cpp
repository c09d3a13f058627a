/*
 * Detects once which instruction-set level the running CPU supports. The first call to
 * activeCpuLevel or setCpuLevel sets the active level from that detection, lowered by QUORVEL_CPU
 * when it is set. Afterwards, setCpuLevel may choose any level up to the detected one. Kernels
 * read activeCpuLevel to choose between their generic and AVX2 paths.
 */
#include "engine/whisper/Cpu.h"

#include <cstdlib>
#include <cstring>
#include <thread>

namespace quorvel::whisper {

namespace {

CpuLevel detect() {
    __builtin_cpu_init();
    // avx512 also needs FMA and F16C, and a CPU with AVX2 but no FMA or F16C reports generic.
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c"))
        return CpuLevel::avx512;
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c"))
        return CpuLevel::avx2;
    return CpuLevel::generic;
}

CpuLevel initialLevel() {
    CpuLevel level = detectedCpuLevel();
    if (const char* forced = std::getenv("QUORVEL_CPU")) {
        CpuLevel wanted = level;
        if (std::strcmp(forced, "generic") == 0)
            wanted = CpuLevel::generic;
        else if (std::strcmp(forced, "avx2") == 0)
            wanted = CpuLevel::avx2;
        else if (std::strcmp(forced, "avx512") == 0)
            wanted = CpuLevel::avx512;
        // The environment variable can only lower the level, because the enum values order generic
        // < avx2 < avx512. "avx512" on an avx2 machine stays avx2, and an unrecognised value
        // leaves it unchanged.
        if (wanted < level)
            level = wanted;
    }
    return level;
}

CpuLevel& activeLevelRef() {
    static CpuLevel level = initialLevel();
    return level;
}

} // namespace

CpuLevel detectedCpuLevel() {
    static const CpuLevel level = detect();
    return level;
}

CpuLevel activeCpuLevel() {
    return activeLevelRef();
}

void setCpuLevel(CpuLevel level) {
    // Clamped: asking for avx512 on a machine detected as avx2 sets avx2.
    activeLevelRef() = level > detectedCpuLevel() ? detectedCpuLevel() : level;
}

const char* cpuLevelName(CpuLevel level) {
    switch (level) {
    case CpuLevel::avx512:
        return "avx512";
    case CpuLevel::avx2:
        return "avx2";
    case CpuLevel::generic:
        break;
    }
    return "generic";
}

int defaultThreadCount() {
    const unsigned n = std::thread::hardware_concurrency();
    // hardware_concurrency returns 0 when it cannot tell, so the count falls back to 1.
    return n == 0 ? 1 : static_cast<int>(n);
}

} // namespace quorvel::whisper
