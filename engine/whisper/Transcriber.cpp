#include "engine/whisper/Transcriber.h"

#include "engine/whisper/VadChunking.h"
#include "engine/whisper/WindowDecoder.h"
#include "engine/whisper/WordAlignment.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace quorvel::whisper {

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void validate(const DecodingOptions& options) {
    auto finite = [](float v) { return std::isfinite(v); };
    if (!finite(options.temperature) || options.temperature < 0.0f)
        throw std::invalid_argument("temperature must be a finite value >= 0");
    if (!finite(options.temperatureIncrementOnFallback) || options.temperatureIncrementOnFallback < 0.0f)
        throw std::invalid_argument("temperature increment must be a finite value >= 0");
    if (options.sampleLength <= 0)
        throw std::invalid_argument("sample length must be positive");
    if (options.temperatureFallbackCount < 0)
        throw std::invalid_argument("temperature fallback count must not be negative");
    if (!finite(options.windowClipTime) || options.windowClipTime < 0.0f)
        throw std::invalid_argument("window clip time must be a finite value >= 0");
    for (float t : options.clipTimestamps) {
        if (!finite(t) || t < 0.0f)
            throw std::invalid_argument("clip timestamps must be finite values >= 0");
    }
}

} // namespace

// State shared by the workers of one transcribe() call.
struct Transcriber::Shared {
    std::mutex mutex;
    const ProgressCallback* progress = nullptr;
    const SegmentCallback* onSegments = nullptr;
    const std::atomic<bool>* cancel = nullptr;
    TranscriptionTimings timings; // running totals for progress reports
};

Transcriber::Transcriber(std::shared_ptr<InferenceBackend> backend)
    : m_backend(std::move(backend))
    , m_tokenizer(m_backend->description().vocabulary, m_backend->description().nVocab)
    , m_threads(std::max(1u, std::thread::hardware_concurrency())) {}

void Transcriber::setThreads(int threads) {
    m_threads = std::max(1, threads);
}

