#include "engine/diarization/Diarizer.h"

#include "engine/diarization/ChangePoints.h"
#include "engine/diarization/Clustering.h"
#include "engine/diarization/Gaussian.h"
#include "engine/diarization/SpeechRegions.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <map>
#include <thread>

namespace quorvel::diarization {

namespace {

constexpr std::size_t kLongestPiece = 300;     // frames: longer pieces are cut for clustering (3 s)
constexpr std::size_t kShortestClustered = 80; // frames: shorter pieces are too noisy to cluster on
// Log-likelihood a change of speaker costs in the resegmentation: a change needs about half a
// second of frames that fit the other speaker better.
constexpr double kSwitchPenalty = 60.0;
// A run of frames shorter than this between other speech goes to its neighbour: a fading syllable
// or a breath that happens to fit another speaker's model better is no turn.
constexpr std::size_t kShortestTurn = 30;
// Log-likelihood per frame (nats) that one Gaussian for two speakers' frames must lose against one
// each for them to stay two. On the benchmark's conversations, splits of one voice cost 0.5–0.79,
// two different voices 0.83–3.9: the margin is thin, and voices closer than these merge.
constexpr double kDistinctSpeakers = 0.8;

struct Piece {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::size_t region = 0;
};

int threadCount(int wanted) {
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    return std::clamp(wanted > 0 ? wanted : cores, 1, 64);
}

// fn(i) for i in [0, count), the indices shared out among the threads as they become free.
template <typename Fn> void parallelFor(std::size_t count, int threads, const Fn& fn) {
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t i = next++; i < count; i = next++)
            fn(i);
    };
    const int extra = std::min<int>(threads, static_cast<int>(std::min<std::size_t>(count, 64))) - 1;
    std::vector<std::thread> helpers;
    for (int t = 0; t < extra; ++t)
        helpers.emplace_back(work);
    work();
    for (std::thread& h : helpers)
        h.join();
}

void checkCancelled(const DiarizationOptions& options) {
    if (options.cancelled && options.cancelled->load())
        throw DiarizationCancelled();
}

// The pieces of one speech region: cut at its change points, long ones into near-equal parts.
std::vector<Piece> piecesOf(const FeatureMatrix& features, std::size_t region, std::size_t begin,
                            std::size_t end) {
    std::vector<std::size_t> cuts = changePoints(features, begin, end);
    cuts.insert(cuts.begin(), begin);
    cuts.push_back(end);
    std::vector<Piece> pieces;
    for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
        const std::size_t length = cuts[i + 1] - cuts[i];
        const std::size_t parts = (length + kLongestPiece - 1) / kLongestPiece;
        for (std::size_t p = 0; p < parts; ++p)
            pieces.push_back({cuts[i] + length * p / parts, cuts[i] + length * (p + 1) / parts, region});
    }
    return pieces;
}

// Viterbi path through the speakers' Gaussians over frames [begin, end), a change costing
// kSwitchPenalty; returns the speaker of each frame.
std::vector<int> resegment(const FeatureMatrix& features, std::size_t begin, std::size_t end,
                           const std::vector<GaussianModel>& models) {
    const std::size_t frames = end - begin;
    const std::size_t k = models.size();
    std::vector<int> path(frames, 0);
    if (k < 2 || frames == 0)
        return path;
    std::vector<double> score(k, 0.0), next(k);
    std::vector<unsigned char> from(frames * k);
    for (std::size_t f = 0; f < frames; ++f) {
        const float* x = features.row(begin + f);
        std::size_t leader = 0;
        for (std::size_t s = 1; s < k; ++s)
            if (score[s] > score[leader])
                leader = s;
        for (std::size_t s = 0; s < k; ++s) {
            const bool stay = score[s] >= score[leader] - kSwitchPenalty;
            next[s] = (stay ? score[s] : score[leader] - kSwitchPenalty) + models[s].logLikelihood(x);
            from[f * k + s] = static_cast<unsigned char>(stay ? s : leader);
        }
        const double top = *std::max_element(next.begin(), next.end());
        for (std::size_t s = 0; s < k; ++s)
            score[s] = next[s] - top; // kept near zero over long regions
    }
    std::size_t s = static_cast<std::size_t>(std::max_element(score.begin(), score.end()) - score.begin());
    for (std::size_t f = frames; f-- > 0;) {
        path[f] = static_cast<int>(s);
        s = from[f * k + s];
    }
    return path;
}

