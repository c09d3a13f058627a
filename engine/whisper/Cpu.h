// CPU feature dispatch: which of our kernels run on this machine.
#pragma once

#include <optional>
#include <string_view>

namespace quorvel::whisper {

// Instruction sets our own kernels are compiled for; chosen once at start from the running CPU.
enum class CpuLevel { generic = 0, avx2 = 1, avx512 = 2 };

CpuLevel detectedCpuLevel();
CpuLevel activeCpuLevel();
const char* cpuLevelName(CpuLevel level);
// The level named "generic", "avx2" or "avx512"; none for any other name.
std::optional<CpuLevel> cpuLevelFromName(std::string_view name);
// Selects a lower level than detected (tests compare variants; the engine's configuration does the
// same when an engine is created). A level above the detected one is clamped. Not thread-safe:
// call before work.
void setCpuLevel(CpuLevel level);

// Machine's hardware threads (at least 1).
int defaultThreadCount();

} // namespace quorvel::whisper
