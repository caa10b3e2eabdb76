// The whole job as a program that uses the library runs it, beside the same program written with
// OpenCV (one thread): load a picture, compute its histogram, print it, delete it, picture after
// picture. Every measurement runs in a child process of its own started with the C library's
// default settings (the MALLOC_* and GLIBC_TUNABLES variables removed), so that the figures are
// those every user gets, and the two sides take turns so that a busy machine slows both alike.
//
//     tesk_user_case                         the table: per picture, first call, kept memory
//     tesk_user_case --tool build/tools/tesk/tesk     also `tesk histogram` over a folder
//     tesk_user_case --baseline old/libTESK --baseline-tool old/tools/tesk/tesk
//                                            with a column for another build of the library
//
// Rows:
// - per picture: the median computeHistogram (or OpenCV pipeline) time of calls 2 .. N in one
//   process, each on a picture loaded afresh, with fresh outputs; the fastest of five processes;
// - first call: the median time of the first and only call of a freshly started process;
// - kept memory (context): per picture again with MALLOC_TOP_PAD_=100000000, which keeps freed
//   memory in the process on both sides;
// - the tool: `tesk histogram` over a folder of grey PGM pictures, one job, its whole run (start,
//   reading, printing) against the sum of the same pictures' computeHistogram times measured in
//   a fresh process of its own; and a program over the same folder with OpenCV, whole run too;
//   the fastest of the runs of each.
// The fastest process or run, as the stage benchmarks take the fastest repetition: other work on
// the machine slows single processes by half and more, and that is not the library's figure.
// Both sides read the pictures with CImage::loadFromFile, and the timed part is the call alone.
// A baseline is another build of the library (a folder holding its libTESK.so, which the same
// children then load instead) measured in the same turns: the before of a change beside its after.
#include "OpenCvPipeline.h"
#include "Picture.h"

#include <libTESK/CSystem.h>
#include <libTESK/CTesk.h>

#include <QString>
#include <QTextStream>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr int kSide = 1024;
constexpr int kBorder = 6;

struct Case
{
    const char* name;
    const char* spec;
    ImageType type;
    const char* file;
};

const Case kCases[] = {
    {"grey, 2 descriptors", "Lx(2,16)+Ly(2,16)", IT_GRAY, "grey.pgm"},
    {"RGB, 5 descriptors", "Lx(2,16)+Ly(2,16)+Lxx(4,8)+Lyy(4,8)+Lxy(4,8)", IT_RGB, "rgb.ppm"},
};

using Clock = std::chrono::steady_clock;

double millisecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// ---------------------------------------------------------------------------------------------
// The children: what a user's program does

// What printing the histogram costs a user, without a terminal in the measurement.
std::size_t printed = 0;

// One picture through one side; the time of the call alone.
double oneCall(bool opencv, const CSystem& system, const char* file)
{
    CImage image;
    if (image.loadFromFile(file) != 0) {
        std::fprintf(stderr, "cannot read %s\n", file);
        std::exit(2);
    }
    if (opencv) {
        const Clock::time_point start = Clock::now();
        const std::unordered_map<int, int> counts = cvHistogram(image, system.descriptorList, kBorder);
        const double ms = millisecondsSince(start);
        std::string text;
        for (const auto& entry : counts)
            text += std::to_string(entry.first) + ":" + std::to_string(entry.second) + " ";
        printed += text.size();
        return ms;
    }
    const Clock::time_point start = Clock::now();
    CTesk* histogram = system.computeHistogram(image, kBorder);
    const double ms = millisecondsSince(start);
    QString text;
    QTextStream stream(&text);
    histogram->serialize(stream);
    stream.flush();
    printed += std::size_t(text.size());
    delete histogram;
    return ms;
}

