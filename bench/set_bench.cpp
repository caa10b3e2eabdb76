// A set of two joint histograms on small pictures, the case of a training set of tens of thousands
// of 28 x 28 pictures: CSystemSet against the two systems it replaces (each picture read, smoothed
// and counted twice, the keys of the second moved up by hand).
//
//     build/bench/tesk_set_bench --benchmark_filter=28
#include "Picture.h"

#include <libTESK/CSpecification.h>
#include <libTESK/CSystem.h>
#include <libTESK/CSystemSet.h>
#include <libTESK/CTesk.h>
#include <libTESK/CTeskGrid.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

namespace {

const char* const kFirst = "Lx(1,8)+Ly(1,8)";
const char* const kSecond = "Lxx(1,6)+Lyy(1,6)+Lxy(1,6)";
constexpr int kGrid = 7;
constexpr int kPictures = 64;   // cycled, so that each call sees another picture

std::vector<CImage> pictures(int size)
{
    std::vector<CImage> all;
    for (int i = 0; i < kPictures; ++i)
        all.push_back(makePicture(size, size, IT_GRAY, i));
    return all;
}

void setOfTwo(benchmark::State& state)
{
    const int size = int(state.range(0));
    const std::vector<CImage> all = pictures(size);
    const std::unique_ptr<CSystemSet> set(CSystemSet::create(
        CSpecification::parseSet(QString::fromLatin1(kFirst) + QLatin1Char(';') + QLatin1String(kSecond)), kGrid, true));
    size_t i = 0;
    for (auto _ : state) {
        std::unique_ptr<CTesk> histogram(set->computeHistogram(all[i++ % all.size()], 0));
        benchmark::DoNotOptimize(histogram->histogram.size());
    }
    state.SetItemsProcessed(state.iterations());
}

void twoSystems(benchmark::State& state)
{
    const int size = int(state.range(0));
    const std::vector<CImage> all = pictures(size);
    const std::unique_ptr<CSystem> first(CSpecification::parse(kFirst).createSystem());
    const std::unique_ptr<CSystem> second(CSpecification::parse(kSecond).createSystem());
    const qint64 offset = qint64(kGrid) * kGrid * CSpecification::parse(kFirst).jointBins();
    size_t i = 0;
    for (auto _ : state) {
        const CImage& image = all[i++ % all.size()];
        const std::unique_ptr<CTeskGrid> a(CTeskGrid::compute(*first, image, 0, kGrid));
        const std::unique_ptr<CTeskGrid> b(CTeskGrid::compute(*second, image, 0, kGrid));
        CTesk joined = a->concatenated();
        const CTesk more = b->concatenated();
        for (auto it = more.histogram.cbegin(); it != more.histogram.cend(); ++it)
            joined.histogram.insert(joined.histogram.cend(), int(offset + it.key()), it.value());
        benchmark::DoNotOptimize(joined.histogram.size());
    }
    state.SetItemsProcessed(state.iterations());
}

} // namespace

BENCHMARK(setOfTwo)->Arg(28)->Arg(256)->Unit(benchmark::kMicrosecond);
BENCHMARK(twoSystems)->Arg(28)->Arg(256)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
