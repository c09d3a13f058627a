/*
 * Drives a whole transcription. It validates options, turns clip timestamps into time ranges and,
 * with VAD chunking, cuts them into pieces decoded in parallel. Each span slides a log-mel window
 * along its audio; each window is encoded, decoded into tokens, cut into segments, and the seek
 * moves forward. transcribe picks either one span over all clips or transcribePieces, where worker
 * threads share one whole-audio log-mel and each owns its own logits source. Shared, guarded by
 * its mutex, carries callbacks, cancellation, running timings and progress across workers.
 */
#include "engine/whisper/Transcriber.h"

#include "engine/whisper/VadChunking.h"
#include "engine/whisper/WindowDecoder.h"
#include "engine/whisper/WindowSegments.h"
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

// NaN is rejected explicitly: every comparison with NaN is false, so a NaN would otherwise slip
// past the range checks below.
void validate(const DecodingOptions& options) {
    auto finite = [](float v) { return std::isfinite(v); };
    if (!finite(options.temperature) || options.temperature < 0.0f)
        throw std::invalid_argument("temperature must be a finite value >= 0");
    if (!finite(options.temperatureIncrementOnFallback) || options.temperatureIncrementOnFallback < 0.0f)
        throw std::invalid_argument("temperature increment must be a finite value >= 0");
    if (options.sampleLength <= 0)
        throw std::invalid_argument("sample length must be positive");
    if (options.beamSize < 1 || options.beamSize > kMaxBeamSize)
        throw std::invalid_argument("beam size must be between 1 and " + std::to_string(kMaxBeamSize));
    if (options.bestOf < 1 || options.bestOf > kMaxBeamSize)
        throw std::invalid_argument("best-of must be between 1 and " + std::to_string(kMaxBeamSize));
    // Patience must lie in [1, 4], and a length penalty, when given, in [0, 1].
    if (!finite(options.patience) || options.patience < 1.0f || options.patience > 4.0f)
        throw std::invalid_argument("patience must be between 1 and 4");
    if (options.lengthPenalty &&
        (!finite(*options.lengthPenalty) || *options.lengthPenalty < 0.0f || *options.lengthPenalty > 1.0f))
        throw std::invalid_argument("length penalty must be between 0 and 1");
    if (options.temperatureFallbackCount < 0)
        throw std::invalid_argument("temperature fallback count must not be negative");
    if (!finite(options.windowClipTime) || options.windowClipTime < 0.0f)
        throw std::invalid_argument("window clip time must be a finite value >= 0");
    for (float t : options.clipTimestamps) {
        if (!finite(t) || t < 0.0f)
            throw std::invalid_argument("clip timestamps must be finite values >= 0");
    }
}

// The segment of one span of a decoded window: its tokens (timestamps included) with their
// log-probabilities, text, times within the whole clip and the window's quality figures.
TranscriptionSegment makeSegment(const Tokenizer& tokenizer, const WindowDecodeResult& decoded,
                                 const SegmentSpan& span, int seek, float offsetSeconds,
                                 const DecodingOptions& options) {
    TranscriptionSegment segment;
    // seek counts 10 ms frames, so the span's offset in seconds is converted to frames: an offset
    // of 12.34 s adds 1234.
    segment.seek = seek + static_cast<int>(std::lround(offsetSeconds * 100.0f));
    segment.start = offsetSeconds + span.start;
    segment.end = offsetSeconds + span.end;
    // The opening timestamp's log-probability sits just before span.from and the closing one at
    // span.to. An open token therefore needs span.from >= 1, and a close token needs a decoded
    // entry at span.to.
    if (span.openToken >= 0) {
        segment.tokens.push_back(span.openToken);
        segment.tokenLogProbs.push_back(decoded.logProbs[span.from - 1]);
    }
    for (std::size_t i = span.from; i < span.to; ++i) {
        segment.tokens.push_back(decoded.tokens[i]);
        segment.tokenLogProbs.push_back(decoded.logProbs[i]);
    }
    if (span.closeToken >= 0) {
        segment.tokens.push_back(span.closeToken);
        segment.tokenLogProbs.push_back(decoded.logProbs[span.to]);
    }
    // The text is decoded from all the segment's tokens, timestamps included. skipSpecialTokens
    // decides whether the timestamps appear in it.
    segment.text = tokenizer.decode(segment.tokens, options.skipSpecialTokens);
    // These quality figures belong to the whole window, so every segment cut from one window
    // carries the same values.
    segment.temperature = decoded.temperature;
    segment.avgLogProb = decoded.avgLogProb;
    segment.compressionRatio = decoded.compressionRatio;
    segment.noSpeechProb = decoded.noSpeechProb;
    return segment;
}

