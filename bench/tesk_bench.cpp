// The library's hot paths beside what a user would write instead with OpenCV (one thread), in one
// binary, so that the ratios come from one run on one machine. After the runs a table is printed:
// workload, libTESK, the comparison, ratio (the fastest repetition of each), and for smoothing and
// the whole pipeline their arithmetic floor: the multiply-add pairs they must perform in the
// library's fixed summation order (see pipelinePairs), at the core's peak rate of separate
// multiplies and adds (measured in the same run on the widest vectors the processor has), and
// the time over it.
//
//     taskset -c 3 tesk_bench --benchmark_repetitions=5
//     tesk_bench --path=avx2 --benchmark_filter=computeHistogram   one vector path forced
//     tesk_bench --path=all --benchmark_enable_random_interleaving=true   every path, interleaved
//
// Every OpenCV version is checked once against the library's result before it is timed (close
// agreement, not bit equality: OpenCV pairs symmetric taps), so both sides do the same work.
#include "Picture.h"

#include <libTESK/CDescriptor.h>
#include <libTESK/CDescriptorList.h>
#include <libTESK/CFilterCache.h>
#include <libTESK/CFilter.h>
#include <libTESK/CImage.h>
#include <libTESK/CMatrix.h>
#include <libTESK/CSystem.h>
#include <libTESK/CTesk.h>

#include <benchmark/benchmark.h>

#ifdef TESK_BENCH_OPENCV
#include "OpenCvPipeline.h"
#endif

#include <QList>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

constexpr int kHeight = 1024;
constexpr int kBorder = 6;

// ---------------------------------------------------------------------------------------------
// Inputs, made once

const CImage& picture(int width, ImageType type)
{
    static std::map<std::pair<int, int>, std::unique_ptr<CImage>> pictures;
    std::unique_ptr<CImage>& slot = pictures[{width, int(type)}];
    if (!slot)
        slot = std::make_unique<CImage>(makePicture(width, kHeight, type));
    return *slot;
}

// The intensity of the RGB picture: the input of the filter workloads.
const CMatrix& channel(int width)
{
    static std::map<int, std::unique_ptr<CMatrix>> channels;
    std::unique_ptr<CMatrix>& slot = channels[width];
    if (!slot)
        slot.reset(picture(width, IT_RGB).getL(nullptr));
    return *slot;
}

// The smoothed intensity at scale 2: the input of the derivative workloads, as in the pipeline.
const CMatrix& sample(int width)
{
    static std::map<int, std::unique_ptr<CMatrix>> samples;
    std::unique_ptr<CMatrix>& slot = samples[width];
    if (!slot) {
        std::unique_ptr<CFilter> gauss(CFilter::createFilter(CGaussianFilterInfo(2.0)));
        slot.reset(gauss->apply(channel(width), nullptr));
    }
    return *slot;
}

struct Spec
{
    const char* text;
    ImageType type;
};

const Spec kTwoOutputs{"Lx(2,16)+Ly(2,16)", IT_GRAY};
const Spec kFiveOutputs{"Lx(2,16)+Ly(2,16)+Lxx(4,8)+Lyy(4,8)+Lxy(4,8)", IT_RGB};

// The descriptor outputs of a specification on the 1024-column picture, kept for the counting
// workloads.
struct Outputs
{
    std::unique_ptr<CSystem> system;
    QList<CMatrix*> matrices;
    ~Outputs() { qDeleteAll(matrices); }
};

const Outputs& outputs(const Spec& spec)
{
    static std::map<std::string, std::unique_ptr<Outputs>> all;
    std::unique_ptr<Outputs>& slot = all[spec.text];
    if (!slot) {
        slot = std::make_unique<Outputs>();
        slot->system = std::make_unique<CSystem>(QString(spec.text));
        slot->matrices = slot->system->computeDescriptorOutputs(picture(1024, spec.type));
    }
    return *slot;
}