struct Refinement {
    std::vector<std::vector<int>> paths; // speaker of each frame, per speech region
    double logLikelihood = 0.0;          // of the frames along the paths
};

// Speaker models from the statistics, the best path through them, the models again from the path's
// frames and the path again: two rounds of hard expectation-maximisation.
// Gives runs shorter than kShortestTurn to the longer of their neighbours within the region.
void dropShortRuns(std::vector<int>& path) {
    struct Run {
        std::size_t begin, end;
        int speaker;
    };
    for (bool changed = true; changed;) {
        changed = false;
        std::vector<Run> runs;
        for (std::size_t f = 0; f < path.size(); ++f)
            if (runs.empty() || runs.back().speaker != path[f])
                runs.push_back({f, f + 1, path[f]});
            else
                runs.back().end = f + 1;
        if (runs.size() < 2)
            return;
        // The shortest run first, so that two short runs side by side do not swap their speakers.
        std::size_t shortest = 0;
        for (std::size_t r = 1; r < runs.size(); ++r)
            if (runs[r].end - runs[r].begin < runs[shortest].end - runs[shortest].begin)
                shortest = r;
        const Run& run = runs[shortest];
        if (run.end - run.begin >= kShortestTurn)
            return;
        const Run* before = shortest > 0 ? &runs[shortest - 1] : nullptr;
        const Run* after = shortest + 1 < runs.size() ? &runs[shortest + 1] : nullptr;
        const Run* into = !before ? after
                          : !after
                              ? before
                              : (before->end - before->begin >= after->end - after->begin ? before : after);
        std::fill(path.begin() + static_cast<std::ptrdiff_t>(run.begin),
                  path.begin() + static_cast<std::ptrdiff_t>(run.end), into->speaker);
        changed = true;
    }
}

Refinement refine(const FeatureMatrix& features,
                  const std::vector<std::pair<std::size_t, std::size_t>>& spans,
                  std::vector<FrameStatistics> stats, int threads, const DiarizationOptions& options) {
    Refinement out;
    out.paths.resize(spans.size());
    for (int round = 0; round < 2; ++round) {
        std::vector<GaussianModel> models;
        for (const FrameStatistics& s : stats)
            models.emplace_back(s);
        std::vector<double> likelihood(spans.size(), 0.0);
        parallelFor(spans.size(), threads, [&](std::size_t i) {
            if (options.cancelled && options.cancelled->load())
                return;
            out.paths[i] = resegment(features, spans[i].first, spans[i].second, models);
            dropShortRuns(out.paths[i]);
            for (std::size_t f = 0; f < out.paths[i].size(); ++f)
                likelihood[i] += models[static_cast<std::size_t>(out.paths[i][f])].logLikelihood(
                    features.row(spans[i].first + f));
        });
        checkCancelled(options);
        out.logLikelihood = 0.0;
        for (double l : likelihood)
            out.logLikelihood += l;
        if (round == 1)
            break;
        for (FrameStatistics& s : stats)
            s = FrameStatistics(features.dims);
        for (std::size_t i = 0; i < spans.size(); ++i)
            for (std::size_t f = 0; f < out.paths[i].size(); ++f)
                stats[static_cast<std::size_t>(out.paths[i][f])].add(features.row(spans[i].first + f));
    }
    return out;
}

} // namespace