// The previous-text tokens of the first window: the initial prompt as the model would have written it
// (after a space), then the given tokens.
std::vector<int> initialContext(const Tokenizer& tokenizer, const DecodingOptions& options) {
    std::vector<int> context;
    // A prompt made only of white space adds nothing, leaving just promptTokens.
    const auto first = options.initialPrompt.find_first_not_of(" \t\r\n");
    if (first != std::string::npos) {
        const auto last = options.initialPrompt.find_last_not_of(" \t\r\n");
        context = tokenizer.encode(" " + options.initialPrompt.substr(first, last - first + 1));
    }
    context.insert(context.end(), options.promptTokens.begin(), options.promptTokens.end());
    return context;
}

} // namespace

// Frames [seek, seek + window width) of a span's log-mel: frames from beginFrame of the log-mel of the
// whole audio, those at endFrame and after replaced by silence (the audio after the span belongs to the
// next one); frames past the end repeat the last one.
void Transcriber::copyMelWindow(const MelView& mel, int seek, std::vector<float>& window) {
    // The log-mel is stored as [nMels][frames], so each row holds the total size divided by nMels.
    const std::size_t melFrames = mel.data->size() / mel.nMels;
    for (int m = 0; m < mel.nMels; ++m) {
        const float* row = mel.data->data() + static_cast<std::size_t>(m) * melFrames;
        float* out = window.data() + static_cast<std::size_t>(m) * Transcriber::kWindowFrames;
        for (int f = 0; f < Transcriber::kWindowFrames; ++f) {
            // Frames are counted from the view's beginFrame, so seek is relative to the span's own
            // start.
            const std::size_t frame = static_cast<std::size_t>(mel.beginFrame) + seek + f;
            // The span-end test comes before the bounds test, so audio past the span reads as
            // silence even where the log-mel still has data.
            if (frame >= mel.endFrame)
                out[f] = mel.floor;
            else
                out[f] = frame < melFrames ? row[frame] : row[melFrames - 1];
        }
    }
}

// State shared by the workers of one transcribe() call.
struct Transcriber::Shared {
    // Guards timings and secondsDone, and every progress or segment callback runs while it is
    // held, so callbacks from parallel pieces never overlap.
    std::mutex mutex;
    const ProgressCallback* progress = nullptr;
    const SegmentCallback* onSegments = nullptr;
    const std::atomic<bool>* cancel = nullptr;
    TranscriptionTimings timings; // running totals for progress reports
    // Seconds of audio done per span (pieces run in parallel), and of all the spans together.
    std::vector<double> secondsDone;
    double totalSeconds = 0.0;

    // Sums the per-slot seconds over the total and clamps to [0, 1]. Slots of 10 s and 5 s over a
    // 60 s total give 0.25, and a zero total gives 0.
    double fractionDone() const {
        if (totalSeconds <= 0.0)
            return 0.0;
        double done = 0.0;
        for (double seconds : secondsDone)
            done += seconds;
        return std::clamp(done / totalSeconds, 0.0, 1.0);
    }
};

// The Tokenizer throws on a vocabulary that cannot be Whisper's, so construction fails rather than
// leave a Transcriber with an unusable vocabulary. hardware_concurrency may report 0, hence the
// floor of 1.
Transcriber::Transcriber(std::shared_ptr<InferenceBackend> backend)
    : m_backend(std::move(backend))
    , m_tokenizer(m_backend->description().vocabulary, m_backend->description().nVocab)
    , m_threads(std::max(1u, std::thread::hardware_concurrency())) {}

void Transcriber::setThreads(int threads) {
    m_threads = std::max(1, threads);
}