// child calls SIDE SPEC FILE N: N calls, one time a line.
// child folder SIDE SPEC FILE...: one call per file, then the sum of the call times.
int runChild(int argc, char** argv)
{
    if (argc < 5)
        return 2;
    const std::string mode = argv[1];
    const bool opencv = std::strcmp(argv[2], "OpenCV") == 0;
    cv::setNumThreads(1);
    const CSystem system{QString(argv[3])};
    if (mode == "calls") {
        const int n = std::atoi(argv[5]);
        for (int i = 0; i < n; ++i)
            std::printf("%.4f\n", oneCall(opencv, system, argv[4]));
        return 0;
    }
    double sum = 0.0;
    for (int i = 4; i < argc; ++i)
        sum += oneCall(opencv, system, argv[i]);
    std::printf("%.4f\n", sum);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// The driver

std::string self;
std::vector<std::string> defaultEnvironment;

void readEnvironment()
{
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        if (entry.rfind("MALLOC_", 0) == 0 || entry.rfind("GLIBC_TUNABLES=", 0) == 0)
            continue;
        defaultEnvironment.push_back(entry);
    }
}

struct Run
{
    std::vector<double> numbers;   // one per line of the child's output
    double wall = 0.0;             // the child's whole run, ms
};

// Runs a child with the default environment plus `extra`, its output read as numbers (or thrown
// away when `discard`).
Run spawn(const std::vector<std::string>& args, const std::vector<std::string>& extra = {},
          bool discard = false)
{
    std::vector<std::string> environment;
    for (const std::string& entry : defaultEnvironment) {
        const std::string name = entry.substr(0, entry.find('=') + 1);
        if (std::none_of(extra.begin(), extra.end(), [&](const std::string& e) { return e.rfind(name, 0) == 0; }))
            environment.push_back(entry);
    }
    environment.insert(environment.end(), extra.begin(), extra.end());
    std::vector<char*> argv, envp;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string& e : environment)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) {
        std::perror("pipe");
        std::exit(1);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (discard)
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    else
        posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipeEnds[0]);
    posix_spawn_file_actions_addclose(&actions, pipeEnds[1]);
    pid_t pid = 0;
    const Clock::time_point start = Clock::now();
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
        std::fprintf(stderr, "cannot start %s\n", argv[0]);
        std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    close(pipeEnds[1]);
    std::string output;
    char buffer[4096];
    ssize_t got;
    while ((got = read(pipeEnds[0], buffer, sizeof buffer)) > 0)
        output.append(buffer, std::size_t(got));
    close(pipeEnds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    Run run;
    run.wall = millisecondsSince(start);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s failed\n", argv[0]);
        std::exit(1);
    }
    const char* p = output.c_str();
    char* end = nullptr;
    for (double v = std::strtod(p, &end); end != p; v = std::strtod(p, &end)) {
        run.numbers.push_back(v);
        p = end;
    }
    return run;
}

double median(std::vector<double> values)
{
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    const std::size_t h = values.size() / 2;
    return values.size() % 2 ? values[h] : 0.5 * (values[h - 1] + values[h]);
}

double fastest(const std::vector<double>& values)
{
    return values.empty() ? 0.0 : *std::min_element(values.begin(), values.end());
}

// A binary PNM file: P6 through the library, P5 written here (the library writes only P6).
void writePicture(const CImage& image, const std::string& path)
{
    if (image.type == IT_RGB) {
        if (image.saveToFile(QString::fromStdString(path)) != 0)
            std::exit(1);
        return;
    }
    std::ofstream out(path, std::ios::binary);
    out << "P5\n" << image.width << " " << image.height << "\n255\n";
    out.write(reinterpret_cast<const char*>(image.data), std::streamsize(image.width) * image.height);
    if (!out)
        std::exit(1);
}

// The library's histogram and OpenCV's agree on the picture: both sides do the same work.
void checkAgreement(const Case& c, const std::string& file)
{
    CImage image;
    image.loadFromFile(file.c_str());
    const CSystem system{QString(c.spec)};
    CTesk* histogram = system.computeHistogram(image, kBorder);
    const bool same = histogram && cvAgrees(*histogram, cvHistogram(image, system.descriptorList, kBorder));
    delete histogram;
    if (!same) {
        std::fprintf(stderr, "the OpenCV pipeline's histogram differs from the library's (%s)\n", c.name);
        std::exit(1);
    }
}

