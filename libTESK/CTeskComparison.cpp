#include "CTeskComparison.h"

#include "CTesk.h"

#include <algorithm>
#include <cmath>

namespace {

// Walks the union of both key sets in ascending order and sums term(a, b) from 0.0, with 0.0
// standing in for the value of an absent key.
template <typename Term>
double mergedSum(const CTesk& a, const CTesk& b, Term term)
{
    double sum = 0.0;
    auto ia = a.histogram.cbegin();
    auto ib = b.histogram.cbegin();
    const auto ea = a.histogram.cend();
    const auto eb = b.histogram.cend();
    while (ia != ea || ib != eb) {
        if (ib == eb || (ia != ea && ia.key() < ib.key())) {
            sum += term(ia.value(), 0.0);
            ++ia;
        } else if (ia == ea || ib.key() < ia.key()) {
            sum += term(0.0, ib.value());
            ++ib;
        } else {
            sum += term(ia.value(), ib.value());
            ++ia;
            ++ib;
        }
    }
    return sum;
}

} // namespace

double CTeskComparison::intersection(const CTesk& a, const CTesk& b)
{
    return mergedSum(a, b, [](double x, double y) { return std::min(x, y); });
}

double CTeskComparison::chiSquare(const CTesk& a, const CTesk& b)
{
    return mergedSum(a, b, [](double x, double y) {
        const double total = x + y;
        if (!(total > 0.0))
            return 0.0;
        const double difference = x - y;
        return difference * difference / total;
    });
}

double CTeskComparison::hellinger(const CTesk& a, const CTesk& b)
{
    // Without this, two empty histograms would be at the largest distance, 1.
    if (a.histogram.isEmpty() && b.histogram.isEmpty())
        return 0.0;
    const double coefficient = mergedSum(a, b, [](double x, double y) { return std::sqrt(x * y); });
    return std::sqrt(std::max(0.0, 1.0 - coefficient));
}

double CTeskComparison::l1(const CTesk& a, const CTesk& b)
{
    return mergedSum(a, b, [](double x, double y) { return std::fabs(x - y); });
}