// An absent or empty language means it will be detected later. English-only models accept only
// "en".
void Transcriber::checkLanguage(const std::optional<std::string>& language) const {
    if (!language || language->empty())
        return;
    if (!m_tokenizer.isMultilingual()) {
        if (*language != "en")
            throw std::invalid_argument("the model is English-only: language \"" + *language +
                                        "\" is not available (use en or a multilingual model)");
        return;
    }
    if (m_tokenizer.languageToken(*language) < 0)
        throw std::invalid_argument("unknown language code \"" + *language + "\"");
}

std::vector<TranscriptionResult> Transcriber::transcribe(std::span<const float> samples,
                                                         const DecodingOptions& options,
                                                         const ProgressCallback& progress,
                                                         const SegmentCallback& onSegments,
                                                         const std::atomic<bool>* cancel) {
    // All option checks run before any audio is processed, so bad options throw without doing any
    // work.
    validate(options);
    checkLanguage(options.language);
    checkTokenIds(options);
    if (options.task == DecodingTask::translate && !m_tokenizer.isMultilingual())
        throw std::invalid_argument(
            "the model is English-only: it cannot translate (use a multilingual model)");
    const auto started = Clock::now();
    Shared shared;
    shared.progress = progress ? &progress : nullptr;
    shared.onSegments = onSegments ? &onSegments : nullptr;
    shared.cancel = cancel;

    const float duration = static_cast<float>(samples.size()) / kSampleRate;
    const std::vector<std::pair<float, float>> ranges = clipRanges(options.clipTimestamps, duration);
    std::optional<std::string> language = options.language;
    // English-only models always decode as "en", whatever was requested.
    if (!m_tokenizer.isMultilingual())
        language = "en";

    // A worker count of 0 or less falls back to the hardware thread count, at least 1.
    const int workers = options.concurrentWorkerCount > 0
                            ? options.concurrentWorkerCount
                            : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    const bool chunked = options.chunkingStrategy == ChunkingStrategy::vad;
    const std::vector<Piece> pieces =
        chunked ? cutIntoPieces(samples, ranges, workers) : std::vector<Piece>{};
    // Without chunking this path always runs. With chunking, a single piece over a single range
    // also comes here, while several ranges always go through pieces.
    if (pieces.size() <= 1 && !(chunked && ranges.size() > 1)) {
        std::vector<Clip> clips;
        for (const auto& [begin, end] : ranges) {
            // Each clip begins on a 10 ms frame: 2.5 s becomes frame 250. The end stays in
            // seconds.
            clips.push_back({static_cast<int>(std::lround(begin * 100.0f)), end});
            shared.totalSeconds += std::max(0.0f, end - begin);
        }
        // A single span reports progress through one slot.
        shared.secondsDone.assign(1, 0.0);
        auto source = m_backend->newSource(m_threads);
        SpanRequest request;
        request.samples = samples;
        request.clips = std::move(clips);
        request.language = language.value_or("");
        // Each window gets its own id, and the forced prefix applies to this single span.
        request.windowIdPerWindow = true;
        request.withPrefix = true;
        request.threads = m_threads;
        TranscriptionResult result = transcribeSpan(*source, request, options, shared);
        // totalMs is replaced by the time of the whole call, including validation and setup.
        result.timings.totalMs = msSince(started);
        return {std::move(result)};
    }

    // Every piece reads the log-mel of the whole audio, normalised over all of it as in one pass, so a
    // piece decodes what one pass would where both see the same audio.
    const auto melStart = Clock::now();
    // One log-mel of the whole audio serves every piece.
    const std::vector<float> mel = m_backend->logMel(samples, m_threads);
    const double melMs = msSince(melStart);
    shared.secondsDone.assign(pieces.size(), 0.0);
    for (const Piece& piece : pieces)
        shared.totalSeconds += static_cast<double>(piece.end - piece.begin) / kSampleRate;
    shared.timings.melMs += melMs;
    // The smallest log-mel value is used as the silence floor that covers frames past a piece's
    // end.
    const float silence = *std::min_element(mel.begin(), mel.end());
    std::vector<MelView> views;
    for (const Piece& piece : pieces) {
        MelView view;
        view.data = &mel;
        view.nMels = m_backend->description().nMels;
        // Truncating division maps a piece's first sample to the frame containing it.
        view.beginFrame = piece.begin / kHop;
        // The piece that reaches the end of the audio keeps the view's default end. Other ends
        // round up, so a piece ending mid-frame keeps that partial frame.
        if (piece.end < samples.size())
            view.endFrame = (piece.end + kHop - 1) / kHop;
        view.floor = silence;
        views.push_back(view);
    }
    // The language is detected once, from the first piece, so every piece decodes in the same
    // language.
    if (!language || language->empty() || options.detectLanguage)
        language = detectPieceLanguage(views.front());
    std::vector<TranscriptionResult> results =
        transcribePieces(samples, pieces, views, std::min<int>(workers, static_cast<int>(pieces.size())),
                         *language, options, shared);
    // The shared log-mel time is added to the first result only, so summing the results counts it
    // once.
    results.front().timings.melMs += melMs;
    const double total = msSince(started);
    for (auto& result : results)
        result.timings.totalMs = total;
    return results;
}

