// quorvel-transcribe: transcribes audio files with a Whisper model file and prints or writes the text,
// subtitles or JSON.

#include "JsonWriter.h"
#include "Speakers.h"

#include "engine/WhisperEngine.h"
#include "engine/diarization/TranscriptSpeakers.h"

#include "engine/whisper/Cpu.h"
#include "engine/whisper/SegmentFormat.h"

#include <QCoreApplication>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

using namespace quorvel::whisper;

namespace {

// Printed after every option error, and ahead of kHelp for --help.
const char* const kUsage =
    "usage: quorvel-transcribe --model FILE --audio FILE [--audio FILE ...] [--language CODE]\n"
    "                          [--task transcribe|translate] [--prompt TEXT] [--timestamps]\n"
    "                          [--word-timestamps] [--beam-size N] [--best-of N] [--temperature T]\n"
    "                          [--no-fallback] [--threads N] [--workers N] [--cpu generic|avx2|avx512]\n"
    "                          [--output txt|srt|vtt|json] [--output-dir DIR] [--max-line-length N]\n"
    "                          [--speakers N|auto] [--speakers-only]\n"
    "                          [--json] [--dump-mel FILE] [--dump-first-logits FILE]\n";

// The option texts shown by --help; the ranges quoted here are those parse enforces, and the
// statuses 0, 1 and 2 are those of main, fail and usageError.
const char* const kHelp =
    "Transcribes audio files with a Whisper model file and prints the text.\n"
    "\n"
    "  --model FILE              Whisper model in the single-file ggml format (required)\n"
    "  --audio FILE              audio or video file of any kind FFmpeg reads: WAV, MP3, M4A, OGG, FLAC,\n"
    "                            ...; converted to 16 kHz mono (required; repeat it for several files,\n"
    "                            transcribed one after the other with the model loaded once)\n"
    "  --task TASK               transcribe (default) or translate: write the speech in English\n"
    "                            (multilingual models only)\n"
    "  --prompt TEXT             text the transcript continues: names, spelling, punctuation style\n"
    "  --beam-size N             beam search with N beams, 1 to 8 (default 1: greedy)\n"
    "  --best-of N               candidates sampled at each fallback temperature, 1 to 8 (default 5)\n"
    "  --language CODE           language of the speech (\"en\", \"de\", ...); multilingual models\n"
    "                            detect it from the first 30 s when not given; English-only models\n"
    "                            take only \"en\"\n"
    "  --timestamps              decode with timestamps; prints one line per segment:\n"
    "                            \"[HH:MM:SS.mmm --> HH:MM:SS.mmm] text\"\n"
    "  --word-timestamps         compute word timings (listed under each segment's \"words\" with --json)\n"
    "  --temperature T           sampling temperature of the first attempt, 0 to 1 (default 0: greedy)\n"
    "  --no-fallback             never retry a window at a higher temperature (by default a window whose\n"
    "                            text is too repetitive or too improbable is retried up to 5 times,\n"
    "                            0.2 warmer each time)\n"
    "  --threads N               compute threads, 1 to 256 (default: the machine's cores)\n"
    "  --workers N               cut the audio at pauses into about N pieces of at least 30 s (at most\n"
    "                            10 min) and transcribe them on N parallel workers, 1 to 64, sharing the\n"
    "                            threads (default: one pass over the whole file); segment times stay\n"
    "                            those of the whole file\n"
    "  --cpu LEVEL               highest instruction set the kernels use: generic, avx2 or avx512\n"
    "                            (default: the best this processor has; a higher one than it has is\n"
    "                            lowered to that)\n"
    "  --output FORMAT           txt (one line per segment), srt (SubRip), vtt (WebVTT) or json (as\n"
    "                            --json); srt and vtt turn timestamps on. Printed to standard output\n"
    "                            (JSON: one object per line and file) unless --output-dir is given\n"
    "  --output-dir DIR          write each result to DIR, named after its audio file with the\n"
    "                            format's extension (talk.m4a -> DIR/talk.srt)\n"
    "  --max-line-length N       wrap txt, srt and vtt lines at N characters, between words\n"
    "                            (default 0: a segment is one line)\n"
    "  --speakers N|auto         tell who speaks: auto finds the number of speakers, N (1 to 8) takes\n"
    "                            that many; segments where the speaker changes are cut at the word\n"
    "                            nearest the change (with --word-timestamps); text lines start with\n"
    "                            \"Speaker N: \" and JSON segments get \"speaker\" (from 0)\n"
    "  --speakers-only           decode no text (no --model needed): print, for each file, {\"turns\": "
    "[{\"start\": s,\n"
    "                            \"end\": s, \"speaker\": i}, ...]}, speakers from 0 (with --speakers N,\n"
    "                            that many; automatic otherwise)\n"
    "  --json                    print one JSON object instead: text, language, segments (id, seek,\n"
    "                            start, end, text, tokens, token_logprobs, temperature, avg_logprob,\n"
    "                            compression_ratio, no_speech_prob, words), timings (mel_ms,\n"
    "                            encoder_ms, decoder_ms, total_ms, decoded_tokens, windows, fallbacks)\n"
    "  --dump-mel FILE           write the first window's log-mel spectrogram to FILE: n_mels x 3000\n"
    "                            float32 little-endian, row-major by mel bin\n"
    "  --dump-first-logits FILE  write the n_vocab float32 logits of the first decoder step after the\n"
    "                            prompt [start of transcript, (language, task,) no-timestamps] to FILE\n"
    "  -h, --help                show this help\n"
    "\n"
    "When standard error is a terminal, the progress of each file is shown there.\n"
    "\n"
    "Exit status: 0 on success, 1 when the model, an audio file or an output file cannot be used (the\n"
    "other audio files are still transcribed), 2 for bad options.\n";

// text stands for txt; json is chosen by either --output json or --json.
enum class OutputFormat { text, srt, vtt, json };

// Every option as parsed; the defaults here are what an absent option leaves.
struct Arguments {
    std::string model;
    std::vector<std::string> audio;
    // nullopt leaves the language to the engine; an empty code is rejected in parse.
    std::optional<std::string> language;
    DecodingTask task = DecodingTask::transcribe;
    std::string prompt;
    int beamSize = 1;
    int bestOf = 5;
    // nullopt means neither --output nor --json was given, and rendered then prints plain text or
    // timestamped lines.
    std::optional<OutputFormat> output;
    std::string outputDir;
    int maxLineLength = 0;
    bool timestamps = false;
    bool wordTimestamps = false;
    float temperature = 0.0f;
    bool noFallback = false;
    // 0 when --threads is absent; passed unchanged to both the engine and the diarizer.
    int threads = 0;
    // 0 when --workers is absent, which decodingOptions maps to no chunking.
    int workers = 0;
    // Empty when --cpu is absent; otherwise a name cpuLevelFromName accepts.
    std::string cpu;
    std::string dumpMel;
    std::string dumpFirstLogits;
    std::optional<int> speakers; // 0: automatic
    bool speakersOnly = false;
};

// Status 2 marks bad options, apart from the 1 that fail uses.
[[noreturn]] void usageError(const std::string& message) {
    std::cerr << "quorvel-transcribe: " << message << "\n" << kUsage;
    std::exit(2);
}

Arguments parse(int argc, char** argv) {
    Arguments args;
    // Takes the next argument as the option's value and advances the loop index past it, so the
    // for loop does not read it again as an option.
    auto valueOf = [&](int& i) -> std::string {
        if (i + 1 >= argc)
            usageError(std::string(argv[i]) + " needs a value");
        return argv[++i];
    };
    // Accepts only a whole decimal number in [lowest, highest]: with 1 and 256, "8" gives 8 while
    // "", "8x" and "0" end the run.
    auto countOf = [&](int& i, long lowest, long highest, const char* what) {
        const std::string name = argv[i];
        const std::string v = valueOf(i);
        char* end = nullptr;
        const long n = std::strtol(v.c_str(), &end, 10);
        if (end == v.c_str() || *end != '\0' || n < lowest || n > highest)
            usageError(name + " takes " + what + " from " + std::to_string(lowest) + " to " +
                       std::to_string(highest));
        return static_cast<int>(n);
    };
    // Options are read left to right and a repeated one overwrites the earlier value, except
    // --audio, which appends; --json and --output both set output, so whichever comes last wins.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--model") {
            args.model = valueOf(i);
        } else if (a == "--audio") {
            args.audio.push_back(valueOf(i));
        } else if (a == "--task") {
            const std::string v = valueOf(i);
            if (v != "transcribe" && v != "translate")
                usageError("--task takes transcribe or translate");
            args.task = v == "translate" ? DecodingTask::translate : DecodingTask::transcribe;
        } else if (a == "--prompt") {
            args.prompt = valueOf(i);
        } else if (a == "--beam-size") {
            // Beam size and best-of share the kMaxBeamSize limit.
            args.beamSize = countOf(i, 1, kMaxBeamSize, "a count");
        } else if (a == "--best-of") {
            args.bestOf = countOf(i, 1, kMaxBeamSize, "a count");
        } else if (a == "--output") {
            const std::string v = valueOf(i);
            if (v == "txt")
                args.output = OutputFormat::text;
            else if (v == "srt")
                args.output = OutputFormat::srt;
            else if (v == "vtt")
                args.output = OutputFormat::vtt;
            else if (v == "json")
                args.output = OutputFormat::json;
            else
                usageError("--output takes txt, srt, vtt or json");
        } else if (a == "--output-dir") {
            args.outputDir = valueOf(i);
            if (args.outputDir.empty())
                usageError("--output-dir takes a folder");
        } else if (a == "--max-line-length") {
            args.maxLineLength = countOf(i, 0, 10000, "a length");
        } else if (a == "--language") {
            args.language = valueOf(i);
            if (args.language->empty())
                usageError("--language takes a language code");
        } else if (a == "--timestamps") {
            args.timestamps = true;
        } else if (a == "--word-timestamps") {
            args.wordTimestamps = true;
        } else if (a == "--temperature") {
            const std::string v = valueOf(i);
            char* end = nullptr;
            args.temperature = std::strtof(v.c_str(), &end);
            // The negated range test also rejects NaN, for which both comparisons are false.
            if (end == v.c_str() || *end != '\0' || !(args.temperature >= 0.0f && args.temperature <= 1.0f))
                usageError("--temperature takes a number from 0 to 1");
        } else if (a == "--no-fallback") {
            args.noFallback = true;
        } else if (a == "--threads") {
            args.threads = countOf(i, 1, 256, "a count");
        } else if (a == "--workers") {
            args.workers = countOf(i, 1, 64, "a count");
        } else if (a == "--cpu") {
            args.cpu = valueOf(i);
            // The name is only checked here; main passes the string itself to the engine
            // configuration.
            if (!cpuLevelFromName(args.cpu))
                usageError("--cpu takes generic, avx2 or avx512");
        } else if (a == "--json") {
            args.output = OutputFormat::json;
        } else if (a == "--dump-mel") {
            args.dumpMel = valueOf(i);
        } else if (a == "--dump-first-logits") {
            args.dumpFirstLogits = valueOf(i);
        } else if (a == "--speakers") {
            args.speakers = quorvel::tools::parseSpeakerCount(valueOf(i));
            if (!args.speakers)
                usageError("--speakers takes auto or a count from 1 to 8");
        } else if (a == "--speakers-only") {
            args.speakersOnly = true;
        } else if (a == "--help" || a == "-h") {
            // Prints and exits with 0 at once, before required options are checked and without
            // reading the options after it.
            std::cout << kUsage << "\n" << kHelp;
            std::exit(0);
        } else {
            usageError("unknown option " + a);
        }
    }
    // These checks run after the whole command line, so options may come in any order;
    // --speakers-only is the one case that needs no --model.
    if (args.audio.empty() || (args.model.empty() && !args.speakersOnly))
        usageError("--model and --audio are required");
    // File names in the folder take the format's extension, so a folder without a format is
    // rejected.
    if (!args.outputDir.empty() && !args.output)
        usageError("--output-dir needs --output");
    // The dumps come from the first audio file only, so they are allowed only when there is one.
    if ((!args.dumpMel.empty() || !args.dumpFirstLogits.empty()) && args.audio.size() > 1)
        usageError("--dump-mel and --dump-first-logits take one --audio");
    return args;
}

