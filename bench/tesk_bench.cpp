// The library's hot paths beside what a user would write instead with OpenCV (one thread), in one
// binary, so that the ratios come from one run on one machine. After the runs a table is printed:
// workload, libTESK, the comparison, ratio (the fastest repetition of each).
//
//     tesk_bench --benchmark_repetitions=3
//
// Every OpenCV version is checked once against the library's result before it is timed (close
// agreement, not bit equality: OpenCV pairs symmetric taps), so both sides do the same work.
#include "Picture.h"

#include <libTESK/CDescriptorList.h>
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
#include <cstdio>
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

// The pipeline on a large square picture, per pixel no slower than on 1024 x 1024 once its
// matrices no longer fit the caches; made once, outside the timing.
void teskLargePipeline(benchmark::State& state, const Spec& spec, int side)
{
    const CSystem system{QString(spec.text)};
    static std::map<std::pair<int, int>, std::unique_ptr<CImage>> pictures;
    std::unique_ptr<CImage>& image = pictures[{side, int(spec.type)}];
    if (!image)
        image = std::make_unique<CImage>(makePicture(side, side, spec.type));
    for (auto _ : state) {
        std::unique_ptr<CTesk> histogram(system.computeHistogram(*image, kBorder));
        benchmark::DoNotOptimize(histogram->maxValue);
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
// Registration and the table

struct Row
{
    std::string workload;
    std::string tesk;
    std::string other;   // the OpenCV version, or the floor
};

std::vector<Row> registerAll()
{
    std::vector<Row> rows;
    auto add = [](const std::string& name, std::function<void(benchmark::State&)> body) {
        benchmark::RegisterBenchmark(name.c_str(), [body](benchmark::State& state) { body(state); })
            ->Unit(benchmark::kMillisecond);
    };
    auto pair = [&](const std::string& workload, std::function<void(benchmark::State&)> tesk,
                    std::function<void(benchmark::State&)> other, const char* otherName) {
        add(workload + "/libTESK", tesk);
        if (other)
            add(workload + "/" + otherName, other);
        rows.push_back({workload, workload + "/libTESK", workload + "/" + otherName});
    };
    using S = benchmark::State;
    for (int width : {1024, 1040}) {
        const std::string size = std::to_string(width) + "x" + std::to_string(kHeight);
        for (double scale : {1.0, 4.0, 16.0}) {
            std::function<void(S&)> cv;
#ifdef TESK_BENCH_OPENCV
            cv = [=](S& s) { cvSmooth(s, scale, width); };
#endif
            pair("smooth t=" + std::to_string(int(scale)) + " " + size,
                 [=](S& s) { teskSmooth(s, scale, width); }, cv, "OpenCV");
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
    for (const Spec* spec : {&kTwoOutputs, &kFiveOutputs}) {
        std::function<void(S&)> cv;
#ifdef TESK_BENCH_OPENCV
        cv = [spec](S& s) { cvPipeline(s, *spec); };
#endif
        pair(std::string("computeHistogram ") + spec->text + (spec->type == IT_RGB ? " RGB" : " grey"),
             [spec](S& s) { teskPipeline(s, *spec); }, cv, "OpenCV");
    }
    add(std::string("computeHistogram ") + kTwoOutputs.text + " grey 8192x8192/libTESK",
        [](S& s) { teskLargePipeline(s, kTwoOutputs, 8192); });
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

} // namespace

int main(int argc, char** argv)
{
#ifdef TESK_BENCH_OPENCV
    cv::setNumThreads(1);
#endif
    const std::vector<Row> rows = registerAll();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    // Each run's line goes to the error stream; the output stream carries only the table.
    TableReporter reporter;
    reporter.SetOutputStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf("\nProcessor: %s\n", processorModel().c_str());
    std::printf("Vector path: %s\n",
                CMatrix::vectorPath() == VP_AVX2 ? "AVX2" : "baseline");
#ifdef TESK_BENCH_OPENCV
    std::printf("OpenCV %s, one thread\n\n", CV_VERSION);
#else
    std::printf("OpenCV not found: no comparison figures\n\n");
#endif
    std::printf("%-70s %12s %17s %7s\n", "workload", "libTESK", "OpenCV (1 thread)", "ratio");
    for (const Row& row : rows) {
        const auto t = reporter.best.find(row.tesk), o = reporter.best.find(row.other);
        if (t == reporter.best.end() && o == reporter.best.end() && !reporter.failed.count(row.tesk))
            continue;   // filtered out
        char ratio[16] = "-";
        if (t != reporter.best.end() && o != reporter.best.end() && o->second > 0)
            std::snprintf(ratio, sizeof ratio, "%.2f", t->second / o->second);
        std::printf("%-70s %12s %17s %7s\n", row.workload.c_str(), cell(reporter, row.tesk).c_str(),
                    cell(reporter, row.other).c_str(), ratio);
    }
    return 0;
}