// The log-mel window is always returned; the encoder and decoder run only when withLogits is set.
FirstWindowProbe Transcriber::probeFirstWindow(std::span<const float> samples, const DecodingOptions& options,
                                               bool withLogits) {
    checkLanguage(options.language);
    const ModelDescription& model = m_backend->description();
    const std::vector<float> mel = m_backend->logMel(samples, m_threads);
    MelView view;
    view.data = &mel;
    view.nMels = model.nMels;
    FirstWindowProbe probe;
    probe.mel.resize(static_cast<std::size_t>(model.nMels) * kWindowFrames);
    copyMelWindow(view, 0, probe.mel);
    if (!withLogits)
        return probe;
    auto source = m_backend->newSource(m_threads);
    source->encode(probe.mel);
    // A given language is used as is; otherwise it is detected from the encoded window.
    const std::string language = options.language && !options.language->empty()
                                     ? *options.language
                                     : detectLanguage(m_tokenizer, *source);
    DecodingOptions promptOptions = options;
    // Timestamps are turned off for the probe's prompt.
    promptOptions.withoutTimestamps = true;
    const WindowDecoder decoder(m_tokenizer, *source, promptOptions, language, model.nTextCtx);
    // The prompt is built with empty previous-text context.
    const std::vector<int> prompt = decoder.prompt({});
    const int last = static_cast<int>(prompt.size()) - 1;
    probe.logits.resize(static_cast<std::size_t>(model.nVocab));
    // Passes the whole prompt with a single index, its last position, so probe.logits receives the
    // model's first-step distribution after the prompt.
    source->decode(prompt, 0, std::span<const int>(&last, 1), probe.logits);
    return probe;
}

void Transcriber::checkTokenIds(const DecodingOptions& options) const {
    auto check = [&](const std::vector<int>& ids, const char* what) {
        for (int id : ids) {
            // Ids must lie in [0, vocabSize()). Checking here keeps out-of-range ids from reaching
            // the tokenizer or decoder.
            if (id < 0 || id >= m_tokenizer.vocabSize())
                throw std::invalid_argument(std::string(what) + " holds token " + std::to_string(id) +
                                            ", outside the vocabulary");
        }
    };
    check(options.promptTokens, "prompt");
    check(options.prefixTokens, "prefix");
    if (options.suppressTokens)
        check(*options.suppressTokens, "suppressed tokens");
}

std::vector<std::pair<float, float>> Transcriber::clipRanges(const std::vector<float>& clipTimestamps,
                                                             float duration) {
    // Clip timestamps come in start/end pairs; a start without an end runs to the end of the audio.
    std::vector<std::pair<float, float>> ranges;
    // Both ends clamp to the duration, and empty or reversed pairs are dropped. [5, 3, 8] on 10 s
    // of audio gives only (8, 10).
    for (std::size_t i = 0; i < clipTimestamps.size(); i += 2) {
        const float begin = std::min(clipTimestamps[i], duration);
        const float end =
            i + 1 < clipTimestamps.size() ? std::min(clipTimestamps[i + 1], duration) : duration;
        if (end > begin)
            ranges.emplace_back(begin, end);
    }
    // Only an empty list yields the whole audio, so a list whose pairs all drop out gives no
    // ranges.
    if (clipTimestamps.empty())
        ranges.emplace_back(0.0f, duration);
    return ranges;
}