// Writes the floats' bytes in memory order with no header; the stream state is checked once after
// the single write, which also covers a file that failed to open.
void writeFloats(const std::string& path, const float* data, std::size_t count) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(count * sizeof(float)));
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

// Keys appear in the order written here; speakers, when given, must hold one entry per segment at
// the same index.
std::string jsonOf(const TranscriptionResult& result, bool words, const std::vector<int>* speakers) {
    quorvel::tools::JsonWriter json;
    json.beginObject();
    json.key("text");
    json.string(result.text);
    json.key("language");
    json.string(result.language);
    json.key("segments");
    json.beginArray();
    for (const auto& s : result.segments) {
        json.beginObject();
        json.key("id");
        json.integer(s.id);
        json.key("seek");
        json.integer(s.seek);
        json.key("start");
        json.number(s.start);
        json.key("end");
        json.number(s.end);
        json.key("text");
        json.string(s.text);
        json.key("tokens");
        json.beginArray();
        for (int t : s.tokens)
            json.integer(t);
        json.endArray();
        json.key("token_logprobs");
        json.beginArray();
        for (float lp : s.tokenLogProbs)
            json.number(lp);
        json.endArray();
        json.key("temperature");
        json.number(s.temperature);
        json.key("avg_logprob");
        json.number(s.avgLogProb);
        json.key("compression_ratio");
        json.number(s.compressionRatio);
        json.key("no_speech_prob");
        json.number(s.noSpeechProb);
        if (speakers) {
            json.key("speaker");
            // The segment's index is recovered from its address in the segments array.
            json.integer((*speakers)[static_cast<std::size_t>(&s - result.segments.data())]);
        }
        // Word timings are written only when asked for and when the segment carries them.
        if (words && s.words) {
            json.key("words");
            json.beginArray();
            for (const auto& w : *s.words) {
                json.beginObject();
                json.key("word");
                json.string(w.word);
                json.key("start");
                json.number(w.start);
                json.key("end");
                json.number(w.end);
                json.key("probability");
                json.number(w.probability);
                json.key("tokens");
                json.beginArray();
                for (int t : w.tokens)
                    json.integer(t);
                json.endArray();
                json.endObject();
            }
            json.endArray();
        }
        json.endObject();
    }
    json.endArray();
    json.key("timings");
    json.beginObject();
    json.key("mel_ms");
    json.number(result.timings.melMs);
    json.key("encoder_ms");
    json.number(result.timings.encoderMs);
    json.key("decoder_ms");
    json.number(result.timings.decoderMs);
    json.key("total_ms");
    json.number(result.timings.totalMs);
    json.key("decoded_tokens");
    json.integer(result.timings.decodedTokens);
    json.key("windows");
    json.integer(result.timings.windows);
    json.key("fallbacks");
    json.integer(result.timings.totalDecodingFallbacks);
    json.endObject();
    json.endObject();
    // The trailing newline keeps one object per line when several files print one after the other.
    return json.str() + "\n";
}