void printRow(const char* what, double tesk, double opencv)
{
    std::printf("%-52s %10.2f ms %10.2f ms %7.2f\n", what, tesk, opencv, tesk / opencv);
}

struct Options
{
    std::string tool;
    std::string baseline;       // a folder with another build's libTESK.so
    std::string baselineTool;
    int calls = 12;
    int processes = 9;
    int folderPictures = 20;
};

// The columns: the library, OpenCV, and the baseline when there is one.
struct Side
{
    const char* name;                 // what the child runs: libTESK or OpenCV
    std::vector<std::string> extra;   // added to the child's environment
};

void printHeader(bool baseline)
{
    if (baseline)
        std::printf("%-52s %13s %13s %13s %7s %7s\n", "workload", "before", "libTESK", "OpenCV", "ratio",
                    "before");
    else
        std::printf("%-52s %13s %13s %7s\n", "workload", "libTESK", "OpenCV", "ratio");
}

// Times in the order of the sides: libTESK, OpenCV, then the baseline.
void printTimes(const std::string& what, const std::vector<double>& t)
{
    if (t.size() > 2)
        std::printf("%-52s %10.2f ms %10.2f ms %10.2f ms %7.2f %7.2f\n", what.c_str(), t[2], t[0], t[1],
                    t[0] / t[1], t[2] / t[1]);
    else
        printRow(what.c_str(), t[0], t[1]);
}

