// The tool's commands and what they share. Each command is one entry of the table main() dispatches
// through; the same entry gives its line in `tesk --help` and the whole of `tesk NAME --help`:
//
//     const Command mapsCommand = {"maps", "every descriptor's output of a picture ...",
//                                  "[options] --out DIR PICTURE", "Writes every ...", &mapsOptions, &runMaps};
//
// A command's run is called with the parser already holding its arguments (the command's name is
// not among them) and returns the exit status: 0 when everything was processed, 1 when something
// failed, 2 for a usage error.
#ifndef TESK_TOOL_COMMANDS_H
#define TESK_TOOL_COMMANDS_H

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>

class CSystem;

namespace tesk {

constexpr int exitOk = 0;
constexpr int exitFailed = 1;
constexpr int exitUsage = 2;

struct Command
{
    const char* name;
    const char* summary;       // its line in the overview
    const char* usage;         // the forms of its arguments, one a line, each to follow "tesk NAME "
    const char* description;   // what it does, wrapped by hand, for its own help
    QList<QCommandLineOption> (*options)();   // every option it takes except --help; their
                                              // descriptions are its help's option list
    int (*run)(const QCommandLineParser& parser);
};

extern const Command histogramCommand;
extern const Command mapsCommand;
extern const Command compareCommand;
extern const Command matchCommand;
extern const Command trainCommand;
extern const Command classifyCommand;

// Prints the usage error and the hint to --help; returns exitUsage.
int usageError(const QString& text);

// The options every computing command shares: --spec, --border and, where wanted, --jobs.
struct CommonOptions
{
    std::unique_ptr<CSystem> system;
    int border = 0;
    int jobs = 1;
};

// --spec, --border and, when `withJobs`, --jobs.
QList<QCommandLineOption> commonOptions(bool withJobs);

// --jobs alone, for a command whose specification comes from elsewhere.
QCommandLineOption jobsOption();
// Reads --jobs (0: one per processor). False after printing a usage error.
bool readJobs(const QCommandLineParser& parser, int& jobs);

// Reads --spec, --border and --jobs and builds the system. False after printing a usage error.
bool readCommonOptions(const QCommandLineParser& parser, bool withJobs, CommonOptions& options);

// The picture arguments with every folder replaced by the pictures in it; a folder holding none is
// reported, and sets `failed`.
QStringList pictureArguments(const QStringList& arguments, bool& failed);

// A number written at 17 significant digits, which reads back as the same double.
QString exactNumber(double value);

} // namespace tesk

#endif