std::vector<TranscriptionResult> Transcriber::transcribe(std::span<const float> samples,
                                                         const DecodingOptions& options,
                                                         const ProgressCallback& progress,
                                                         const SegmentCallback& onSegments,
                                                         const std::atomic<bool>* cancel) {
    validate(options);
    const auto started = Clock::now();
    Shared shared;
    shared.progress = progress ? &progress : nullptr;
    shared.onSegments = onSegments ? &onSegments : nullptr;
    shared.cancel = cancel;

    const float duration = static_cast<float>(samples.size()) / kSampleRate;
    // Clip timestamps come in start/end pairs; a start without an end runs to the end of the audio.
    std::vector<std::pair<float, float>> ranges;
    for (std::size_t i = 0; i < options.clipTimestamps.size(); i += 2) {
        const float begin = std::min(options.clipTimestamps[i], duration);
        const float end = i + 1 < options.clipTimestamps.size()
                              ? std::min(options.clipTimestamps[i + 1], duration)
                              : duration;
        if (end > begin)
            ranges.emplace_back(begin, end);
    }
    if (options.clipTimestamps.empty())
        ranges.emplace_back(0.0f, duration);

    auto checkIds = [&](const std::vector<int>& ids, const char* what) {
        for (int id : ids) {
            if (id < 0 || id >= m_tokenizer.vocabSize())
                throw std::invalid_argument(std::string(what) + " holds token " + std::to_string(id) +
                                            ", outside the vocabulary");
        }
    };
    checkIds(options.promptTokens, "prompt");
    checkIds(options.prefixTokens, "prefix");
    if (options.suppressTokens)
        checkIds(*options.suppressTokens, "suppressed tokens");

    std::optional<std::string> language = options.language;
    if (language && !language->empty() && m_tokenizer.isMultilingual() &&
        m_tokenizer.languageToken(*language) < 0)
        throw std::invalid_argument("the model has no language \"" + *language + "\"");
    if (!m_tokenizer.isMultilingual())
        language = "en";

    const float maxSeconds = std::min(30.0f, options.maxWindowSeek.value_or(30.0f));
    const bool split = options.chunkingStrategy == ChunkingStrategy::vad && !ranges.empty() &&
                       (ranges.size() > 1 || ranges.front().second - ranges.front().first > maxSeconds);
    if (!split) {
        std::vector<Clip> clips;
        for (const auto& [begin, end] : ranges)
            clips.push_back({static_cast<int>(std::lround(begin * 100.0f)), end});
        auto source = m_backend->newSource(m_threads);
        TranscriptionResult result = transcribeSpan(*source, samples, clips, 0.0f, options,
                                                    language.value_or(""), 0, true, shared, m_threads);
        result.timings.totalMs = msSince(started);
        return {std::move(result)};
    }

    struct Piece {
        std::size_t begin, end;
    };
    std::vector<Piece> pieces;
    for (const auto& [begin, end] : ranges) {
        const std::size_t b = static_cast<std::size_t>(begin * kSampleRate);
        const std::size_t e = std::min(samples.size(), static_cast<std::size_t>(end * kSampleRate));
        for (const auto& chunk : splitAtSilences(samples.subspan(b, e - b), kSampleRate, maxSeconds))
            pieces.push_back({b + chunk.begin, b + chunk.end});
    }

    if (!language || language->empty() || options.detectLanguage) {
        // Every piece speaks the language heard in the first one.
        auto source = m_backend->newSource(m_threads);
        const auto first = samples.subspan(pieces.front().begin, pieces.front().end - pieces.front().begin);
        const auto mel = m_backend->logMel(first, m_threads);
        const int nMels = m_backend->description().nMels;
        const std::size_t frames = mel.size() / nMels;
        std::vector<float> window(static_cast<std::size_t>(nMels) * kWindowFrames);
        for (int m = 0; m < nMels; ++m)
            std::copy_n(mel.begin() + m * frames, std::min<std::size_t>(kWindowFrames, frames),
                        window.begin() + m * kWindowFrames);
        source->encode(window);
        language = detectLanguage(m_tokenizer, *source);
    }

    const int workerCount =
        std::clamp(options.concurrentWorkerCount > 0
                       ? options.concurrentWorkerCount
                       : static_cast<int>(std::max(1u, std::thread::hardware_concurrency())),
                   1, static_cast<int>(pieces.size()));
    const int threadsEach = std::max(1, m_threads / workerCount);
    std::vector<TranscriptionResult> results(pieces.size());
    std::atomic<std::size_t> next{0};
    std::exception_ptr failure;
    std::mutex failureMutex;
    auto work = [&] {
        try {
            auto source = m_backend->newSource(threadsEach);
            for (std::size_t i = next++; i < pieces.size(); i = next++) {
                const auto piece = samples.subspan(pieces[i].begin, pieces[i].end - pieces[i].begin);
                const float offset = static_cast<float>(pieces[i].begin) / kSampleRate;
                const std::vector<Clip> clip{{0, static_cast<float>(piece.size()) / kSampleRate}};
                results[i] = transcribeSpan(*source, piece, clip, offset, options, *language,
                                            static_cast<int>(i), false, shared, threadsEach);
            }
        } catch (...) {
            std::lock_guard lock(failureMutex);
            if (!failure)
                failure = std::current_exception();
            next = pieces.size(); // the other workers stop after their piece
        }
    };
    std::vector<std::thread> workers;
    for (int w = 1; w < workerCount; ++w)
        workers.emplace_back(work);
    work();
    for (auto& t : workers)
        t.join();
    if (failure)
        std::rethrow_exception(failure);
    const double total = msSince(started);
    for (auto& result : results)
        result.timings.totalMs = total;
    return results;
}