// Every element of the outputs' interiors read once and summed, with independent accumulators so
// that the loop runs at the speed of reading and not of one addition chain: what any counting of
// these outputs must at least do.
double readOnce(const QList<CMatrix*>& matrices, int border)
{
    double acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    for (const CMatrix* m : matrices) {
        const int width = m->cols - 2 * border;
        for (int r = border; r < m->rows - border; ++r) {
            const double* row = m->data + std::size_t(r) * m->cols + border;
            int c = 0;
            for (; c + 8 <= width; c += 8)
                for (int k = 0; k < 8; ++k)
                    acc[k] += row[c + k];
            for (; c < width; ++c)
                acc[0] += row[c];
        }
    }
    return ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
}

// ---------------------------------------------------------------------------------------------
// libTESK workloads

void teskSmooth(benchmark::State& state, double scale, int width)
{
    std::unique_ptr<CFilter> gauss(CFilter::createFilter(CGaussianFilterInfo(scale)));
    const CMatrix& input = channel(width);
    CMatrix out;
    for (auto _ : state) {
        gauss->apply(input, &out);
        benchmark::DoNotOptimize(out.data);
        benchmark::ClobberMemory();
    }
}

void teskDerivative(benchmark::State& state, int xOrder, int yOrder, int width)
{
    std::unique_ptr<CFilter> filter(CFilter::createFilter(CCartesianFilterInfo(xOrder, yOrder)));
    const CMatrix& input = sample(width);
    CMatrix out;
    for (auto _ : state) {
        filter->apply(input, &out);
        benchmark::DoNotOptimize(out.data);
        benchmark::ClobberMemory();
    }
}

void teskCount(benchmark::State& state, const Spec& spec)
{
    const Outputs& o = outputs(spec);
    for (auto _ : state) {
        CTesk histogram(o.matrices, o.system->descriptorList, kBorder);
        benchmark::DoNotOptimize(histogram.maxValue);
    }
}

void countFloor(benchmark::State& state, const Spec& spec)
{
    const Outputs& o = outputs(spec);
    for (auto _ : state)
        benchmark::DoNotOptimize(readOnce(o.matrices, kBorder));
}

void teskPipeline(benchmark::State& state, const Spec& spec)
{
    const CSystem system{QString(spec.text)};
    const CImage& image = picture(1024, spec.type);
    for (auto _ : state) {
        std::unique_ptr<CTesk> histogram(system.computeHistogram(image, kBorder));
        benchmark::DoNotOptimize(histogram->maxValue);
    }
}

void teskPipelineOn(benchmark::State& state, const Spec& spec, int side)
{
    const CSystem system{QString(spec.text)};
    static std::map<int, std::unique_ptr<CImage>> pictures;
    std::unique_ptr<CImage>& image = pictures[side];
    if (!image)
        image = std::make_unique<CImage>(makePicture(side, side, spec.type));
    for (auto _ : state) {
        std::unique_ptr<CTesk> histogram(system.computeHistogram(*image, kBorder));
        benchmark::DoNotOptimize(histogram->maxValue);
    }
}

// Two outputs of 1024 x 1024 in which two thirds of the interior fall into one joint bin (a flat
// background) and the rest spread over all 256: the counting alone.
void teskCountOneBin(benchmark::State& state)
{
    static CDescriptorList list;
    static QList<CMatrix*> matrices;
    if (matrices.isEmpty()) {
        for (int d = 0; d < 2; ++d) {
            list.addDescriptor(d == 0 ? DT_Lx : DT_Ly, 2.0, 16);
            list.descriptors.back()->min = -128.0;
            list.descriptors.back()->max = 128.0;
            CMatrix* m = new CMatrix(kHeight, 1024);
            std::uint32_t state = 99u + 7u * std::uint32_t(d);
            for (int i = 0; i < kHeight * 1024; ++i) {
                state = state * 1664525u + 1013904223u;
                m->data[i] = (state >> 8) % 3 != 0 ? 3.5 : double(state >> 24) - 128.0;
            }
            matrices.append(m);
        }
    }
    for (auto _ : state) {
        CTesk histogram(matrices, list, kBorder);
        benchmark::DoNotOptimize(histogram.maxValue);
    }
}

