// The six descriptor kinds as one table: what the factory looks names up in, what each kind's
// constructor takes its range from, and what its filters and scale normalisation are made of.
// Internal to the library (not installed), and hidden from its exported symbols.
//
//     const DescriptorKind* kind = descriptorKindNamed(QStringLiteral("Lxy"));   // orders (1, 1)
//     double factor = normalisationFactor(*kind, 4.0);                           // 4: t^(2/2)
#ifndef LIBTESK_DESCRIPTOR_KINDS_H
#define LIBTESK_DESCRIPTOR_KINDS_H

#include "CDescriptor.h"

#include <QString>

namespace tesk_detail __attribute__((visibility("hidden"))) {

struct DescriptorKind
{
    DescriptorType type;
    const char* name;
    int xOrder;             // derivative orders of the kind's derivative key
    int yOrder;
    int normalisation;      // n in the factor t^(n/2); equals xOrder + yOrder
    double min;             // the value range the histogram quantises over
    double max;

    bool isDerivative() const { return normalisation > 0; }
};

// The kinds in the order of DescriptorType (L, Lx, Lxx, Ly, Lyy, Lxy), which is also the order in
// which the factory compares names.
extern const DescriptorKind descriptorKinds[6];

// The row of `type`, or null for a value that is none of the six.
const DescriptorKind* descriptorKindOf(DescriptorType type);
// The row whose name equals `name` exactly (case and blanks count), or null.
const DescriptorKind* descriptorKindNamed(const QString& name);
// t^(n/2) for the kind's n: 1, sqrt(t) or t. sqrt and the plain scale rather than pow, so that the
// factor is correctly rounded on every platform.
double normalisationFactor(const DescriptorKind& kind, double scale);

} // namespace tesk_detail

#endif