std::vector<Transcriber::Piece> Transcriber::cutIntoPieces(std::span<const float> samples,
                                                           const std::vector<std::pair<float, float>>& ranges,
                                                           int workers) {
    std::vector<Piece> pieces;
    for (const auto& [begin, end] : ranges) {
        // Pieces start on a mel frame, so that they can read the log-mel of the whole audio.
        const std::size_t b =
            std::min(samples.size(), static_cast<std::size_t>(std::lround(begin * 100.0f)) * kHop);
        // The end is truncated to a whole sample and clamped to the audio length.
        const std::size_t e = std::min(samples.size(), static_cast<std::size_t>(end * kSampleRate));
        if (e <= b)
            continue;
        // pieceCountFor chooses how many pieces this range gets from its length and the worker
        // count. splitAtPauses returns chunks relative to the range, hence the added b.
        const int count = pieceCountFor(static_cast<double>(e - b) / kSampleRate, workers);
        for (const AudioChunk& chunk : splitAtPauses(samples.subspan(b, e - b), count, kSampleRate))
            pieces.push_back({b + chunk.begin, b + chunk.end});
    }
    return pieces;
}

std::string Transcriber::detectPieceLanguage(const MelView& firstPiece) {
    // Uses a source of its own, so no piece's source carries the detection window's encoding.
    auto source = m_backend->newSource(m_threads);
    std::vector<float> window(static_cast<std::size_t>(firstPiece.nMels) * kWindowFrames);
    copyMelWindow(firstPiece, 0, window);
    source->encode(window);
    return detectLanguage(m_tokenizer, *source);
}

std::vector<TranscriptionResult>
Transcriber::transcribePieces(std::span<const float> samples, const std::vector<Piece>& pieces,
                              const std::vector<MelView>& mels, int workerCount, const std::string& language,
                              const DecodingOptions& options, Shared& shared) {
    // Threads are split evenly over the workers, at least one each: 16 threads over 3 workers
    // gives 5 each.
    const int threadsEach = std::max(1, m_threads / std::max(1, workerCount));
    std::vector<TranscriptionResult> results(pieces.size());
    std::atomic<std::size_t> next{0};
    std::exception_ptr failure;
    std::mutex failureMutex;
    auto work = [&] {
        try {
            auto source = m_backend->newSource(threadsEach);
            // Workers claim pieces through the atomic post-increment, so each index goes to
            // exactly one worker and faster workers take more pieces.
            for (std::size_t i = next++; i < pieces.size(); i = next++) {
                SpanRequest request;
                request.samples = samples.subspan(pieces[i].begin, pieces[i].end - pieces[i].begin);
                // One clip covers the whole piece, measured from the piece's start.
                request.clips = {{0, static_cast<float>(request.samples.size()) / kSampleRate}};
                // The offset shifts segment and word times onto the timeline of the whole audio.
                request.offsetSeconds = static_cast<float>(pieces[i].begin) / kSampleRate;
                request.mel = mels[i];
                request.language = language;
                // windowIdPerWindow stays false here, so every window of a piece reports the piece
                // index as its id.
                request.windowIdBase = static_cast<int>(i);
                // Each piece reports progress through its own slot in secondsDone.
                request.progressSlot = i;
                // The forced first tokens belong to the start of the audio, not to every piece.
                request.withPrefix = i == 0;
                request.threads = threadsEach;
                results[i] = transcribeSpan(*source, request, options, shared);
            }
        } catch (...) {
            std::lock_guard lock(failureMutex);
            // Only the first exception is kept and rethrown.
            if (!failure)
                failure = std::current_exception();
            // Moving next past the end makes every other worker's next claim fail, so each
            // finishes its current piece and stops.
            next = pieces.size(); // the other workers stop after their piece
        }
    };
    std::vector<std::thread> workers;
    for (int w = 1; w < workerCount; ++w)
        workers.emplace_back(work);
    // The calling thread works as one of the workers.
    work();
    for (auto& t : workers)
        t.join();
    // The exception is rethrown only after every thread has joined, so no worker still references
    // this frame's locals.
    if (failure)
        std::rethrow_exception(failure);
    return results;
}