void teskIntensity(benchmark::State& state)
{
    const CImage& image = picture(1024, IT_RGB);
    CMatrix out;
    for (auto _ : state) {
        image.getL(&out);
        benchmark::DoNotOptimize(out.data);
        benchmark::ClobberMemory();
    }
}

#ifdef TESK_BENCH_OPENCV
// ---------------------------------------------------------------------------------------------
// The same work with OpenCV

// Close agreement of an OpenCV result with the library's; a mismatch means the two sides do not
// do the same work, and the OpenCV figure is not reported.
bool agrees(const cv::Mat& actual, const CMatrix& expected, double tolerance)
{
    if (actual.rows != expected.rows || actual.cols != expected.cols || actual.type() != CV_64F)
        return false;
    return cv::norm(actual, cvView(expected), cv::NORM_INF) <= tolerance;
}

void cvSmooth(benchmark::State& state, double scale, int width)
{
    const cv::Mat input = cvView(channel(width));
    const cv::Mat g = cvGaussTaps(scale);
    cv::Mat out;
    cvFilter(input, out, g, g);
    {
        std::unique_ptr<CFilter> gauss(CFilter::createFilter(CGaussianFilterInfo(scale)));
        std::unique_ptr<CMatrix> expected(gauss->apply(channel(width), nullptr));
        if (!agrees(out, *expected, 1e-9)) {
            state.SkipWithError("OpenCV smoothing differs from the library's");
            return;
        }
    }
    for (auto _ : state) {
        cvFilter(input, out, g, g);
        benchmark::DoNotOptimize(out.data);
        benchmark::ClobberMemory();
    }
}

void cvDerivative(benchmark::State& state, int xOrder, int yOrder, int width)
{
    const cv::Mat input = cvView(sample(width));
    const cv::Mat x = cvDerivativeTaps(xOrder), y = cvDerivativeTaps(yOrder);
    cv::Mat out;
    cvFilter(input, out, x, y);
    {
        std::unique_ptr<CFilter> filter(CFilter::createFilter(CCartesianFilterInfo(xOrder, yOrder)));
        std::unique_ptr<CMatrix> expected(filter->apply(sample(width), nullptr));
        if (!agrees(out, *expected, 1e-9)) {
            state.SkipWithError("OpenCV derivative differs from the library's");
            return;
        }
    }
    for (auto _ : state) {
        cvFilter(input, out, x, y);
        benchmark::DoNotOptimize(out.data);
        benchmark::ClobberMemory();
    }
}

void cvIntensityBench(benchmark::State& state)
{
    const CImage& image = picture(1024, IT_RGB);
    {
        std::unique_ptr<CMatrix> expected(image.getL(nullptr));
        if (!agrees(cvIntensity(image), *expected, 1e-12)) {
            state.SkipWithError("OpenCV intensity differs from the library's");
            return;
        }
    }
    for (auto _ : state) {
        cv::Mat l = cvIntensity(image);
        benchmark::DoNotOptimize(l.data);
    }
}

void cvPipeline(benchmark::State& state, const Spec& spec)
{
    const CSystem system{QString(spec.text)};
    const CImage& image = picture(1024, spec.type);
    {
        // The bins must agree but for the few pixels that sit on a bin edge.
        std::unique_ptr<CTesk> expected(system.computeHistogram(image, kBorder));
        if (!cvAgrees(*expected, cvHistogram(image, system.descriptorList, kBorder))) {
            state.SkipWithError("OpenCV pipeline's histogram differs from the library's");
            return;
        }
    }
    for (auto _ : state) {
        std::unordered_map<int, int> counts = cvHistogram(image, system.descriptorList, kBorder);
        benchmark::DoNotOptimize(counts.size());
    }
}
#endif