// Status 1 covers failures of the model, an audio file or an output file.
[[noreturn]] void fail(const QString& message) {
    std::cerr << "quorvel-transcribe: " << message.toStdString() << "\n";
    std::exit(1);
}

// Unwraps an engine result or ends the run with its error message; the value is moved out because
// outcome is owned by this call.
template <typename T> T valueOrFail(quorvel::engine::Expected<T> outcome) {
    if (!outcome)
        fail(outcome.error().message);
    return std::move(outcome.value());
}

void succeedOrFail(const quorvel::engine::Expected<void>& outcome) {
    if (!outcome)
        fail(outcome.error().message);
}

DecodingOptions decodingOptions(const Arguments& args) {
    DecodingOptions options;
    options.language = args.language;
    options.task = args.task;
    options.initialPrompt = args.prompt;
    options.beamSize = args.beamSize;
    options.bestOf = args.bestOf;
    options.temperature = args.temperature;
    // A fallback count of 0 means no retries at higher temperatures.
    if (args.noFallback)
        options.temperatureFallbackCount = 0;
    const bool subtitles = args.output == OutputFormat::srt || args.output == OutputFormat::vtt;
    // Subtitle formats need segment times, so srt and vtt decode with timestamps even without
    // --timestamps.
    options.withoutTimestamps = !args.timestamps && !subtitles;
    options.wordTimestamps = args.wordTimestamps;
    options.suppressBlank = true;
    // Cleared so no threshold on the first token's log probability applies.
    options.firstTokenLogProbThreshold.reset();
    // Any --workers value switches to VAD chunking with that many workers; without it the strategy
    // is none and the worker count 0.
    options.chunkingStrategy = args.workers > 0 ? ChunkingStrategy::vad : ChunkingStrategy::none;
    options.concurrentWorkerCount = args.workers;
    return options;
}

