// CPU feature dispatch: which of our kernels run on this machine.
#pragma once

namespace quorvel::whisper {

// Instruction sets our own kernels are compiled for; chosen once at start from the running CPU.
enum class CpuLevel { generic = 0, avx2 = 1, avx512 = 2 };

CpuLevel detectedCpuLevel();
CpuLevel activeCpuLevel();
const char* cpuLevelName(CpuLevel level);
// Selects a lower level than detected (tests compare variants; QUORVEL_CPU=generic|avx2|avx512 does
// the same at start). A level above the detected one is clamped. Not thread-safe: call before work.
void setCpuLevel(CpuLevel level);

// Machine's hardware threads (at least 1).
int defaultThreadCount();

} // namespace quorvel::whisper
