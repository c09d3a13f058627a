/*
 * Keeps running sums of frames and of their outer products, so the full-covariance Gaussian of a
 * set of frames can be formed without revisiting them. Statistics combine through add and
 * subtract, so a run's statistics can be obtained as the difference of two accumulations.
 * covariance turns the sums into a ridged lower-triangular covariance and cholesky factors it.
 * logDeterminant uses that factor to feed mergeCost, while GaussianModel precomputes the inverse
 * factor and the normalising constant for scoring single frames.
 */
#include "engine/diarization/Gaussian.h"

#include <cmath>
#include <numbers>

namespace quorvel::diarization {

namespace {
// Added to the diagonal of every covariance: features have unit variance, so this is 1 %.
constexpr double kRidge = 0.01;

// Returns only the lower triangle of Σ, with the upper part left zero, which is all cholesky
// reads; mean is filled as a second output. With no weight it yields the identity and a zero mean,
// with no ridge.
std::vector<double> covariance(const FrameStatistics& s, std::vector<double>& mean) {
    const auto n = static_cast<std::size_t>(s.dims);
    mean.assign(n, 0.0);
    std::vector<double> c(n * n, 0.0);
    if (s.count <= 0.0) {
        for (std::size_t i = 0; i < n; ++i)
            c[i * n + i] = 1.0;
        return c;
    }
    for (std::size_t i = 0; i < n; ++i)
        mean[i] = s.sum[i] / s.count;
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j <= i; ++j)
            c[i * n + j] = s.outer[i * n + j] / s.count - mean[i] * mean[j];
    for (std::size_t i = 0; i < n; ++i)
        c[i * n + i] += kRidge;
    return c;
}
} // namespace

FrameStatistics::FrameStatistics(int dimensions)
    : dims(dimensions)
    , sum(static_cast<std::size_t>(dimensions), 0.0)
    , outer(static_cast<std::size_t>(dimensions) * dimensions, 0.0) {}

// Count, sum and outer each grow by weight times the frame's share; only the lower triangle j ≤ i
// of outer is accumulated.
void FrameStatistics::add(const float* frame, double weight) {
    const auto n = static_cast<std::size_t>(dims);
    count += weight;
    for (std::size_t i = 0; i < n; ++i) {
        const double xi = weight * frame[i];
        sum[i] += xi;
        double* row = outer.data() + i * n;
        for (std::size_t j = 0; j <= i; ++j)
            row[j] += xi * frame[j];
    }
}

// Both combining methods walk this object's vectors, so other must have the same dims.
void FrameStatistics::add(const FrameStatistics& other) {
    count += other.count;
    for (std::size_t i = 0; i < sum.size(); ++i)
        sum[i] += other.sum[i];
    for (std::size_t i = 0; i < outer.size(); ++i)
        outer[i] += other.outer[i];
}

// Removing statistics that were added earlier restores the previous sums only up to floating
// rounding, which can leave count or variances slightly off zero.
void FrameStatistics::subtract(const FrameStatistics& other) {
    count -= other.count;
    for (std::size_t i = 0; i < sum.size(); ++i)
        sum[i] -= other.sum[i];
    for (std::size_t i = 0; i < outer.size(); ++i)
        outer[i] -= other.outer[i];
}

// Column-by-column factorisation that reads only the lower triangle; on success the matrix holds L
// with zeros above the diagonal. A non-positive or NaN pivot returns false and leaves the matrix
// partly overwritten.
bool cholesky(std::vector<double>& a, int n) {
    const auto m = static_cast<std::size_t>(n);
    for (std::size_t j = 0; j < m; ++j) {
        double d = a[j * m + j];
        for (std::size_t k = 0; k < j; ++k)
            d -= a[j * m + k] * a[j * m + k];
        if (!(d > 0.0))
            return false;
        d = std::sqrt(d);
        a[j * m + j] = d;
        for (std::size_t i = j + 1; i < m; ++i) {
            double v = a[i * m + j];
            for (std::size_t k = 0; k < j; ++k)
                v -= a[i * m + k] * a[j * m + k];
            a[i * m + j] = v / d;
        }
        for (std::size_t k = j + 1; k < m; ++k)
            a[j * m + k] = 0.0;
    }
    return true;
}

double FrameStatistics::logDeterminant() const {
    std::vector<double> mean;
    std::vector<double> c = covariance(*this, mean);
    // A covariance that cannot be factored reports 0, the log-determinant of the identity.
    if (!cholesky(c, dims))
        return 0.0;
    double logDet = 0.0;
    const auto n = static_cast<std::size_t>(dims);
    for (std::size_t i = 0; i < n; ++i)
        logDet += 2.0 * std::log(c[i * n + i]);
    return logDet;
}

double mergeCost(const FrameStatistics& a, const FrameStatistics& b) {
    FrameStatistics both = a;
    both.add(b);
    // With both sides empty, merging costs nothing.
    if (!(both.count > 0.0))
        return 0.0;
    // Compares the joint log-determinant with the count-weighted average of the separate ones. Two
    // sets drawn from one Gaussian cost close to zero, and pooling sets that sit further apart
    // widens the joint covariance and raises the cost.
    return 0.5 * (both.logDeterminant() -
                  (a.count * a.logDeterminant() + b.count * b.logDeterminant()) / both.count);
}

GaussianModel::GaussianModel(const FrameStatistics& statistics)
    : m_dims(statistics.dims) {
    std::vector<double> l = covariance(statistics, m_mean);
    const auto n = static_cast<std::size_t>(m_dims);
    // If the factorisation fails, the model falls back to the identity, giving unit variances
    // around the mean.
    if (!cholesky(l, m_dims)) {
        l.assign(n * n, 0.0);
        for (std::size_t i = 0; i < n; ++i)
            l[i * n + i] = 1.0;
    }
    // Invert the triangular factor once, so scoring a frame is one triangular product.
    m_choleskyInverse.assign(n * n, 0.0);
    double logDet = 0.0;
    // Forward substitution row by row: (L⁻¹)ᵢⱼ = −Σₖ Lᵢₖ(L⁻¹)ₖⱼ / Lᵢᵢ for k from j to i − 1, using
    // rows of L⁻¹ already finished.
    for (std::size_t i = 0; i < n; ++i) {
        logDet += 2.0 * std::log(l[i * n + i]);
        m_choleskyInverse[i * n + i] = 1.0 / l[i * n + i];
        for (std::size_t j = 0; j < i; ++j) {
            double v = 0.0;
            for (std::size_t k = j; k < i; ++k)
                v -= l[i * n + k] * m_choleskyInverse[k * n + j];
            m_choleskyInverse[i * n + j] = v / l[i * n + i];
        }
    }
    // The frame-independent part of the log density: −½(log|Σ| + n log 2π).
    m_constant = -0.5 * (logDet + static_cast<double>(n) * std::log(2.0 * std::numbers::pi));
}

double GaussianModel::logLikelihood(const float* frame) const {
    const auto n = static_cast<std::size_t>(m_dims);
    double q = 0.0;
    // q is the squared Mahalanobis distance |L⁻¹(x − μ)|², with each y taken from one
    // lower-triangular row.
    for (std::size_t i = 0; i < n; ++i) {
        double y = 0.0;
        const double* row = m_choleskyInverse.data() + i * n;
        for (std::size_t k = 0; k <= i; ++k)
            y += row[k] * (frame[k] - m_mean[k]);
        q += y * y;
    }
    return m_constant - 0.5 * q;
}

} // namespace quorvel::diarization
