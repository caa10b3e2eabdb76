// Comparison of two joint histograms, for recognition by nearest neighbour.
//
//     a->normalize(); b->normalize();
//     double similarity = CTeskComparison::intersection(*a, *b);
//     double distance = CTeskComparison::chiSquare(*a, *b);
//
// Being written.
#ifndef LIBTESK_CTESKCOMPARISON_H
#define LIBTESK_CTESKCOMPARISON_H

class CTesk;

class CTeskComparison
{
public:
    static double intersection(const CTesk& a, const CTesk& b);
    static double chiSquare(const CTesk& a, const CTesk& b);
    static double hellinger(const CTesk& a, const CTesk& b);
    static double l1(const CTesk& a, const CTesk& b);
};

#endif
