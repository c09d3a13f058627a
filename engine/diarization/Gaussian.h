// Sums of frames and of their outer products, from which the full-covariance Gaussian of any run of
// frames follows; shared by the change detection and the speaker models.
#pragma once

#include "engine/diarization/Features.h"

#include <cstddef>
#include <vector>

namespace quorvel::diarization {

struct FrameStatistics {
    int dims = 0;
    double count = 0.0;
    std::vector<double> sum;   // dims
    std::vector<double> outer; // dims × dims

    explicit FrameStatistics(int dimensions = 0);
    void add(const float* frame, double weight = 1.0);
    void add(const FrameStatistics& other);
    void subtract(const FrameStatistics& other);
    // log|Σ| of the maximum-likelihood covariance, with a small ridge so few frames stay defined.
    double logDeterminant() const;
};

// Log-likelihood per frame lost when one full-covariance Gaussian models the frames of both instead
// of one each: ½ (log|Σ_ab| − (n_a log|Σ_a| + n_b log|Σ_b|) / (n_a + n_b)).
double mergeCost(const FrameStatistics& a, const FrameStatistics& b);

// A full-covariance Gaussian ready to score frames.
class GaussianModel {
public:
    explicit GaussianModel(const FrameStatistics& statistics);
    double logLikelihood(const float* frame) const;

private:
    int m_dims = 0;
    std::vector<double> m_mean;
    std::vector<double> m_choleskyInverse; // lower triangular L⁻¹ with Σ = L Lᵀ
    double m_constant = 0.0;
};

// Lower-triangular Cholesky factor of a symmetric positive matrix in place; false if not positive.
bool cholesky(std::vector<double>& matrix, int n);

} // namespace quorvel::diarization