// ---------------------------------------------------------------------------------------------
// The core's peak rate of separate multiplies and adds
//
// Independent chains x = x * m + a, each step a multiply and then an add (the benchmark is built
// without contraction into fused multiply-adds, as the library is), on the widest vectors the
// processor has: enough chains that the latency of a step never idles the pipes, few enough that
// they stay in registers (thirty-two of eight lanes, sixteen of four or two).

typedef double Doubles2 __attribute__((vector_size(16)));
typedef double Doubles4 __attribute__((vector_size(32)));
typedef double Doubles8 __attribute__((vector_size(64)));

template <typename V, int Chains>
__attribute__((always_inline)) inline double multiplyAddChains(long steps)
{
    V x[Chains];
    for (int i = 0; i < Chains; ++i)
        x[i] = V{} + (1.0 + i);
    const V m = V{} + 0.5, a = V{} + 1.0;
    for (long n = 0; n < steps; ++n) {
#pragma GCC unroll 32
        for (int i = 0; i < Chains; ++i)
            x[i] = x[i] * m + a;
    }
    double sum = 0.0;
    for (int i = 0; i < Chains; ++i)
        for (int lane = 0; lane < int(sizeof(V) / sizeof(double)); ++lane)
            sum += x[i][lane];
    return sum;
}

struct PeakKernel
{
    const char* vectors;
    int lanes;
    int chains;
    double (*run)(long);
};

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx512f"))) double chains512(long steps)
{
    return multiplyAddChains<Doubles8, 16>(steps);
}
__attribute__((target("avx2"))) double chains256(long steps)
{
    return multiplyAddChains<Doubles4, 14>(steps);
}
#endif
double chains128(long steps)
{
    return multiplyAddChains<Doubles2, 14>(steps);
}

const PeakKernel& peakKernel()
{
    static const PeakKernel kernel = [] {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_cpu_init();
        if (__builtin_cpu_supports("avx512f"))
            return PeakKernel{"512-bit", 8, 16, chains512};
        if (__builtin_cpu_supports("avx2"))
            return PeakKernel{"256-bit", 4, 14, chains256};
#endif
        return PeakKernel{"128-bit", 2, 14, chains128};
    }();
    return kernel;
}

constexpr long kPeakSteps = 1 << 22;

// Multiply-add pairs of one run of peakRate.
double peakPairs()
{
    const PeakKernel& k = peakKernel();
    return double(kPeakSteps) * k.chains * k.lanes;
}

void peakRate(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(peakKernel().run(kPeakSteps));
}

// The arithmetic a pixel of computeHistogram for a specification, as multiply-add pairs: the
// larger of its multiplies and its adds, since the two run on separate pipes. Each distinct
// scale's Gaussian (a column and a row of 2d + 1 taps) and each descriptor's derivative kernels
// (three taps a direction and order, zero taps included: the fixed order multiplies them too)
// take a multiply and an add a tap; each derivative descriptor's scale factor a multiply; each
// descriptor's quantisation a subtraction and a multiply. For Lx(2,16)+Ly(2,16): 22 + 6 taps,
// 2 factors, 2 quantisations: 32 multiplies and 30 adds. The intensity of an RGB picture (a table
// lookup) and the counting are left out.
double pipelinePairs(const char* text)
{
    const CSystem system{QString(text)};
    auto taps = [](const CFilter* filter) -> double {
        if (const auto* gauss = dynamic_cast<const CGaussianFilter*>(filter))
            return gauss->verticalKernel.rows + gauss->horizontalKernel.cols;
        if (const auto* derivative = dynamic_cast<const CCartesianFilter*>(filter))
            return (derivative->xKernel.data ? derivative->xKernel.cols : 0)
                   + (derivative->yKernel.data ? derivative->yKernel.rows : 0);
        return 0.0;
    };
    // The Gaussians once per distinct scale, as the shared cache builds and applies them; the
    // derivatives once per descriptor, each applied to its own scale's sample.
    CFilterCache shared;
    double products = 0.0, multiplies = 0.0, adds = 0.0;
    for (CDescriptor* d : system.descriptorList.descriptors) {
        d->createRequiredFilters(shared);
        CFilterCache own;
        d->createRequiredFilters(own);
        for (const CFilter* filter : own.filters)
            if (!dynamic_cast<const CGaussianFilter*>(filter))
                products += taps(filter);
        multiplies += (d->type != DT_L ? 1 : 0) + 1;
        adds += 1;
    }
    for (const CFilter* filter : shared.filters)
        if (dynamic_cast<const CGaussianFilter*>(filter))
            products += taps(filter);
    return std::max(products + multiplies, products + adds);
}

