// Grouping segment embeddings into speakers: agglomerative clustering with average linkage over
// cosine distances, cut at the count that separates the groups best.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace quorvel::diarization {

struct ClusteringSettings {
    int speakers = 0; // 0: find the count; otherwise exactly this many (fewer when there are fewer segments)
    int maxSpeakers = 8;
};

// Every group a cut of the merge tree can give, from n segments down to one.
class MergeTree {
public:
    // Embeddings are centred, scaled per dimension and brought to unit length first.
    MergeTree(std::span<const std::vector<float>> embeddings, std::span<const double> weights);

    std::size_t size() const { return m_n; }
    // Cluster of each segment when the tree is cut into k groups, numbered 0…k−1 by first segment.
    std::vector<int> cut(std::size_t k) const;
    // Mean silhouette of a labelling, each segment weighted, over the cosine distances.
    double silhouette(std::span<const int> labels) const;

private:
    struct Merge {
        std::size_t a = 0;
        std::size_t b = 0;
        double distance = 0.0;
    };
    std::size_t m_n = 0;
    std::vector<double> m_weights;
    std::vector<float> m_distances; // n × n
    std::vector<Merge> m_merges;
};

// The number of groups to cut the tree into: the given count, or else the count from 2 to
// maxSpeakers with the highest silhouette. Whether two groups are really one speaker is not decided
// here: after the scaling, distances say how groups compare with each other, not how far apart
// they are.
std::size_t groupCount(const MergeTree& tree, const ClusteringSettings& settings);

// The speaker of each segment (−1 for none), numbered by first appearance.
std::vector<int> clusterSegments(std::span<const std::vector<float>> embeddings,
                                 std::span<const double> weights, const ClusteringSettings& settings);

} // namespace quorvel::diarization