void writeDumps(quorvel::engine::WhisperEngine& engine, const Arguments& args,
                const DecodingOptions& options) {
    // Only the first audio file is loaded, and only its first window is probed; logits are asked
    // for only when a logits dump is wanted. Engine errors end the run through valueOrFail, and a
    // failed write throws to main's catch.
    const std::vector<float> samples =
        valueOrFail(engine.loadAudioFile(QString::fromStdString(args.audio.front())).result());
    const FirstWindowProbe probe =
        valueOrFail(engine.probeFirstWindow(samples, options, !args.dumpFirstLogits.empty()));
    if (!args.dumpMel.empty())
        writeFloats(args.dumpMel, probe.mel.data(), probe.mel.size());
    if (!args.dumpFirstLogits.empty())
        writeFloats(args.dumpFirstLogits, probe.logits.data(), probe.logits.size());
}

// What the run prints or writes for one result; speakers, when known, label its segments.
std::string rendered(const TranscriptionResult& result, const Arguments& args,
                     const std::vector<int>* speakers) {
    // Speaker-prefixed lines are used only when no format was chosen; txt, srt and vtt ignore
    // speakers, and json writes them as each segment's "speaker".
    if (!args.output && speakers) {
        std::string out;
        for (const auto& line : quorvel::tools::speakerLines(result.segments, *speakers, args.timestamps))
            out += line + "\n";
        return out;
    }
    if (!args.output) {
        // Without timestamps the result's whole text is printed as a single line.
        if (!args.timestamps)
            return result.text + "\n";
        std::string out;
        for (const auto& line : formatSegments(result.segments, true))
            out += line + "\n";
        return out;
    }
    switch (*args.output) {
    case OutputFormat::text:
        return formatText(result.segments, args.maxLineLength);
    case OutputFormat::srt:
        return formatSrt(result.segments, args.maxLineLength);
    case OutputFormat::vtt:
        return formatVtt(result.segments, args.maxLineLength);
    case OutputFormat::json:
        // json leaves the switch so that every enum value still reaches a return.
        break;
    }
    return jsonOf(result, args.wordTimestamps, speakers);
}