Diarization diarize(std::span<const float> samples, const DiarizationOptions& options) {
    const int threads = threadCount(options.threads);
    const std::vector<TimeSpan> regions = speechRegions(samples, options.silenceThreshold);
    Diarization result;
    if (regions.empty())
        return result;
    checkCancelled(options);
    FeatureMatrix features = cepstra(samples, threads);
    normaliseMeanAndVariance(features, regions);
    const std::size_t frames = features.frames();
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    for (const TimeSpan& r : regions) {
        const std::size_t b = std::min(frameAt(r.start), frames), e = std::min(frameAt(r.end), frames);
        if (e > b)
            spans.emplace_back(b, e);
    }
    checkCancelled(options);

    std::vector<std::vector<Piece>> perRegion(spans.size());
    parallelFor(spans.size(), threads, [&](std::size_t i) {
        if (!(options.cancelled && options.cancelled->load()))
            perRegion[i] = piecesOf(features, i, spans[i].first, spans[i].second);
    });
    checkCancelled(options);
    std::vector<Piece> pieces;
    for (auto& list : perRegion)
        pieces.insert(pieces.end(), list.begin(), list.end());

    // Embeddings of the pieces long enough to say something about their speaker.
    const CepstralStatisticsEmbedder statistics;
    const SpeakerEmbedder& embedder = options.embedder ? *options.embedder : statistics;
    std::vector<std::size_t> clustered;
    for (std::size_t i = 0; i < pieces.size(); ++i)
        if (pieces[i].end - pieces[i].begin >= kShortestClustered)
            clustered.push_back(i);
    if (clustered.empty()) // only short bursts of speech: cluster them anyway
        for (std::size_t i = 0; i < pieces.size(); ++i)
            clustered.push_back(i);
    std::vector<std::vector<float>> embeddings(clustered.size());
    std::vector<double> weights(clustered.size());
    parallelFor(clustered.size(), threads, [&](std::size_t i) {
        const Piece& p = pieces[clustered[i]];
        embeddings[i] = embedder.embed(samples, features, p.begin, p.end);
        weights[i] = static_cast<double>(p.end - p.begin) * kFrameSeconds;
    });
    checkCancelled(options);

    // The groups of the merge tree become speaker models, refined on every frame of speech.
    const MergeTree tree(embeddings, weights);
    ClusteringSettings clustering;
    clustering.speakers = std::clamp(options.speakers, 0, kMaxSpeakers);
    std::size_t k = groupCount(tree, clustering);
    const std::vector<int> labels = tree.cut(k);
    std::vector<FrameStatistics> stats(k, FrameStatistics(features.dims));
    for (std::size_t i = 0; i < clustered.size(); ++i) {
        const Piece& p = pieces[clustered[i]];
        for (std::size_t f = p.begin; f < p.end; ++f)
            stats[static_cast<std::size_t>(labels[i])].add(features.row(f));
    }
    // With the count to find, two speakers whose frames one Gaussian fits almost as well as two
    // are one speaker: the closest such pair is merged and the paths found again, until none is left.
    std::vector<std::vector<int>> paths;
    for (;;) {
        paths = refine(features, spans, stats, threads, options).paths;
        if (options.speakers > 0 || k < 2)
            break;
        std::vector<FrameStatistics> found(k, FrameStatistics(features.dims));
        for (std::size_t i = 0; i < spans.size(); ++i)
            for (std::size_t f = 0; f < paths[i].size(); ++f)
                found[static_cast<std::size_t>(paths[i][f])].add(features.row(spans[i].first + f));
        std::erase_if(found, [](const FrameStatistics& s) { return s.count < kShortestTurn; });
        std::size_t a = 0, b = 0;
        double closest = std::numeric_limits<double>::infinity();
        for (std::size_t i = 0; i < found.size(); ++i)
            for (std::size_t j = i + 1; j < found.size(); ++j)
                if (const double cost = mergeCost(found[i], found[j]); cost < closest) {
                    closest = cost;
                    a = i;
                    b = j;
                }
        const bool merge = closest < kDistinctSpeakers;
        if (found.size() == k && !merge)
            break;
        if (merge) {
            found[a].add(found[b]);
            found.erase(found.begin() + static_cast<std::ptrdiff_t>(b));
        }
        k = found.size();
        stats = std::move(found);
    }
    checkCancelled(options);

    // Turns in time order, speakers renumbered by first appearance.
    std::map<int, int> number;
    for (std::size_t i = 0; i < spans.size(); ++i) {
        const std::vector<int>& path = paths[i];
        for (std::size_t f = 0; f < path.size();) {
            std::size_t g = f;
            while (g < path.size() && path[g] == path[f])
                ++g;
            const auto [it, added] = number.try_emplace(path[f], static_cast<int>(number.size()));
            const double start = static_cast<double>(spans[i].first + f) * kFrameSeconds;
            const double end = static_cast<double>(spans[i].first + g) * kFrameSeconds;
            if (!result.turns.empty() && result.turns.back().speaker == it->second &&
                start - result.turns.back().end < 1e-9)
                result.turns.back().end = end;
            else
                result.turns.push_back({start, end, it->second});
            f = g;
        }
    }
    result.speakerCount = static_cast<int>(number.size());
    return result;
}

} // namespace quorvel::diarization
