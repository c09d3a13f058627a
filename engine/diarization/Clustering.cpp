/*
 * Groups weighted embeddings by duration-weighted average-linkage clustering over cosine distances
 * of standardised vectors. The constructor records the full sequence of merges together with the
 * pairwise distances. cut() replays the first n−k merges to label k groups, and silhouette()
 * scores any labelling on the stored distances. groupCount() uses both to choose k, and
 * clusterSegments() builds a tree and cuts it at that count.
 */
#include "engine/diarization/Clustering.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace quorvel::diarization {

namespace {

// Centred on the weighted mean, each dimension scaled to unit deviation, each vector to unit length:
// dimensions with a large range (the deviations of the cepstra) do not drown the others.
std::vector<std::vector<double>> standardise(std::span<const std::vector<float>> embeddings,
                                             std::span<const double> weights) {
    // weights must hold an entry per embedding, and every embedding is read with the first one's
    // length.
    const std::size_t n = embeddings.size();
    const std::size_t dims = n ? embeddings[0].size() : 0;
    std::vector<double> mean(dims, 0.0), variance(dims, 0.0);
    double total = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        total += weights[i];
        for (std::size_t d = 0; d < dims; ++d)
            mean[d] += weights[i] * embeddings[i][d];
    }
    // If the weights sum to zero, the weighted sums are zero too, so the means come out 0 rather
    // than NaN.
    for (double& m : mean)
        m /= std::max(total, 1e-12);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t d = 0; d < dims; ++d)
            variance[d] += weights[i] * std::pow(embeddings[i][d] - mean[d], 2);
    std::vector<std::vector<double>> out(n, std::vector<double>(dims));
    for (std::size_t i = 0; i < n; ++i) {
        double norm = 0.0;
        for (std::size_t d = 0; d < dims; ++d) {
            const double sd = std::sqrt(variance[d] / std::max(total, 1e-12));
            // A dimension with no spread would divide by almost zero, so it contributes 0 to every
            // vector instead.
            out[i][d] = sd > 1e-9 ? (embeddings[i][d] - mean[d]) / sd : 0.0;
            norm += out[i][d] * out[i][d];
        }
        norm = std::sqrt(norm);
        // A vector that standardises to all zeros stays zero, so its distance to every other
        // vector is 1.
        for (double& v : out[i])
            v = norm > 1e-12 ? v / norm : 0.0;
    }
    return out;
}

} // namespace

MergeTree::MergeTree(std::span<const std::vector<float>> embeddings, std::span<const double> weights)
    : m_n(embeddings.size())
    , m_weights(weights.begin(), weights.end()) {
    const std::vector<std::vector<double>> unit = standardise(embeddings, weights);
    const std::size_t n = m_n;
    // The diagonal is zero and both triangles are filled. silhouette() reads this matrix after
    // construction.
    m_distances.assign(n * n, 0.0f);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j) {
            const double dot = std::inner_product(unit[i].begin(), unit[i].end(), unit[j].begin(), 0.0);
            // For unit vectors, 1 − dot is the cosine distance, in [0, 2].
            m_distances[i * n + j] = m_distances[j * n + i] = static_cast<float>(1.0 - dot);
        }

    // Average linkage, weighted by the segments' durations: the distance of two groups is the
    // duration-weighted mean distance between their members (Lance–Williams update). Each row keeps
    // its nearest other row, so a merge costs a pass over the rows instead of over all pairs.
    std::vector<double> linkage(m_distances.begin(), m_distances.end());
    // The total weight of each group, used to weight the linkage update.
    std::vector<double> mass(m_weights);
    std::vector<bool> active(n, true);
    std::vector<std::size_t> nearest(n, 0);
    constexpr double kInfinity = std::numeric_limits<double>::infinity();
    // Sets nearest[i] to the closest other active row. If no other row is active, nearest[i] stays
    // i, which marks the row as having no partner.
    auto refresh = [&](std::size_t i) {
        double best = kInfinity;
        nearest[i] = i;
        for (std::size_t j = 0; j < n; ++j)
            if (j != i && active[j] && linkage[i * n + j] < best) {
                best = linkage[i * n + j];
                nearest[i] = j;
            }
    };
    for (std::size_t i = 0; i < n; ++i)
        refresh(i);
    // Performs at most n−1 merges. The merged group keeps the lower index and the higher one is
    // deactivated.
    for (std::size_t remaining = n; remaining > 1; --remaining) {
        std::size_t a = n;
        double best = kInfinity;
        // Finds the globally closest pair from each row's nearest entry. Strict < lets the lowest
        // row win ties.
        for (std::size_t i = 0; i < n; ++i)
            if (active[i] && nearest[i] != i && linkage[i * n + nearest[i]] < best) {
                best = linkage[i * n + nearest[i]];
                a = i;
            }
        // Stops when no active row has a partner.
        if (a == n)
            break;
        std::size_t b = nearest[a];
        if (b < a)
            std::swap(a, b);
        m_merges.push_back({a, b, best});
        // The floor keeps the division finite when both masses are zero.
        const double wa = std::max(mass[a], 1e-12), wb = std::max(mass[b], 1e-12);
        for (std::size_t k = 0; k < n; ++k) {
            if (!active[k] || k == a || k == b)
                continue;
            // For example, weights 2 and 1 with distances 0.3 and 0.6 to k give (0.6 + 0.6)/3 =
            // 0.4.
            const double d = (wa * linkage[a * n + k] + wb * linkage[b * n + k]) / (wa + wb);
            linkage[a * n + k] = linkage[k * n + a] = d;
        }
        mass[a] += mass[b];
        active[b] = false;
        for (std::size_t k = 0; k < n; ++k) {
            if (!active[k])
                continue;
            // Rows that pointed at a or b must rescan, because b is gone and a's distances may
            // have grown. Any other row only checks whether the merged group is now closer.
            if (k == a || nearest[k] == a || nearest[k] == b)
                refresh(k);
            else if (linkage[k * n + a] < linkage[k * n + nearest[k]])
                nearest[k] = a;
        }
    }
}