// json likewise falls out of the switch to the return after it.
const char* extensionOf(OutputFormat format) {
    switch (format) {
    case OutputFormat::text:
        return ".txt";
    case OutputFormat::srt:
        return ".srt";
    case OutputFormat::vtt:
        return ".vtt";
    case OutputFormat::json:
        break;
    }
    return ".json";
}

// Shows "<file>: NN %" on one terminal line, rewritten as the share grows.
class TerminalProgress {
public:
    // Progress is drawn only when standard error is a terminal, so redirected runs get no escape
    // sequences.
    explicit TerminalProgress(std::string name)
        : m_name(std::move(name))
        , m_enabled(::isatty(STDERR_FILENO) == 1) {}
    ~TerminalProgress() {
        // \r goes to the start of the line and \033[K erases to its end, clearing the last
        // percentage only if one was drawn.
        if (m_enabled && m_shown >= 0)
            std::cerr << "\r\033[K" << std::flush;
    }
    TerminalProgress(const TerminalProgress&) = delete;
    TerminalProgress& operator=(const TerminalProgress&) = delete;

    ProgressCallback callback() {
        if (!m_enabled)
            return {};
        // The lambda captures this, so it must not run after the TerminalProgress is destroyed.
        return [this](const TranscriptionProgress& progress) {
            // Truncates, so a fraction of 0.347 shows as 34 %.
            const int percent = static_cast<int>(progress.fractionDone * 100.0);
            // exchange stores the new percent and returns the old one in one step, so the line is
            // rewritten only when the whole percent changes.
            if (percent != m_shown.exchange(percent))
                std::cerr << "\r\033[K" << m_name << ": " << percent << " %" << std::flush;
            // Returns true after every update.
            return true;
        };
    }

private:
    std::string m_name;
    bool m_enabled;
    // -1 means nothing has been drawn yet, which the destructor tests before clearing.
    std::atomic<int> m_shown{-1};
};

