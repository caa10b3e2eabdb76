// The tool's commands. Each takes the arguments after its name and returns the exit status:
// 0 when everything was processed, 1 when something failed, 2 for a usage error.
#ifndef TESK_TOOL_COMMANDS_H
#define TESK_TOOL_COMMANDS_H

#include <QCommandLineParser>
#include <QString>
#include <QStringList>

#include <memory>

class CSystem;

namespace tesk {

constexpr int exitOk = 0;
constexpr int exitFailed = 1;
constexpr int exitUsage = 2;

int histogramCommand(const QStringList& arguments);
int mapsCommand(const QStringList& arguments);
int compareCommand(const QStringList& arguments);
int matchCommand(const QStringList& arguments);

// Prints the usage error and the hint to --help; returns exitUsage.
int usageError(const QString& text);

// The options every computing command shares: --spec, --border and, where wanted, --jobs.
struct CommonOptions
{
    std::unique_ptr<CSystem> system;
    int border = 0;
    int jobs = 1;
};

// Adds --spec, --border (and --jobs when `withJobs`) to the parser.
void addCommonOptions(QCommandLineParser& parser, bool withJobs);

// Parses the arguments (the command's name is not among them). False after printing a usage error.
bool parseArguments(QCommandLineParser& parser, const QStringList& arguments);

// Reads --spec, --border and --jobs and builds the system. False after printing a usage error.
bool readCommonOptions(const QCommandLineParser& parser, bool withJobs, CommonOptions& options);

// A number written at 17 significant digits, which reads back as the same double.
QString exactNumber(double value);

} // namespace tesk

#endif
