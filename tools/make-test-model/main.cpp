// quorvel-make-test-model: writes a Whisper model with seeded random weights in the real file format, or
// (--from) quantises an existing f16 model file.
#include "engine/whisper/ModelWriter.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace quorvel::whisper;

namespace {

// Prints the synopsis to standard error and returns 2, the status main passes on for every bad or
// missing option.
int usage() {
    std::fprintf(
        stderr,
        "usage: quorvel-make-test-model --out FILE [--config tiny-en|base|small|small-multilingual]\n"
        "                               [--type f32|f16|q8_0|q5_0|q5_1|q4_0|q4_1] [--seed N]\n"
        "       quorvel-make-test-model --from F16_MODEL --out FILE --type q8_0|q5_0|q5_1|q4_0|q4_1\n");
    return 2;
}

} // namespace

// Every option takes a value, so arguments are read in pairs; a final option with nothing after
// it, or any unrecognised word, ends the run with the usage text.
int main(int argc, char** argv) {
    std::string out, from, config = "tiny-en", type = "f16";
    uint64_t seed = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc)
            return usage();
        if (a == "--out")
            out = argv[++i];
        else if (a == "--config")
            config = argv[++i];
        else if (a == "--type")
            type = argv[++i];
        else if (a == "--from")
            from = argv[++i];
        else if (a == "--seed")
            seed = std::strtoull(argv[++i], nullptr, 10);
        else
            return usage();
    }
    if (out.empty())
        return usage();
    // The named configuration sets the model's shape; its matrixType is then overwritten by
    // --type, which defaults to f16.
    TestModelConfig cfg;
    if (config == "tiny-en")
        cfg = TestModelConfig::tinyEn();
    else if (config == "base")
        cfg = TestModelConfig::base();
    else if (config == "small")
        cfg = TestModelConfig::small(false);
    else if (config == "small-multilingual")
        cfg = TestModelConfig::small(true);
    else
        return usage();
    // The --type string is compared with the name each listed tensor type reports, so "q5_1" picks
    // TensorType::q5_1; a string matching none of them leaves known false.
    bool known = false;
    for (TensorType t : {TensorType::f32, TensorType::f16, TensorType::q8_0, TensorType::q5_0,
                         TensorType::q5_1, TensorType::q4_0, TensorType::q4_1})
        if (type == tensorTypeName(t)) {
            cfg.matrixType = t;
            known = true;
        }
    if (!known)
        return usage();
    // Quantising an existing file with --from is allowed only to types whose blocks hold 32
    // elements.
    if (!from.empty() && typeBlockElements(cfg.matrixType) != 32)
        return usage();
    // Failures while reading or writing a model arrive as exceptions and become a one-line message
    // and status 1.
    try {
        if (!from.empty())
            quantiseModelFile(from, out, cfg.matrixType);
        else
            writeRandomModel(out, cfg, seed);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quorvel-make-test-model: %s\n", e.what());
        return 1;
    }
    return 0;
}