int runDriver(const Options& options)
{
    readEnvironment();
    char folderTemplate[] = "/tmp/tesk_user_case.XXXXXX";
    if (!mkdtemp(folderTemplate))
        return 1;
    const std::string root = folderTemplate;
    for (const Case& c : kCases) {
        writePicture(makePicture(kSide, kSide, c.type), root + "/" + c.file);
        checkAgreement(c, root + "/" + c.file);
    }
    std::vector<Side> sides = {{"libTESK", {}}, {"OpenCV", {}}};
    if (!options.baseline.empty()) {
        const char* path = std::getenv("LD_LIBRARY_PATH");
        sides.push_back({"libTESK", {"LD_LIBRARY_PATH=" + options.baseline + (path ? std::string(":") + path : "")}});
    }
    const std::size_t count = sides.size();
    cv::setNumThreads(1);

    std::printf("%d x %d pictures, border %d; every figure from child processes with the C library's "
                "default settings\n(kept memory: MALLOC_TOP_PAD_=100000000); libTESK's vector path: %s; "
                "OpenCV %s, one thread\n\n",
                kSide, kSide, kBorder, CMatrix::vectorPath() == VP_AVX512 ? "AVX-512" : CMatrix::vectorPath() == VP_AVX2 ? "AVX2" : "baseline", CV_VERSION);
    printHeader(count > 2);
    for (const Case& c : kCases) {
        const std::string file = root + "/" + c.file;
        // Per picture, default settings and kept memory; the first call of each process dropped.
        for (const bool kept : {false, true}) {
            std::vector<double> fastest(count, 0.0);
            for (int round = 0; round < 5; ++round)
                for (std::size_t side = 0; side < count; ++side) {
                    std::vector<std::string> extra = sides[side].extra;
                    if (kept)
                        extra.push_back("MALLOC_TOP_PAD_=100000000");
                    const Run run = spawn({self, "child", "calls", sides[side].name, c.spec, file,
                                           std::to_string(options.calls)},
                                          extra);
                    const double m = median(std::vector<double>(run.numbers.begin() + 1, run.numbers.end()));
                    if (round == 0 || m < fastest[side])
                        fastest[side] = m;
                }
            printTimes(std::string(c.name) + (kept ? ", per picture, kept memory" : ", per picture"), fastest);
        }
        std::vector<std::vector<double>> first(count);
        for (int p = 0; p < options.processes; ++p)
            for (std::size_t side = 0; side < count; ++side)
                first[side].push_back(
                    spawn({self, "child", "calls", sides[side].name, c.spec, file, "1"}, sides[side].extra).numbers.at(0));
        std::vector<double> medians;
        for (const std::vector<double>& t : first)
            medians.push_back(median(t));
        printTimes(std::string(c.name) + ", first call of a fresh process", medians);
    }

    if (!options.tool.empty()) {
        const std::string folder = root + "/folder";
        if (mkdir(folder.c_str(), 0700) != 0)
            return 1;
        std::vector<std::string> files;
        for (int i = 0; i < options.folderPictures; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "/picture%02d.pgm", i);
            files.push_back(folder + name);
            writePicture(makePicture(kSide, kSide, IT_GRAY, i + 1), files.back());
        }
        const Case& c = kCases[0];
        const bool before = !options.baselineTool.empty() && count > 2;
        std::vector<double> toolRuns[2], sums[2], opencvRuns;
        for (int p = 0; p < options.processes; ++p) {
            for (int b = 0; b < (before ? 2 : 1); ++b) {
                toolRuns[b].push_back(spawn({b ? options.baselineTool : options.tool, "histogram", "--spec", c.spec,
                                             "--border", std::to_string(kBorder), "--jobs", "1", folder},
                                            {}, true)
                                          .wall);
                std::vector<std::string> args = {self, "child", "folder", "libTESK", c.spec};
                args.insert(args.end(), files.begin(), files.end());
                sums[b].push_back(spawn(args, b ? sides[2].extra : std::vector<std::string>{}).numbers.at(0));
            }
            std::vector<std::string> args = {self, "child", "folder", "OpenCV", c.spec};
            args.insert(args.end(), files.begin(), files.end());
            opencvRuns.push_back(spawn(args).wall);
        }
        std::printf("\n`tesk histogram` over %d grey PGM pictures, one job (%s), whole runs:\n",
                    options.folderPictures, c.spec);
        for (int b = 0; b < (before ? 2 : 1); ++b) {
            const double tool = fastest(toolRuns[b]), sum = fastest(sums[b]);
            std::printf("  %-6s the tool %10.1f ms, its pictures' computeHistogram times %10.1f ms: tool / sum "
                        "%.2f, tool / OpenCV %.2f\n",
                        b ? "before" : "now", tool, sum, tool / sum, tool / fastest(opencvRuns));
        }
        std::printf("  the same folder with OpenCV, one program, whole run: %.1f ms\n", fastest(opencvRuns));
        for (const std::string& f : files)
            std::remove(f.c_str());
        rmdir(folder.c_str());
    }
    for (const Case& c : kCases)
        std::remove((root + "/" + c.file).c_str());
    rmdir(root.c_str());
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::strcmp(argv[1], "child") == 0)
        return runChild(argc - 1, argv + 1);
    self = "/proc/self/exe";
    char path[4096];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length > 0)
        self.assign(path, std::size_t(length));
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool value = i + 1 < argc;
        if (a == "--tool" && value)
            options.tool = argv[++i];
        else if (a == "--baseline" && value)
            options.baseline = argv[++i];
        else if (a == "--baseline-tool" && value)
            options.baselineTool = argv[++i];
        else if (a == "--calls" && value)
            options.calls = std::max(2, std::atoi(argv[++i]));
        else if (a == "--processes" && value)
            options.processes = std::max(1, std::atoi(argv[++i]));
        else if (a == "--pictures" && value)
            options.folderPictures = std::max(1, std::atoi(argv[++i]));
        else {
            std::fprintf(stderr,
                         "usage: %s [--tool PATH] [--baseline DIR [--baseline-tool PATH]] [--calls N] "
                         "[--processes N] [--pictures N]\n"
                         "  --calls: pictures per process (12); --processes: fresh processes for the "
                         "first call and runs over the folder (9);\n  --pictures: pictures in the tool's folder (20); --baseline: "
                         "a folder with another build's libTESK.so\n",
                         argv[0]);
            return 2;
        }
    }
    return runDriver(options);
}
