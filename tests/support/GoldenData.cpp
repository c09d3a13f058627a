#include "support/GoldenData.h"

#include <QString>

namespace quorvel::test {

std::filesystem::path sharedDir() {
    const QString shared = qEnvironmentVariable("QUORVEL_SHARED_DIR");
    return shared.isEmpty() ? std::filesystem::path(QUORVEL_SHARED_DEFAULT)
                            : std::filesystem::path(shared.toStdString());
}

std::filesystem::path goldenDir() {
    const std::filesystem::path golden = sharedDir() / "golden";
    // The generated golden model is in every complete copy; a folder without it is not usable.
    return std::filesystem::exists(golden / "random-tiny-en.ggml.bin") ? golden : std::filesystem::path{};
}

} // namespace quorvel::test