// Transcribes one file and prints or writes its result; false (after saying why) when it failed.
bool transcribeOne(quorvel::engine::WhisperEngine& engine, const std::string& audio, const Arguments& args,
                   const DecodingOptions& options) {
    // Gives both the progress label, the file name without folders, and the stem used for the
    // output name.
    const std::filesystem::path path(audio);
    std::string output;
    {
        // The enclosing block ends before the output is printed, so the destructor clears the
        // progress line before the result reaches standard output.
        TerminalProgress progress(path.filename().string());
        const quorvel::engine::Expected<TranscriptionResult> result =
            engine.transcribeFile(QString::fromStdString(audio), options, progress.callback()).result();
        if (!result) {
            std::cerr << "quorvel-transcribe: " << audio << ": " << result.error().message.toStdString()
                      << "\n";
            return false;
        }
        TranscriptionResult labelled = result.value();
        std::optional<std::vector<int>> speakers;
        // Diarization decodes the audio file again; a failure there throws, and main's catch ends
        // the whole run with status 1 instead of skipping this file.
        if (args.speakers) {
            auto split = quorvel::diarization::splitBySpeaker(
                labelled.segments, quorvel::tools::diarizeFile(audio, *args.speakers, args.threads).turns);
            // Segments and speakers from the split replace the originals together, keeping the
            // index pairing that jsonOf and speakerLines rely on.
            labelled.segments = std::move(split.segments);
            speakers = std::move(split.speakers);
        }
        output = rendered(labelled, args, speakers ? &*speakers : nullptr);
    }
    if (args.outputDir.empty()) {
        std::cout << output << std::flush;
        return true;
    }
    const std::filesystem::path target =
        std::filesystem::path(args.outputDir) / (path.stem().string() + extensionOf(*args.output));
    std::ofstream out(target, std::ios::binary);
    out << output;
    // Closing flushes the buffered text, so the check after it also catches errors that appear
    // only on the final write.
    out.close();
    if (!out) {
        std::cerr << "quorvel-transcribe: cannot write " << target.string() << "\n";
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    // Bad options and --help exit inside parse, so everything after it works with checked
    // arguments.
    const Arguments args = parse(argc, argv);
    // This path needs neither a model nor an engine; it prints one JSON object per file, and the
    // first failure ends the run with status 1.
    if (args.speakersOnly) {
        try {
            // Without --speakers the count is 0, so the number of speakers is found automatically.
            for (const std::string& audio : args.audio)
                std::cout << quorvel::tools::turnsJson(
                                 quorvel::tools::diarizeFile(audio, args.speakers.value_or(0), args.threads))
                          << "\n";
        } catch (const std::exception& e) {
            fail(QString::fromUtf8(e.what()));
        }
        return 0;
    }
    // The engine's parts are Qt objects (audio devices, thread pools) that expect an application object.
    QCoreApplication application(argc, argv);
    quorvel::engine::EngineConfig config;
    config.modelFile = QString::fromStdString(args.model);
    config.threads = args.threads;
    config.cpuLevel = QString::fromStdString(args.cpu);
    // Engine logging is turned off so the streams carry only results and this tool's own messages.
    config.logLevel = quorvel::engine::LogLevel::none;
    const std::unique_ptr<quorvel::engine::WhisperEngine> engine =
        valueOrFail(quorvel::engine::WhisperEngine::create(config));
    bool allDone = true;
    try {
        // The models are loaded once and reused for every audio file.
        succeedOrFail(engine->loadModels().result());
        const DecodingOptions options = decodingOptions(args);
        // Dumps are written before any file is transcribed.
        if (!args.dumpMel.empty() || !args.dumpFirstLogits.empty())
            writeDumps(*engine, args, options);
        // The output folder and any missing parents are created once, before the loop.
        if (!args.outputDir.empty()) {
            std::error_code error;
            std::filesystem::create_directories(args.outputDir, error);
            if (error)
                fail(QString::fromStdString("cannot make " + args.outputDir + ": " + error.message()));
        }
        // transcribeOne is called before allDone is read, so a failed file does not short-circuit
        // the calls for later files; any failure makes the final status 1.
        for (const std::string& audio : args.audio)
            allDone = transcribeOne(*engine, audio, args, options) && allDone;
    } catch (const std::exception& e) {
        fail(QString::fromUtf8(e.what()));
    }
    // 0 only when every file was transcribed and its result printed or written.
    return allDone ? 0 : 1;
}