TranscriptionResult Transcriber::transcribeSpan(LogitsSource& source, std::span<const float> samples,
                                                const std::vector<Clip>& clips, float offsetSeconds,
                                                const DecodingOptions& options, std::string language,
                                                int windowIdBase, bool windowIdPerWindow, Shared& shared,
                                                int threads) {
    const ModelDescription& model = m_backend->description();
    TranscriptionResult result;
    auto& timings = result.timings;

    auto melStart = Clock::now();
    const std::vector<float> mel = m_backend->logMel(samples, threads);
    timings.melMs += msSince(melStart);
    auto shareTime = [&](double TranscriptionTimings::*field, double ms) {
        std::lock_guard lock(shared.mutex);
        shared.timings.*field += ms;
    };
    shareTime(&TranscriptionTimings::melMs, timings.melMs);
    const int nMels = model.nMels;
    const std::size_t melFrames = mel.size() / nMels;
    const float duration = static_cast<float>(samples.size()) / kSampleRate;
    const int maxWindow = std::min(
        kWindowFrames, static_cast<int>(std::lround(options.maxWindowSeek.value_or(30.0f) * 100.0f)));
    const auto heads = alignmentHeads(model);

    std::optional<WindowDecoder> decoder;
    std::vector<int> context = options.promptTokens;
    std::vector<int> prefix = options.prefixTokens;
    std::vector<float> window(static_cast<std::size_t>(nMels) * kWindowFrames);
    int windowIndex = 0;

    for (const Clip& clip : clips) {
        const float clipEnd = std::min(clip.endSeconds, duration);
        int seek = clip.beginFrame;
        while (seek * 0.01f + options.windowClipTime < clipEnd && seek >= 0) {
            if (shared.cancel && shared.cancel->load())
                throw TranscriptionCancelled();
            const int windowFrames = std::max(
                1, std::min(maxWindow, static_cast<int>(std::ceil((clipEnd - seek * 0.01f) * 100.0f))));
            for (int m = 0; m < nMels; ++m) {
                const float* row = mel.data() + static_cast<std::size_t>(m) * melFrames;
                for (int f = 0; f < kWindowFrames; ++f) {
                    const std::size_t frame = static_cast<std::size_t>(seek) + f;
                    window[static_cast<std::size_t>(m) * kWindowFrames + f] =
                        frame < melFrames ? row[frame] : row[melFrames - 1];
                }
            }
            const auto encodeStart = Clock::now();
            source.encode(window);
            const double encodeMs = msSince(encodeStart);
            timings.encoderMs += encodeMs;
            shareTime(&TranscriptionTimings::encoderMs, encodeMs);
            ++timings.windows;

            if (!decoder) {
                if (language.empty() || options.detectLanguage)
                    language = detectLanguage(m_tokenizer, source);
                decoder.emplace(m_tokenizer, source, options, language, model.nTextCtx);
            }
            const int windowId = windowIdBase + (windowIdPerWindow ? windowIndex : 0);
            const float windowStart = seek * 0.01f;
            WindowRequest request;
            request.startSeconds = windowStart;
            request.contentEndSeconds = clipEnd;
            if (options.conditionOnPreviousText)
                request.context = context;
            request.prefix = prefix;

            TokenHook hook = [&](const std::vector<int>& tokens, float avg) {
                std::lock_guard lock(shared.mutex);
                ++timings.decodedTokens;
                ++shared.timings.decodedTokens;
                if (!shared.progress)
                    return true;
                TranscriptionProgress progress;
                progress.text = m_tokenizer.decode(tokens, options.skipSpecialTokens);
                progress.tokens = tokens;
                progress.avgLogProb = avg;
                progress.windowId = windowId;
                progress.timings = shared.timings;
                return (*shared.progress)(progress);
            };
            const auto decodeStart = Clock::now();
            WindowDecodeResult decoded = decoder->decode(request, hook, shared.cancel);
            const double decodeMs = msSince(decodeStart);
            timings.decoderMs += decodeMs;
            shareTime(&TranscriptionTimings::decoderMs, decodeMs);
            timings.totalDecodingFallbacks += decoded.fallbacks;
            {
                std::lock_guard lock(shared.mutex);
                shared.timings.totalDecodingFallbacks += decoded.fallbacks;
            }
            prefix.clear();
            ++windowIndex;

            if (decoder->isSilence(decoded)) {
                seek += windowFrames;
                continue;
            }

            // Segments: text between timestamps; text after the last timestamp is decoded again from
            // there in the next window, unless this window ended the audio.
            std::vector<TranscriptionSegment> segments;
            const auto& tokens = decoded.tokens;
            auto addSegment = [&](int openToken, std::size_t from, std::size_t to, int closeToken,
                                  float start, float end) {
                TranscriptionSegment segment;
                segment.seek = seek + static_cast<int>(std::lround(offsetSeconds * 100.0f));
                segment.start = offsetSeconds + start;
                segment.end = offsetSeconds + end;
                if (openToken >= 0) {
                    segment.tokens.push_back(openToken);
                    segment.tokenLogProbs.push_back(decoded.logProbs[from - 1]);
                }
                for (std::size_t i = from; i < to; ++i) {
                    segment.tokens.push_back(tokens[i]);
                    segment.tokenLogProbs.push_back(decoded.logProbs[i]);
                }
                if (closeToken >= 0) {
                    segment.tokens.push_back(closeToken);
                    segment.tokenLogProbs.push_back(decoded.logProbs[to]);
                }
                segment.text = m_tokenizer.decode(segment.tokens, options.skipSpecialTokens);
                segment.temperature = decoded.temperature;
                segment.avgLogProb = decoded.avgLogProb;
                segment.compressionRatio = decoded.compressionRatio;
                segment.noSpeechProb = decoded.noSpeechProb;
                segments.push_back(std::move(segment));
            };
            const bool hasTimestamps =
                std::any_of(tokens.begin(), tokens.end(), [&](int t) { return m_tokenizer.isTimestamp(t); });
            const float windowEnd = windowStart + windowFrames * 0.01f;
            int advance = windowFrames;
            if (!hasTimestamps) {
                if (!tokens.empty())
                    addSegment(-1, 0, tokens.size(), -1, windowStart, windowEnd);
            } else {
                // A window's segments follow on from each other: each starts where the previous one ended;
                // the first starts at its opening timestamp, or, when the text comes first, at the
                // timestamp the model found most probable as it began.
                int openToken = -1;
                std::size_t textFrom = 0;
                float lastTimestamp = 0.0f;
                std::optional<float> previousEnd;
                auto startOf = [&](std::size_t from) {
                    if (previousEnd)
                        return *previousEnd;
                    const int token = openToken >= 0 ? openToken : decoded.timestampGuesses[from];
                    return windowStart + m_tokenizer.timestampSeconds(token);
                };
                for (std::size_t i = 0; i < tokens.size(); ++i) {
                    if (!m_tokenizer.isTimestamp(tokens[i]))
                        continue;
                    const float t = m_tokenizer.timestampSeconds(tokens[i]);
                    if (i > textFrom) {
                        addSegment(openToken, textFrom, i, tokens[i], startOf(textFrom), windowStart + t);
                        previousEnd = windowStart + t;
                    }
                    openToken = tokens[i];
                    textFrom = i + 1;
                    lastTimestamp = t;
                }
                const bool endsAudio = windowEnd + options.windowClipTime >= clipEnd;
                if (textFrom < tokens.size() && decoded.reachedEnd && endsAudio) {
                    addSegment(openToken, textFrom, tokens.size(), -1, startOf(textFrom),
                               std::max(windowEnd, windowStart + lastTimestamp));
                    advance = windowFrames;
                } else {
                    advance = static_cast<int>(std::lround(lastTimestamp * 100.0f));
                    if (advance <= 0)
                        advance = windowFrames;
                }
            }

            if (options.wordTimestamps && !segments.empty())
                addWordTimings(segments, m_tokenizer, source, decoder->prompt({}), heads,
                               windowStart + offsetSeconds, windowFrames, model.nAudioCtx, language);

            if (options.conditionOnPreviousText && decoded.temperature <= 0.5f) {
                for (const auto& segment : segments)
                    context.insert(context.end(), segment.tokens.begin(), segment.tokens.end());
            } else {
                context.clear();
            }
            for (auto& segment : segments) {
                segment.id = static_cast<int>(result.segments.size());
                result.text += segment.text;
                result.segments.push_back(segment);
            }
            if (shared.onSegments && !segments.empty()) {
                std::lock_guard lock(shared.mutex);
                (*shared.onSegments)(segments);
            }
            seek += advance;
        }
    }
    result.language = language;
    return result;
}

} // namespace quorvel::whisper