double smoothingPairs(double scale)
{
    std::unique_ptr<CGaussianFilter> gauss(
        static_cast<CGaussianFilter*>(CFilter::createFilter(CGaussianFilterInfo(scale))));
    return gauss->verticalKernel.rows + gauss->horizontalKernel.cols;
}

// ---------------------------------------------------------------------------------------------
// Registration and the table

struct Row
{
    std::string workload;
    std::string tesk;
    std::string other;   // the OpenCV version, or the read-once floor
    double pairs = 0.0;  // multiply-add pairs of one run, for the arithmetic floor; 0: none
};

const std::string kPeakName = "peak separate multiply and add";
constexpr int kLargeSide = 8192;
const std::string kLargeName =
    std::string("computeHistogram ") + kTwoOutputs.text + " grey " + std::to_string(kLargeSide) + "x"
    + std::to_string(kLargeSide);

const char* pathName(VectorPath path)
{
    return path == VP_AVX512 ? "AVX-512" : path == VP_AVX2 ? "AVX2" : "baseline";
}

// What a workload's name says of its vector path: nothing when one path is measured.
std::string pathSuffix(const std::vector<VectorPath>& paths, VectorPath path)
{
    return paths.size() > 1 ? std::string(" [") + pathName(path) + "]" : std::string();
}

// Every library workload once per path (each run forces its path first), the comparisons once.
std::vector<Row> registerAll(const std::vector<VectorPath>& paths)
{
    std::vector<Row> rows;
    auto add = [](const std::string& name, std::function<void(benchmark::State&)> body) {
        benchmark::RegisterBenchmark(name.c_str(), [body](benchmark::State& state) { body(state); })
            ->Unit(benchmark::kMillisecond);
    };
    auto pair = [&](const std::string& workload, std::function<void(benchmark::State&)> tesk,
                    std::function<void(benchmark::State&)> other, const char* otherName,
                    double pairs = 0.0) {
        for (VectorPath path : paths) {
            const std::string name = workload + pathSuffix(paths, path);
            add(name + "/libTESK", [tesk, path](benchmark::State& state) {
                CMatrix::setVectorPath(path);
                tesk(state);
            });
            rows.push_back({name, name + "/libTESK", workload + "/" + otherName, pairs});
        }
        if (other)
            add(workload + "/" + otherName, other);
    };
    using S = benchmark::State;
    add(kPeakName, [](S& s) { peakRate(s); });
    for (int width : {1024, 1040}) {
        const std::string size = std::to_string(width) + "x" + std::to_string(kHeight);
        for (double scale : {1.0, 4.0, 16.0}) {
            std::function<void(S&)> cv;
#ifdef TESK_BENCH_OPENCV
            cv = [=](S& s) { cvSmooth(s, scale, width); };
#endif
            pair("smooth t=" + std::to_string(int(scale)) + " " + size,
                 [=](S& s) { teskSmooth(s, scale, width); }, cv, "OpenCV",
                 smoothingPairs(scale) * width * kHeight);
        }
        for (auto orders : {std::pair<int, int>{1, 0}, {2, 0}, {1, 1}}) {
            std::function<void(S&)> cv;
#ifdef TESK_BENCH_OPENCV
            cv = [=](S& s) { cvDerivative(s, orders.first, orders.second, width); };
#endif
            pair("derivative (" + std::to_string(orders.first) + "," + std::to_string(orders.second)
                     + ") " + size,
                 [=](S& s) { teskDerivative(s, orders.first, orders.second, width); }, cv, "OpenCV");
        }
    }
    pair("CTesk 2 outputs 16x16 (vs read-once floor)", [](S& s) { teskCount(s, kTwoOutputs); },
         [](S& s) { countFloor(s, kTwoOutputs); }, "floor");
    pair("CTesk 5 outputs 16,16,8,8,8 (vs read-once floor)", [](S& s) { teskCount(s, kFiveOutputs); },
         [](S& s) { countFloor(s, kFiveOutputs); }, "floor");
    pair("CTesk 2 outputs 16x16, two thirds in one bin", [](S& s) { teskCountOneBin(s); }, nullptr,
         "floor");
    for (const Spec* spec : {&kTwoOutputs, &kFiveOutputs}) {
        std::function<void(S&)> cv;
#ifdef TESK_BENCH_OPENCV
        cv = [spec](S& s) { cvPipeline(s, *spec); };
#endif
        pair(std::string("computeHistogram ") + spec->text + (spec->type == IT_RGB ? " RGB" : " grey"),
             [spec](S& s) { teskPipeline(s, *spec); }, cv, "OpenCV",
             pipelinePairs(spec->text) * 1024 * kHeight);
    }
    // The large picture, whose matrices leave the caches: its time a pixel against the 1024 one's.
    pair(kLargeName, [](S& s) { teskPipelineOn(s, kTwoOutputs, kLargeSide); }, nullptr, "OpenCV",
         pipelinePairs(kTwoOutputs.text) * double(kLargeSide) * kLargeSide);
    {
        std::function<void(S&)> cv;
#ifdef TESK_BENCH_OPENCV
        cv = [](S& s) { cvIntensityBench(s); };
#endif
        pair("getL RGB 1024x1024", [](S& s) { teskIntensity(s); }, cv, "OpenCV");
    }
    return rows;
}