TranscriptionResult Transcriber::transcribeSpan(LogitsSource& source, const SpanRequest& span,
                                                const DecodingOptions& options, Shared& shared) {
    const std::span<const float> samples = span.samples;
    const float offsetSeconds = span.offsetSeconds;
    std::string language = span.language;
    const ModelDescription& model = m_backend->description();
    TranscriptionResult result;
    auto& timings = result.timings;

    // Adds to the named field of the shared running timings while holding the mutex.
    auto shareTime = [&](double TranscriptionTimings::*field, double ms) {
        std::lock_guard lock(shared.mutex);
        shared.timings.*field += ms;
    };
    std::vector<float> ownMel;
    MelView mel;
    // Pieces read the shared whole-audio log-mel; a single span computes its own log-mel, which it
    // owns in ownMel.
    if (span.mel) {
        mel = *span.mel;
    } else {
        const auto melStart = Clock::now();
        ownMel = m_backend->logMel(samples, span.threads);
        timings.melMs += msSince(melStart);
        shareTime(&TranscriptionTimings::melMs, timings.melMs);
        mel.data = &ownMel;
        mel.nMels = model.nMels;
    }
    const int nMels = model.nMels;
    const float duration = static_cast<float>(samples.size()) / kSampleRate;
    // maxWindowSeek in seconds becomes frames, capped at the full window: 10 s gives 1000 frames.
    const int maxWindow = std::min(
        kWindowFrames, static_cast<int>(std::lround(options.maxWindowSeek.value_or(30.0f) * 100.0f)));
    const auto heads = alignmentHeads(model);

    // The decoder is built lazily after the first encode, because language detection needs encoded
    // audio.
    std::optional<WindowDecoder> decoder;
    std::vector<int> context = initialContext(m_tokenizer, options);
    // Only a span with withPrefix forces the prefix tokens, and it is cleared after the first
    // window.
    std::vector<int> prefix = span.withPrefix ? options.prefixTokens : std::vector<int>{};
    std::vector<float> window(static_cast<std::size_t>(nMels) * kWindowFrames);
    int windowIndex = 0;
    // Seconds of this span's earlier clips, all done.
    double clipsDone = 0.0;
    auto reportDone = [&](double seconds) {
        std::lock_guard lock(shared.mutex);
        if (span.progressSlot < shared.secondsDone.size())
            shared.secondsDone[span.progressSlot] = seconds;
    };

    for (const Clip& clip : span.clips) {
        const float clipEnd = std::min(clip.endSeconds, duration);
        // The clip's length in seconds from its begin frame; a clip that begins past its end
        // counts 0.
        const double clipSeconds = std::max(0.0, double(clipEnd) - clip.beginFrame * 0.01);
        int seek = clip.beginFrame;
        // Stops once the audio left in the clip is no longer than windowClipTime. A clip ending at
        // 20 s with 0.5 s of clip time stops at seek 1950.
        while (seek * 0.01f + options.windowClipTime < clipEnd && seek >= 0) {
            // Cancellation is checked once per window here and passed on to the decoder for checks
            // within a window.
            if (shared.cancel && shared.cancel->load())
                throw TranscriptionCancelled();
            // Frames left in the clip, rounded up, capped at maxWindow and at least 1: 12.5 s left
            // gives 1250, and 45 s left gives maxWindow.
            const int windowFrames = std::max(
                1, std::min(maxWindow, static_cast<int>(std::ceil((clipEnd - seek * 0.01f) * 100.0f))));
            copyMelWindow(mel, seek, window);
            const auto encodeStart = Clock::now();
            source.encode(window);
            const double encodeMs = msSince(encodeStart);
            timings.encoderMs += encodeMs;
            shareTime(&TranscriptionTimings::encoderMs, encodeMs);
            ++timings.windows;

            if (!decoder) {
                // Detection runs once, on the first window of the span, when no language is set or
                // detection is forced.
                if (language.empty() || options.detectLanguage)
                    language = detectLanguage(m_tokenizer, source);
                decoder.emplace(m_tokenizer, source, options, language, model.nTextCtx);
            }
            const int windowId = span.windowIdBase + (span.windowIdPerWindow ? windowIndex : 0);
            const float windowStart = seek * 0.01f;
            // The window being decoded counts half, capped at the clip's length. A clip starting
            // at frame 0, with seek 3000 and a window of 3000 frames, reports 45 s.
            reportDone(clipsDone +
                       std::min(clipSeconds, (seek - clip.beginFrame + 0.5 * windowFrames) * 0.01));
            WindowRequest request;
            request.startSeconds = windowStart;
            request.contentEndSeconds = clipEnd;
            // Without conditionOnPreviousText, earlier windows' tokens are never passed.
            if (options.conditionOnPreviousText)
                request.context = context;
            request.prefix = prefix;

            // Runs for each decoded token. It counts the token and, when a progress callback
            // exists, reports under the mutex; the callback's false ends the window early.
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
                progress.fractionDone = shared.fractionDone();
                return (*shared.progress)(progress);
            };
            const auto decodeStart = Clock::now();
            WindowDecodeResult decoded = decoder->decode(request, hook, shared.cancel);
            const double decodeMs = msSince(decodeStart);
            timings.decoderMs += decodeMs;
            shareTime(&TranscriptionTimings::decoderMs, decodeMs);
            timings.totalDecodingFallbacks += decoded.fallbacks;
            // Tokens decoded beyond those the hook counted are added here to both the span's and
            // the shared totals.
            timings.decodedTokens += decoded.extraDecodedTokens;
            {
                std::lock_guard lock(shared.mutex);
                shared.timings.totalDecodingFallbacks += decoded.fallbacks;
                shared.timings.decodedTokens += decoded.extraDecodedTokens;
            }
            // The prefix is forced only in the span's first decoded window.
            prefix.clear();
            ++windowIndex;

            // A silent window is skipped whole: no segments, the context is kept, and seek jumps
            // past it.
            if (decoder->isSilence(decoded)) {
                seek += windowFrames;
                continue;
            }

            WindowPlacement placement;
            placement.startSeconds = windowStart;
            placement.frames = windowFrames;
            placement.contentEndSeconds = clipEnd;
            placement.clipTime = options.windowClipTime;
            // The split gives the segment spans, how far to advance, and how many leading tokens
            // may serve as context.
            const WindowSegments split = splitWindowIntoSegments(m_tokenizer, decoded, placement);
            std::vector<TranscriptionSegment> segments;
            for (const SegmentSpan& part : split.segments)
                segments.push_back(makeSegment(m_tokenizer, decoded, part, seek, offsetSeconds, options));
            const int advance = split.advanceFrames;

            // Word timing runs here, before the next window is encoded into the same source. It
            // receives the window's start on the whole-audio timeline.
            if (options.wordTimestamps && !segments.empty())
                addWordTimings(segments, m_tokenizer, source, decoder->prompt({}), heads,
                               windowStart + offsetSeconds, windowFrames, model.nAudioCtx, language);

            // Context is kept only after decoding at temperature 0.5 or lower; text from hotter
            // fallbacks clears it, so it does not steer the next window.
            if (options.conditionOnPreviousText && decoded.temperature <= 0.5f) {
                context.insert(context.end(), decoded.tokens.begin(),
                               decoded.tokens.begin() + static_cast<std::ptrdiff_t>(split.contextTokens));
            } else {
                context.clear();
            }
            for (auto& segment : segments) {
                // Segment ids count within this result, so each piece numbers its segments from 0.
                segment.id = static_cast<int>(result.segments.size());
                // Segment texts are joined as they are, without separators.
                result.text += segment.text;
                result.segments.push_back(segment);
            }
            // The window's segments are handed over as soon as the window is finished, under the
            // mutex.
            if (shared.onSegments && !segments.empty()) {
                std::lock_guard lock(shared.mutex);
                (*shared.onSegments)(segments);
            }
            // seek moves on by the amount the splitter chose.
            seek += advance;
        }
        // After a clip finishes, it counts whole in the span's progress.
        clipsDone += clipSeconds;
        reportDone(clipsDone);
    }
    // The reported language is the one given or detected for this span.
    result.language = language;
    return result;
}

} // namespace quorvel::whisper
