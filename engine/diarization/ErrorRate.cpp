/*
 * Scores a diarisation against a reference by cutting the time axis at every turn edge and collar
 * edge, then classifying each resulting interval by how many reference and hypothesis speakers are
 * active at its midpoint. Both inputs first pass through renumbered, so speakers can index dense
 * arrays. Missed, false-alarm and scored time accumulate per interval, while per-pair overlap is
 * collected for bestPairing. Its optimal one-to-one total, subtracted from the mapped time, gives
 * the confusion. readRttm parses RTTM text into turns whose names are numbered by first
 * appearance.
 */
#include "engine/diarization/ErrorRate.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <sstream>
#include <string_view>

namespace quorvel::diarization {

namespace {

// Dense speaker numbers 0…n−1 for any integers.
std::vector<SpeakerTurn> renumbered(std::span<const SpeakerTurn> turns, int& count) {
    // Ordered map from original speaker to dense number; try_emplace keeps the first number given,
    // so speakers 7, 3, 7 become 0, 1, 0.
    std::map<int, int> number;
    std::vector<SpeakerTurn> out;
    for (const SpeakerTurn& t : turns) {
        // Turns of zero or negative length, and any with a NaN bound, are dropped and never
        // receive a number.
        if (!(t.end > t.start))
            continue;
        const auto [it, added] = number.try_emplace(t.speaker, static_cast<int>(number.size()));
        out.push_back({t.start, t.end, it->second});
    }
    count = static_cast<int>(number.size());
    return out;
}

// Largest total of overlap[r][h] over one-to-one pairings: dynamic programming over the set of
// hypothesis speakers taken, exact and quick for the few speakers of a recording.
double bestPairing(const std::vector<std::vector<double>>& overlap, int hypothesisSpeakers) {
    const std::size_t masks = std::size_t{1} << hypothesisSpeakers;
    // best[m] is the largest total reachable with hypothesis set m taken; −1 marks unreachable
    // sets, which works because overlaps are never negative.
    std::vector<double> best(masks, -1.0);
    best[0] = 0.0;
    for (const std::vector<double>& row : overlap) {
        // Starting from a copy keeps each set's old total, which is the case of this reference
        // speaker pairing with nobody.
        std::vector<double> next = best; // this reference speaker left unpaired
        for (std::size_t m = 0; m < masks; ++m) {
            if (best[m] < 0.0)
                continue;
            for (int h = 0; h < hypothesisSpeakers; ++h)
                if (!(m & (std::size_t{1} << h)))
                    next[m | (std::size_t{1} << h)] =
                        std::max(next[m | (std::size_t{1} << h)], best[m] + row[static_cast<std::size_t>(h)]);
        }
        best = std::move(next);
    }
    // The answer is the maximum over all sets, since a hypothesis speaker need not get a partner.
    // Example: rows {6, 4} and {5, 1} give 4 + 5 = 9 rather than 6 + 1 = 7.
    return *std::max_element(best.begin(), best.end());
}

} // namespace

ErrorRate diarizationErrorRate(std::span<const SpeakerTurn> reference,
                               std::span<const SpeakerTurn> hypothesis, double collar) {
    int refCount = 0, hypCount = 0;
    const std::vector<SpeakerTurn> ref = renumbered(reference, refCount);
    const std::vector<SpeakerTurn> hyp = renumbered(hypothesis, hypCount);
    ErrorRate rate;
    if (hypCount > 20) // the pairing would be too large; nothing sensible has that many speakers
        hypCount = 20;

    // Every time at which anything starts or stops, the collars' edges included.
    std::vector<double> times;
    // Collar windows surround reference edges only; hypothesis edges are plain cut points.
    std::vector<std::pair<double, double>> excluded;
    for (const SpeakerTurn& t : ref) {
        times.insert(times.end(), {t.start, t.end});
        if (collar > 0.0) {
            excluded.emplace_back(t.start - collar, t.start + collar);
            excluded.emplace_back(t.end - collar, t.end + collar);
            // With the collar edges as cut points, every interval lies wholly inside or wholly
            // outside each collar, so testing its midpoint is enough.
            times.insert(times.end(), {t.start - collar, t.start + collar, t.end - collar, t.end + collar});
        }
    }
    for (const SpeakerTurn& t : hyp)
        times.insert(times.end(), {t.start, t.end});
    std::sort(times.begin(), times.end());
    // Duplicates are removed so that no interval has zero length.
    times.erase(std::unique(times.begin(), times.end()), times.end());

    std::vector<std::vector<double>> overlap(static_cast<std::size_t>(refCount),
                                             std::vector<double>(static_cast<std::size_t>(hypCount), 0.0));
    std::vector<char> refActive(static_cast<std::size_t>(refCount)),
        hypActive(static_cast<std::size_t>(hypCount));
    double mappedSum = 0.0; // Σ min(refs, hyps) · duration, before the pairing is known
    // Between neighbouring cut points the set of active speakers is constant; the midpoint decides
    // membership against half-open turns [start, end).
    for (std::size_t i = 0; i + 1 < times.size(); ++i) {
        const double a = times[i], b = times[i + 1], mid = 0.5 * (a + b), length = b - a;
        if (std::any_of(excluded.begin(), excluded.end(),
                        [&](const auto& e) { return mid > e.first && mid < e.second; }))
            continue;
        std::fill(refActive.begin(), refActive.end(), 0);
        std::fill(hypActive.begin(), hypActive.end(), 0);
        for (const SpeakerTurn& t : ref)
            if (t.start <= mid && mid < t.end)
                refActive[static_cast<std::size_t>(t.speaker)] = 1;
        for (const SpeakerTurn& t : hyp)
            if (t.start <= mid && mid < t.end && t.speaker < hypCount)
                hypActive[static_cast<std::size_t>(t.speaker)] = 1;
        const double refs = std::count(refActive.begin(), refActive.end(), 1);
        const double hyps = std::count(hypActive.begin(), hypActive.end(), 1);
        // Example interval of 0.5 s with 2 reference and 1 hypothesis speakers: scored +1.0,
        // missed +0.5, false alarm +0, mapped +0.5.
        rate.scored += refs * length;
        rate.missed += std::max(0.0, refs - hyps) * length;
        rate.falseAlarm += std::max(0.0, hyps - refs) * length;
        mappedSum += std::min(refs, hyps) * length;
        // Every co-active pair gets the length, so one hypothesis speaker over two reference
        // speakers credits both rows; the pairing later uses at most one entry per row and per
        // column.
        for (int r = 0; r < refCount; ++r)
            for (int h = 0; h < hypCount; ++h)
                if (refActive[static_cast<std::size_t>(r)] && hypActive[static_cast<std::size_t>(h)])
                    overlap[static_cast<std::size_t>(r)][static_cast<std::size_t>(h)] += length;
    }
    // Mapped time minus the time the best pairing explains is the time given to a wrong speaker; a
    // 10 s reference turn split 6 s / 4 s between two hypothesis speakers gives mapped 10, pairing
    // 6, confusion 4. The max keeps the result non-negative.
    rate.confusion = std::max(0.0, mappedSum - bestPairing(overlap, hypCount));
    return rate;
}

std::optional<std::vector<SpeakerTurn>> readRttm(const std::string& text) {
    std::vector<SpeakerTurn> turns;
    std::map<std::string, int> number;
    std::istringstream lines(text);
    std::string line;
    // Lines whose first field is not SPEAKER, blank lines included, are skipped. A SPEAKER line
    // with fewer than eight readable fields, a non-finite time or a negative duration rejects the
    // whole text.
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string type, file, channel, name;
        double start = 0.0, duration = 0.0;
        if (!(fields >> type) || type != "SPEAKER")
            continue;
        std::string ortho, stype;
        if (!(fields >> file >> channel >> start >> duration >> ortho >> stype >> name) ||
            !std::isfinite(start) || !std::isfinite(duration) || duration < 0.0)
            return std::nullopt;
        // Names get numbers in order of first appearance in the text, independent of the sort
        // below.
        const auto [it, added] = number.try_emplace(name, static_cast<int>(number.size()));
        turns.push_back({start, start + duration, it->second});
    }
    // Sorted by start only; turns with equal starts have no guaranteed order.
    std::sort(turns.begin(), turns.end(),
              [](const SpeakerTurn& a, const SpeakerTurn& b) { return a.start < b.start; });
    return turns;
}

} // namespace quorvel::diarization
