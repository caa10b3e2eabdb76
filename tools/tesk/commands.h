// The tool's commands and what they share. Each command is one entry of the table main() dispatches
// through; the same entry gives its line in `tesk --help` and the whole of `tesk NAME --help`:
//
//     const Command mapsCommand = {"maps", "pictures' descriptor outputs, as grey or colour pictures ...",
//                                  "[options] --out DIR PICTURE|DIR...", "Writes every ...", &mapsOptions,
//                                  &runMaps};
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

#include "histogram_treatment.h"
#include "option_descriptions.h"
#include "pictures.h"

#include <libTESK/CSystemSet.h>

#include <memory>

class CSystem;

namespace tesk {

struct Measure;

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

// Prints the usage error and the hint to the help of the command being run (the overview's before
// one is known); returns exitUsage.
int usageError(const QString& text);

// The arguments of the command being run, after its name, as given: a command that works out
// options of its own (train's defaults) parses them again with those options after them.
const QStringList& commandArguments();

// The options every computing command shares: --spec, --border, how pictures are read and, for the
// commands over many pictures, --jobs and, for those that take folders, --verbose.
struct CommonOptions
{
    std::unique_ptr<CSystem> system;
    // In place of `system` when --spec names several joint histograms ("A ; B") and the command
    // takes sets (readCommonOptions with a treatment): the set, laid out for that treatment.
    std::unique_ptr<CSystemSet> set;
    int border = 0;
    int jobs = 1;
    bool verbose = false;
    double maxMegapixels = 0.0;   // --max-megapixels; 0 when not given
    // Orientation and the bound on a picture's size (--max-megapixels, or by default the memory one
    // job may use), checked before a picture is decoded.
    PictureReading reading;
};

// The options of the table (option_descriptions.h) taken by one of `uses` (OptionUse bits), in
// its order, as the parser takes them: names, value names, defaults and the help's descriptions.
QList<QCommandLineOption> describedOptions(unsigned uses);

// The value of option `name` as its description reads it (the parser's default when it is not
// given); false after printing the description's usage error.
bool readOption(const QCommandLineParser& parser, const QString& name, int& value);
bool readOption(const QCommandLineParser& parser, const QString& name, unsigned& value);
bool readOption(const QCommandLineParser& parser, const QString& name, double& value);
bool readOption(const QCommandLineParser& parser, const QString& name, QString& value);

// False after printing the usage error of the first rule of the table (optionExclusions) that
// `use`'s options given beside `other` break: the command calls it where the pair is checked.
bool excludedBeside(const QCommandLineParser& parser, unsigned use, const QString& other);

// Reads --jobs (0: one per processor). False after printing a usage error.
bool readJobs(const QCommandLineParser& parser, int& jobs);

// Reads --no-orientation, --max-megapixels and --verbose into `options`; the bound on a picture's
// size is set by boundPictureSize once the system is known. False after printing a usage error.
bool readReadingOptions(const QCommandLineParser& parser, bool withFolders, CommonOptions& options);
// Sets options.reading's bound on a picture's size for pictures computed by `system` (or `set`) in
// options.jobs workers: --max-megapixels when given, or else the memory one job may use.
void boundPictureSize(const CSystem& system, CommonOptions& options);
void boundPictureSize(const CSystemSet& set, CommonOptions& options);

// Reads the common options and builds the system. False after printing a usage error. A --spec
// of several joint histograms is refused, in the specification's words.
bool readCommonOptions(const QCommandLineParser& parser, bool withJobs, bool withFolders, CommonOptions& options);
// The same for a command that takes sets: a --spec of several joint histograms builds
// options.set, laid out for `treatment` (buildSet; precondition: !treatment.thin), in place of
// options.system; one joint histogram builds the system as above.
bool readCommonOptions(const QCommandLineParser& parser, bool withJobs, bool withFolders, CommonOptions& options,
                       const Treatment& treatment);

// The picture arguments with every folder replaced by the pictures in it; a folder holding none is
// reported, and sets `failed`; what the folders held besides pictures is reported (reportSkipped).
// A folder of class subfolders is pointed to `classesOption`, the command's option that reads one
// ("--classes"), or, without one, to its subfolders.
QStringList pictureArguments(const QStringList& arguments, const CommonOptions& options, bool& failed,
                             const QString& classesOption = QString());

// One line for each folder that had entries skipped, how many and why; with `verbose`, one line for
// each entry instead. Skipping is no failure.
void reportSkipped(const QList<SkippedFile>& skipped, bool verbose);

// Whether `folder` is a folder that can be listed; when not, after saying why ("photos: no such
// folder", "not a folder", "cannot be read: permission denied").
bool readableFolder(const QString& folder);

// The labelled pictures of a folder of class subfolders (labelledPictures), after reporting what
// it held besides them (reportSkipped, with options.verbose).
QList<LabelledPicture> classFolderPictures(const QString& folder, const CommonOptions& options);

// The measure of --measure; false after a usage error for an unknown name.
bool readMeasure(const QCommandLineParser& parser, const Measure*& measure);

// The pictures of --classes DIR (one subfolder per class, in name order) and the label of each,
// 0, 1, 2 ... by subfolder; false after a message when there are none. What the subfolders hold
// besides pictures is reported as for any folder (reportSkipped, with options.verbose).
bool readClasses(const QString& folder, const CommonOptions& options, QStringList& paths, QList<int>& labels,
                 QStringList& classes);

} // namespace tesk

#endif
