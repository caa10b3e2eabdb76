// `tesk histogram` over folders of real pictures, JPEG, PNG, PPM and PGM, beside a C++ loop a user
// would write with OpenCV (cv::imread, the same pipeline written with OpenCV, the histogram
// formatted), over the same folder in the same run, the two taking turns. Each whole run is timed
// and the fastest of the runs kept; the tool's minor page faults are counted too, for the whole
// folder and for its first picture alone, so that what each further picture costs shows.
//
//     /usr/bin/python3 bench/retina_folders.py /tmp/retina
//     taskset -c 2 tesk_folder_decoding --tool build/tools/tesk/tesk --folders /tmp/retina
//          [--baseline-tool old/tesk] [--runs 7]
//
// The folders are DIR/jpeg, DIR/png, DIR/ppm and DIR/pgm (retina_folders.py makes them). A
// baseline tool (another build, its own libraries found through its rpath or LD_LIBRARY_PATH) is
// run in the same turns: a change's before.
#include "OpenCvPipeline.h"

#include <libTESK/CImage.h>
#include <libTESK/CSystem.h>

#include <opencv2/imgcodecs.hpp>

#include <QString>

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

const char kSpec[] = "Lx(2,16)+Ly(2,16)";
constexpr int kBorder = 6;

using Clock = std::chrono::steady_clock;

// The user's loop: read, describe, format, picture after picture.
int runOpenCv(int count, char** files)
{
    cv::setNumThreads(1);
    const CSystem system{QString(kSpec)};
    std::size_t printed = 0;
    for (int i = 0; i < count; ++i) {
        const cv::Mat read = cv::imread(files[i], cv::IMREAD_UNCHANGED);
        if (read.empty() || read.depth() != CV_8U) {
            std::fprintf(stderr, "cannot read %s\n", files[i]);
            return 2;
        }
        const bool grey = read.channels() == 1;
        CImage* image = CImage::fromBuffer(read.data, read.cols, read.rows, grey ? PO_GRAY : PO_BGR,
                                           qptrdiff(read.step[0]), qptrdiff(read.elemSize()), 1);
        const std::unordered_map<int, int> counts = cvHistogram(*image, system.descriptorList, kBorder);
        delete image;
        std::string text;
        for (const auto& entry : counts)
            text += std::to_string(entry.first) + ":" + std::to_string(entry.second) + " ";
        printed += text.size();
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fputc('\n', stdout);
    }
    return printed > 0 ? 0 : 1;
}

struct Run
{
    double ms = 0.0;
    long minorFaults = 0;
};

// One child, its output thrown away; its wall time and minor page faults.
Run spawn(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const Clock::time_point start = Clock::now();
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        std::fprintf(stderr, "cannot start %s\n", argv[0]);
        std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    Run run;
    run.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    run.minorFaults = usage.ru_minflt;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s failed\n", argv[0]);
        std::exit(1);
    }
    return run;
}

std::vector<std::string> filesIn(const std::string& folder)
{
    std::vector<std::string> files;
    if (DIR* dir = opendir(folder.c_str())) {
        while (const dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.')
                files.push_back(folder + "/" + entry->d_name);
        closedir(dir);
    }
    std::sort(files.begin(), files.end());
    return files;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::strcmp(argv[1], "child") == 0)
        return runOpenCv(argc - 2, argv + 2);
    std::string self = "/proc/self/exe", tool, baseline, folders;
    char path[4096];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length > 0)
        self.assign(path, std::size_t(length));
    int runs = 7;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool value = i + 1 < argc;
        if (a == "--tool" && value)
            tool = argv[++i];
        else if (a == "--baseline-tool" && value)
            baseline = argv[++i];
        else if (a == "--folders" && value)
            folders = argv[++i];
        else if (a == "--runs" && value)
            runs = std::max(1, std::atoi(argv[++i]));
        else
            tool.clear(), i = argc;
    }
    if (tool.empty() || folders.empty()) {
        std::fprintf(stderr, "usage: %s --tool PATH --folders DIR [--baseline-tool PATH] [--runs N]\n", argv[0]);
        return 2;
    }
    std::printf("%s, border %d, one job; whole runs, the fastest of %d; OpenCV %s, one thread\n\n", kSpec, kBorder,
                runs, CV_VERSION);
    std::printf("%-6s %9s %11s %11s %7s %9s %18s %9s\n", "kind", "pictures", "tool", "OpenCV", "ratio", "before",
                "faults, 1st / more", "ratio");
    for (const char* kind : {"jpeg", "png", "ppm", "pgm"}) {
        const std::string folder = folders + "/" + kind;
        const std::vector<std::string> files = filesIn(folder);
        if (files.empty()) {
            std::printf("%-6s no pictures in %s\n", kind, folder.c_str());
            continue;
        }
        const auto toolArgs = [&](const std::string& program, const std::vector<std::string>& pictures) {
            std::vector<std::string> args = {program, "histogram", "--spec", kSpec, "--border",
                                             std::to_string(kBorder), "--jobs", "1"};
            args.insert(args.end(), pictures.begin(), pictures.end());
            return args;
        };
        std::vector<std::string> opencv = {self, "child"};
        opencv.insert(opencv.end(), files.begin(), files.end());
        double best[3] = {1e300, 1e300, 1e300};
        long faultsAll = 0, faultsOne = 0;
        for (int r = 0; r < runs; ++r) {
            const Run t = spawn(toolArgs(tool, {folder}));
            best[0] = std::min(best[0], t.ms);
            faultsAll = r == 0 ? t.minorFaults : std::min(faultsAll, t.minorFaults);
            best[1] = std::min(best[1], spawn(opencv).ms);
            if (!baseline.empty())
                best[2] = std::min(best[2], spawn(toolArgs(baseline, {folder})).ms);
            const long one = spawn(toolArgs(tool, {files.front()})).minorFaults;
            faultsOne = r == 0 ? one : std::min(faultsOne, one);
        }
        const double perMore = files.size() > 1 ? double(faultsAll - faultsOne) / double(files.size() - 1) : 0.0;
        char before[32] = "-", beforeRatio[32] = "-";
        if (!baseline.empty()) {
            std::snprintf(before, sizeof before, "%.1f ms", best[2]);
            std::snprintf(beforeRatio, sizeof beforeRatio, "%.2f", best[2] / best[1]);
        }
        char faults[48];
        std::snprintf(faults, sizeof faults, "%ld / %.0f", faultsOne, perMore);
        std::printf("%-6s %9zu %8.1f ms %8.1f ms %7.2f %9s %18s %9s\n", kind, files.size(), best[0], best[1],
                    best[0] / best[1], before, faults, beforeRatio);
    }
    std::printf("\nratio: the tool's time over the OpenCV loop's (the baseline's in the last column); faults: the "
                "tool's minor page faults for its first picture alone, and for each further picture of the folder\n");
    return 0;
}