// Keeps the fastest repetition of every benchmark (CPU time, milliseconds) while the console
// reporter prints the runs as usual.
class TableReporter : public benchmark::ConsoleReporter
{
public:
    TableReporter() : ConsoleReporter(OO_Tabular) {}   // no colours: the lines go to a file
    std::map<std::string, double> best;
    std::map<std::string, std::string> failed;

    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration)
                continue;
            const std::string name = run.run_name.function_name;
            if (run.error_occurred) {
                failed[name] = run.error_message;
                continue;
            }
            const double ms = run.GetAdjustedCPUTime();   // every benchmark reports milliseconds
            auto it = best.find(name);
            if (it == best.end() || ms < it->second)
                best[name] = ms;
        }
    }
};

std::string processorModel()
{
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpuinfo, line))
        if (line.rfind("model name", 0) == 0)
            return line.substr(line.find(':') + 2);
    return "unknown";
}

std::string cell(const TableReporter& reporter, const std::string& name)
{
    const auto it = reporter.best.find(name);
    if (it != reporter.best.end()) {
        char text[32];
        std::snprintf(text, sizeof text, "%.3f ms", it->second);
        return text;
    }
    return reporter.failed.count(name) ? "failed" : "-";
}

// Takes --path=auto|baseline|avx2|avx512|all out of the arguments: the paths to measure (all:
// every one the processor has), or none when the name is unknown or the processor lacks it.
std::vector<VectorPath> takePathArgument(int& argc, char** argv)
{
    const char* prefix = "--path=";
    std::vector<VectorPath> paths = {CMatrix::vectorPath()};
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], prefix, std::strlen(prefix)) != 0)
            continue;
        const std::string name = argv[i] + std::strlen(prefix);
        const std::map<std::string, VectorPath> known = {
            {"auto", VP_AUTO}, {"baseline", VP_BASELINE}, {"avx2", VP_AVX2}, {"avx512", VP_AVX512}};
        paths.clear();
        if (name == "all") {
            for (VectorPath path : {VP_BASELINE, VP_AVX2, VP_AVX512})
                if (CMatrix::setVectorPath(path))
                    paths.push_back(path);
            CMatrix::setVectorPath(VP_AUTO);
        } else {
            const auto it = known.find(name);
            if (it == known.end() || !CMatrix::setVectorPath(it->second)) {
                std::fprintf(stderr, "tesk_bench: no vector path '%s' on this processor\n", name.c_str());
                return {};
            }
            paths.push_back(CMatrix::vectorPath());
        }
        for (int j = i; j + 1 < argc; ++j)
            argv[j] = argv[j + 1];
        --argc;
        --i;
    }
    return paths;
}

} // namespace