std::vector<int> MergeTree::cut(std::size_t k) const {
    std::vector<std::size_t> parent(m_n);
    std::iota(parent.begin(), parent.end(), 0);
    // Path halving shortens the chains while the root is found.
    auto root = [&](std::size_t i) {
        while (parent[i] != i)
            i = parent[i] = parent[parent[i]];
        return i;
    };
    // Replays n−k merges, with k raised to at least 1. For example, n = 10 and k = 3 replay 7
    // merges. It is capped by the merges recorded, and when k ≥ n every segment stays alone.
    const std::size_t merges = m_n > k ? std::min(m_n - std::max<std::size_t>(k, 1), m_merges.size()) : 0;
    for (std::size_t m = 0; m < merges; ++m)
        parent[root(m_merges[m].b)] = root(m_merges[m].a);
    std::vector<int> labels(m_n, -1);
    std::vector<int> number(m_n, -1);
    int next = 0;
    for (std::size_t i = 0; i < m_n; ++i) {
        const std::size_t r = root(i);
        // Groups are numbered in order of their lowest segment index.
        if (number[r] < 0)
            number[r] = next++;
        labels[i] = number[r];
    }
    return labels;
}

double MergeTree::silhouette(std::span<const int> labels) const {
    // The group count is taken from the largest label, so labels must be non-negative and one per
    // segment.
    const int groups = labels.empty() ? 0 : *std::max_element(labels.begin(), labels.end()) + 1;
    if (groups < 2)
        return 0.0;
    double total = 0.0, weightSum = 0.0;
    std::vector<double> distanceTo(static_cast<std::size_t>(groups)),
        massOf(static_cast<std::size_t>(groups));
    for (std::size_t i = 0; i < m_n; ++i) {
        std::fill(distanceTo.begin(), distanceTo.end(), 0.0);
        std::fill(massOf.begin(), massOf.end(), 0.0);
        for (std::size_t j = 0; j < m_n; ++j) {
            if (j == i)
                continue;
            // Weighted sums of distances from segment i to each group, leaving i itself out.
            distanceTo[labels[j]] += m_weights[j] * m_distances[i * m_n + j];
            massOf[labels[j]] += m_weights[j];
        }
        const auto own = static_cast<std::size_t>(labels[i]);
        double s = 0.0;
        // A segment alone in its group scores 0.
        if (massOf[own] > 0.0) {
            const double a = distanceTo[own] / massOf[own];
            double b = std::numeric_limits<double>::infinity();
            for (std::size_t g = 0; g < distanceTo.size(); ++g)
                if (g != own && massOf[g] > 0.0)
                    b = std::min(b, distanceTo[g] / massOf[g]);
            // b is infinite when no other group has any weight. For example, a = 0.2 and b = 0.5
            // give s = 0.3/0.5 = 0.6.
            if (std::isfinite(b) && std::max(a, b) > 0.0)
                s = (b - a) / std::max(a, b);
        }
        // The mean of the segments' scores, weighted by their weights.
        total += m_weights[i] * s;
        weightSum += m_weights[i];
    }
    return weightSum > 0.0 ? total / weightSum : 0.0;
}

std::size_t groupCount(const MergeTree& tree, const ClusteringSettings& settings) {
    const std::size_t n = tree.size();
    const auto most = static_cast<std::size_t>(std::max(1, settings.maxSpeakers));
    // A given count is capped at the number of segments.
    if (settings.speakers > 0)
        return std::min<std::size_t>(static_cast<std::size_t>(settings.speakers), n);
    if (n < 2)
        return n;
    std::size_t bestCount = 2;
    double best = -std::numeric_limits<double>::infinity();
    // Because the comparison is strict, ties keep the smaller count.
    for (std::size_t k = 2; k <= std::min(most, n); ++k) {
        const double s = tree.silhouette(tree.cut(k));
        if (s > best) {
            best = s;
            bestCount = k;
        }
    }
    return bestCount;
}

std::vector<int> clusterSegments(std::span<const std::vector<float>> embeddings,
                                 std::span<const double> weights, const ClusteringSettings& settings) {
    // An empty input returns no labels before any tree is built.
    if (embeddings.empty())
        return {};
    const MergeTree tree(embeddings, weights);
    return tree.cut(groupCount(tree, settings));
}

} // namespace quorvel::diarization
