#include "descriptor_kinds.h"

#include <QLatin1String>

#include <cmath>

namespace tesk_detail {

// L carries the range of an 8-bit intensity; the scale-normalised derivatives of such an
// intensity stay within about half of it, whatever the scale.
const DescriptorKind descriptorKinds[6] = {
    {DT_L, "L", 0, 0, 0, 0.0, 255.0},
    {DT_Lx, "Lx", 1, 0, 1, -128.0, 128.0},
    {DT_Lxx, "Lxx", 2, 0, 2, -128.0, 128.0},
    {DT_Ly, "Ly", 0, 1, 1, -128.0, 128.0},
    {DT_Lyy, "Lyy", 0, 2, 2, -128.0, 128.0},
    {DT_Lxy, "Lxy", 1, 1, 2, -128.0, 128.0},
};

const DescriptorKind* descriptorKindOf(DescriptorType type)
{
    for (const DescriptorKind& kind : descriptorKinds)
        if (kind.type == type)
            return &kind;
    return nullptr;
}

const DescriptorKind* descriptorKindNamed(const QString& name)
{
    for (const DescriptorKind& kind : descriptorKinds)
        if (name == QLatin1String(kind.name))
            return &kind;
    return nullptr;
}

double normalisationFactor(const DescriptorKind& kind, double scale)
{
    switch (kind.normalisation) {
    case 1:
        return std::sqrt(scale);
    case 2:
        return scale;
    }
    return 1.0;
}

} // namespace tesk_detail
