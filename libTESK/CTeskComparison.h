// Comparison of two joint histograms, for recognition by nearest neighbour.
//
//     a->normalize(); b->normalize();
//     double similarity = CTeskComparison::intersection(*a, *b);   // larger is nearer
//     double distance = CTeskComparison::chiSquare(*a, *b);        // smaller is nearer
//
// Each measure walks both sparse maps once, in ascending key order, so its cost grows with the
// occupied bins, not with the product of the bin counts. A key present in one histogram only
// counts as 0 in the other, and every sum is formed from 0.0 in ascending key order.
//
// The bin values are read as they are: the measures do not normalise. Raw counts of pictures of
// different sizes are not comparable, so callers normalise both histograms first (and hellinger
// assumes that each sums to 1). Bin values are expected to be non-negative, as counts are.
//
// Empty histograms: the intersection with an empty histogram is 0, and every distance between
// two empty histograms is 0.
#ifndef LIBTESK_CTESKCOMPARISON_H
#define LIBTESK_CTESKCOMPARISON_H

class CTesk;

class CTeskComparison
{
public:
    // Sum over all keys of min(a, b); a similarity: equals the sum of a at identity.
    static double intersection(const CTesk& a, const CTesk& b);
    // Symmetric chi-square distance: sum of (a - b)^2 / (a + b) over the keys where a + b > 0.
    static double chiSquare(const CTesk& a, const CTesk& b);
    // sqrt(1 - sum of sqrt(a * b)), clamped at 0 against rounding, for histograms that sum to 1;
    // 0 between two empty histograms and 1 between an empty and a non-empty one. At identity the
    // value is the square root of the rounding left in the sum (about 1e-8), not exactly 0.
    static double hellinger(const CTesk& a, const CTesk& b);
    // Sum over all keys of |a - b|.
    static double l1(const CTesk& a, const CTesk& b);
};

#endif