int main(int argc, char** argv)
{
#ifdef TESK_BENCH_OPENCV
    cv::setNumThreads(1);
#endif
    const std::vector<VectorPath> paths = takePathArgument(argc, argv);
    if (paths.empty())
        return 1;
    const std::vector<Row> rows = registerAll(paths);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    // Each run's line goes to the error stream; the output stream carries only the table.
    TableReporter reporter;
    reporter.SetOutputStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf("\nProcessor: %s\n", processorModel().c_str());
    std::string pathList;
    for (VectorPath path : paths)
        pathList += std::string(pathList.empty() ? "" : ", ") + pathName(path);
    std::printf("Vector path: %s\n", pathList.c_str());
    // Pairs a millisecond at the core's peak, from the fastest run of the peak workload.
    const auto peak = reporter.best.find(kPeakName);
    const double pairsPerMs = peak != reporter.best.end() && peak->second > 0 ? peakPairs() / peak->second : 0.0;
    if (pairsPerMs > 0) {
        const PeakKernel& k = peakKernel();
        std::printf("Peak separate multiply and add: %.1f pairs of doubles a ns (%d chains of %s "
                    "vectors)\n",
                    pairsPerMs * 1e-6, k.chains, k.vectors);
    } else {
        std::printf("Peak rate not measured: no arithmetic floors\n");
    }
#ifdef TESK_BENCH_OPENCV
    std::printf("OpenCV %s, one thread\n\n", CV_VERSION);
#else
    std::printf("OpenCV not found: no comparison figures\n\n");
#endif
    std::printf("%-80s %12s %17s %7s %12s %8s\n", "workload", "libTESK", "OpenCV (1 thread)", "ratio",
                "floor", "x floor");
    for (const Row& row : rows) {
        const auto t = reporter.best.find(row.tesk), o = reporter.best.find(row.other);
        if (t == reporter.best.end() && o == reporter.best.end() && !reporter.failed.count(row.tesk))
            continue;   // filtered out
        char ratio[16] = "-";
        if (t != reporter.best.end() && o != reporter.best.end() && o->second > 0)
            std::snprintf(ratio, sizeof ratio, "%.2f", t->second / o->second);
        char floor[32] = "-", overFloor[16] = "-";
        if (row.pairs > 0 && pairsPerMs > 0) {
            const double floorMs = row.pairs / pairsPerMs;
            std::snprintf(floor, sizeof floor, "%.3f ms", floorMs);
            if (t != reporter.best.end())
                std::snprintf(overFloor, sizeof overFloor, "%.2f", t->second / floorMs);
        }
        std::printf("%-80s %12s %17s %7s %12s %8s\n", row.workload.c_str(), cell(reporter, row.tesk).c_str(),
                    cell(reporter, row.other).c_str(), ratio, floor, overFloor);
    }
    for (VectorPath path : paths) {
        const std::string suffix = pathSuffix(paths, path);
        const auto large = reporter.best.find(kLargeName + suffix + "/libTESK");
        const auto small = reporter.best.find(std::string("computeHistogram ") + kTwoOutputs.text + " grey"
                                              + suffix + "/libTESK");
        if (large != reporter.best.end() && small != reporter.best.end() && small->second > 0) {
            const double ratio = (large->second / (double(kLargeSide) * kLargeSide))
                                 / (small->second / (1024.0 * kHeight));
            std::printf("\n%s%s a pixel / the same at 1024x1024: %.2f", kLargeName.c_str(), suffix.c_str(),
                        ratio);
        }
    }
    std::printf("\n");
    return 0;
}
