"""python3 -m tesk.dask histogram|classify: the tool's histogram and classify commands, computed on
a Dask cluster.

    python3 -m tesk.dask histogram --scheduler tcp://HOST:8786 --output out/ pictures/
    python3 -m tesk.dask histogram --workers 8 --libsvm --classes train/ --output train/
    python3 -m tesk.dask classify --model m.model --probability --output classes/ pictures/

Without --scheduler a cluster of worker processes, one thread each, is started on this machine
for the run. Only the paths are sent; the workers read the pictures from them.
"""
import argparse
import logging
import os
import shlex
import sys
import time
import warnings

EXIT_OK, EXIT_FAILED, EXIT_USAGE = 0, 1, 2


class UsageError(Exception):
    pass


def message(text):
    """One line on standard error as the tool writes it: names that are not UTF-8, and control
    characters in them, as \\xHH."""
    from tesk._folders import shown_text

    print(f"tesk: {shown_text(str(text))}", file=sys.stderr, flush=True)


class Parser(argparse.ArgumentParser):
    """The tool's reading of a command line: an option is named in full (an abbreviation is an
    unknown option, and does not change meaning when an option sharing its start is added), and the
    word after an option is its value whatever it is, "--" too."""

    def __init__(self, *arguments, **options):
        options.setdefault("allow_abbrev", False)
        super().__init__(*arguments, **options)

    def error(self, text):
        raise UsageError(text)

    def _get_values(self, action, arg_strings):
        # argparse drops a "--" it finds among an option's values, leaving "--option=--" no value.
        if action.option_strings and action.nargs is None and arg_strings == ["--"]:
            return "--"
        return super()._get_values(action, arg_strings)


# The tool's classify options the Dask command's classify takes, beside the Dask command's own.
CLASSIFY_OPTIONS = {"dask_command": ("output", "scheduler", "workers", "timeout", "partition-size", "verbose",
                                     "max-megapixels"),
                    "classify": ("model", "probability", "no-orientation")}


def classify_options():
    """The entries of the classify command's options, in the table's order."""
    from tesk import _options

    return [entry for entry in _options.OPTIONS
            if any(use in entry.uses and entry.name in names for use, names in CLASSIFY_OPTIONS.items())]


def parser():
    from tesk import _options

    p = Parser(prog="python3 -m tesk.dask",
               description="Descriptor histograms, and the classes a model gives, of many pictures on a Dask cluster.")
    commands = p.add_subparsers(dest="command", metavar="COMMAND", parser_class=Parser)
    h = commands.add_parser(
        "histogram", help="each picture's histogram, as text or LibSVM lines, one part file per partition",
        description="Writes FOLDER/part-00000.txt (or .svm with --libsvm) ..., each with part-NNNNN.names "
                    "(the path of every line), one per partition of pictures: what `tesk histogram` writes, "
                    "in input order across the parts. A folder stands for its pictures sorted by name; a "
                    "file ending in .txt or .list is a list of pictures, one path a line (relative to the "
                    "list's folder, escaped as in a names file). The names files hold the paths as given; "
                    "the paths sent to the workers are made absolute, and must name the same files on "
                    "every worker, whose interpreter must be able to import the tesk package.")
    h.add_argument("pictures", nargs="*", metavar="PICTURE|DIR|LISTFILE")
    # Every option as the tool describes it: the same names, defaults and refusals.
    _options.add_arguments(h, "dask_command", required=("output",))
    c = commands.add_parser(
        "classify", help="each picture's class by a model of tesk train, one part file per partition",
        description="Writes FOLDER/part-00000.txt ..., each with part-NNNNN.names, one per partition of "
                    "pictures: the lines `tesk classify --model MODEL` prints, the picture and its class (with "
                    "--probability then NAME:P for every class), in input order across the parts. The pictures "
                    "are given as to the histogram command; the workers read the model and the pictures from "
                    "their paths, made absolute, which must name the same files on every worker.")
    c.add_argument("pictures", nargs="*", metavar="PICTURE|DIR|LISTFILE")
    _options.add_arguments(c, classify_options(), required=("output",))
    return p


def output_folder_problem(folder):
    """What makes `folder` unusable as the output folder before anything is computed, or None: it,
    or the nearest of its parents that exists, is not a folder."""
    path = os.path.normpath(folder)
    while not os.path.lexists(path):
        parent = os.path.dirname(path)
        if parent in ("", path):
            return None
        path = parent
    return None if os.path.isdir(path) else f"{path}: not a folder"


def read_list(path):
    """The pictures a list file names, one a line escaped as the tool's --names-file writes them
    (a byte \\xHH comes back as that byte), relative paths taken from the list's folder. A line
    with an escape the tool does not write is taken as it is, a path typed by hand."""
    from tesk._folders import unescaped_name

    folder = os.path.dirname(path)
    with open(path, "rb") as file:
        lines = [line[:-1] if line.endswith(b"\r") else line for line in file.read().split(b"\n")]
    paths = []
    for line in lines:
        if line:
            name = unescaped_name(line)
            paths.append(os.path.join(folder, os.fsdecode(line) if name is None else name))
    return paths


def report_skipped(skipped, verbose):
    """What folders held besides pictures, as the tool reports it: one line per folder, or with
    --verbose one line per entry."""
    import tesk.dask as td

    if verbose:
        for entry in skipped:
            message(f"{entry.path}: skipped: {entry.reason}")
    else:
        for line in td.skipped_lines(skipped):
            message(f"{line}; --verbose names each")


def picture_arguments(arguments, verbose, classes_option=None):
    """The pictures the arguments stand for, and whether some argument gave none. A folder of class
    subfolders given where pictures are expected is named with classes_option, the options that
    would take it, or told its subfolders are not searched."""
    import tesk
    import tesk.dask as td

    paths, failed, skipped, empty = [], False, [], []
    for argument in arguments:
        if os.path.isdir(argument):
            listing = td.list_folder(argument)
            if not listing.pictures:
                empty.append(argument)
            paths += listing.pictures
            skipped += listing.skipped
        elif argument.lower().endswith((".txt", ".list")) and os.path.isfile(argument):
            try:
                listed = read_list(argument)
            except OSError as error:
                message(f"{argument}: cannot be read as a list of pictures: {error.strerror or error}")
                failed = True
                continue
            if not listed:
                message(f"{argument}: lists no pictures")
                failed = True
            paths += listed
        else:
            paths.append(argument)   # one that does not exist fails with its own reason on a worker
    report_skipped(skipped, verbose)
    for folder in empty:
        text = f"{folder}: no pictures in this folder ({', '.join(tesk.picture_suffixes())})"
        # A labelled set given where pictures are expected: the likeliest mistake, as the tool says.
        if td.class_pictures(folder).paths:
            text += (f"; it holds class subfolders: use {classes_option} {folder}" if classes_option else
                     "; its pictures are in subfolders, which are not searched: name them")
        message(text)
        failed = True
    return paths, failed


class ProgressLine:
    """"tesk: done/total partitions" on standard error when it is a terminal; standard output
    may carry data, which is why Dask's own bar, which writes there, is not used."""

    def __init__(self, total):
        self.total = total
        self.shown = sys.stderr.isatty()
        self.last = 0.0

    def step(self, done, total=None):
        now = time.monotonic()
        if self.shown and (done == self.total or now - self.last > 0.2):
            self.last = now
            sys.stderr.write(f"\rtesk: {done}/{self.total} partitions")
            sys.stderr.flush()

    def end(self):
        if self.shown:
            sys.stderr.write("\n")
            sys.stderr.flush()


def connect(args):
    """(client, cluster): the cluster is None when it is the scheduler's, not ours."""

    from distributed import Client, LocalCluster

    if args.scheduler:
        try:
            return Client(args.scheduler, timeout=args.timeout), None
        except (OSError, TimeoutError) as error:
            raise ConnectionError(f"the scheduler at {args.scheduler} did not answer within {args.timeout:g} s "
                                  f"({error})") from None
    from tesk._shared import processors

    workers = args.workers or processors()
    cluster = LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                           dashboard_address=None, silence_logs=logging.ERROR,
                           # No dashboard; its scheduler's HTTP server on any free port, as a fixed one
                           # may be taken (and is then warned about on standard error).
                           scheduler_kwargs={"dashboard_address": "127.0.0.1:0"})
    try:
        return Client(cluster, timeout=args.timeout), cluster
    except BaseException:
        cluster.close()
        raise


def read_arguments(args, use):
    from tesk import _options

    try:
        _options.read_arguments(args, use)
    except ValueError as error:
        raise UsageError(str(error)) from None


def read_model(path):
    """The tesk.Model at `path`, after the line the tool gives a model it cannot check; None after
    the reason when it cannot be read."""
    from tesk import Model

    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always", UserWarning)
            model = Model(path)
    except ValueError as error:
        message(str(error))
        return None
    for warning in caught:
        message(str(warning.message))
    return model


def output_ready(folder):
    """None when `folder` can take the run's parts, else the exit status after the reason: checked
    before a cluster is started for nothing (the lock is taken later)."""
    import tesk.dask as td

    problem = output_folder_problem(folder)
    if problem is not None:
        message(problem)
        return EXIT_USAGE
    try:
        td.check_free(folder)
    except td.FolderInUse as error:
        message(str(error))
        return EXIT_FAILED
    return None


def run_parts(args, job, start):
    """Connects, checks the workers and writes the parts: start(job) gives the PartsRun. The exit
    status, after every failure is named."""
    import tesk.dask as td
    from tesk._shared import failure_text

    try:
        client, cluster = connect(args)
    except ConnectionError as error:
        message(str(error))
        return None, EXIT_FAILED
    try:
        td.check_workers(client, args.timeout)
        job.client = client
        with start(job) as run:
            progress = ProgressLine(len(run.parts))
            try:
                written = run.compute(client, progress.step)
            finally:
                progress.end()
    except (td.ClusterError, td.FolderInUse) as error:
        message(str(error))
        return None, EXIT_FAILED
    except td.PartsMissing as error:
        if error.cause is not None:
            message(f"the run stopped: {error.cause}")
        for line in error.lines():
            message(line)
        return None, EXIT_FAILED
    except Exception as error:   # the run could not go on, such as a classes.txt that cannot be written
        message(f"the run stopped: {type(error).__name__}: {error}")
        return None, EXIT_FAILED
    finally:
        client.close()
        if cluster is not None:
            cluster.close()
    for failure in written.failures:
        message(failure_text(failure))
    return written, EXIT_FAILED if written.failures else EXIT_OK


def refuse_excluded(args, other):
    """UsageError for the first option of the table's rules given beside `other` that does not go
    with it (args as read_arguments left them: a flag given is True)."""
    from tesk import _options

    given = [entry.name for entry in _options.taken_by("dask_command")
             if entry.name.replace("-", "_") in args.given or getattr(args, entry.name.replace("-", "_")) is True]
    error = _options.excluded("dask_command", other, given)
    if error is not None:
        raise UsageError(str(error))


def run_histogram(args):
    import tesk.dask as td
    from tesk import System, _checks
    from tesk._tesk import is_set_specification

    read_arguments(args, "dask_command")
    if args.model is not None and not args.model:
        raise UsageError("--model needs a model file")
    refuse_excluded(args, "model")
    try:
        _checks.no_filter_with_set(args.spec is not None and is_set_specification(args.spec),
                                   args.filter if "filter" in args.given else None, "dask_command")
    except ValueError as error:
        raise UsageError(str(error)) from None
    refuse_excluded(args, "grid")
    labelled = "label" in args.given
    if labelled and not args.libsvm:
        raise UsageError("--label goes with --libsvm")
    refuse_excluded(args, "libsvm")
    if args.classes is not None and not args.libsvm:
        raise UsageError("--classes goes with --libsvm")
    refuse_excluded(args, "classes")
    if args.classes is not None and args.pictures:
        raise UsageError("--classes DIR takes the place of the picture arguments")
    if args.classes is None and not args.pictures:
        raise UsageError("histogram needs at least one picture or folder")
    # Checked before any cluster is reached.
    if args.model is None:
        try:
            system = System(args.spec)
        except ValueError as error:
            raise UsageError(str(error)) from None

    status = output_ready(args.output)
    if status is not None:
        return status
    model = None
    if args.model is not None:
        model = read_model(args.model)
        if model is None:
            return EXIT_FAILED

    failed = False
    if args.classes is not None:
        if not os.path.isdir(args.classes):
            message(f"{args.classes}: not a folder")
            return EXIT_FAILED
        listing = td.class_pictures(args.classes)
        report_skipped(listing.skipped, args.verbose)
        paths = listing.paths
        if not paths:
            message(f"{args.classes}: no pictures in its subfolders (one subfolder per class)")
            return EXIT_FAILED
    else:
        paths, failed = picture_arguments(args.pictures, args.verbose, "--libsvm --classes")
        if not paths:
            return EXIT_FAILED
    if model is None:
        job = td.histograms(paths, args.spec, border=args.border, normalize=args.normalize, filter=args.filter,
                            partition_size=args.partition_size, timeout=args.timeout, grid=args.grid,
                            power=args.power, orientation=not args.no_orientation,
                            max_megapixels=args.max_megapixels)
    else:
        # Read as the model records, unless the stored pixels are asked for.
        reading = {"orientation": False} if args.no_orientation else {}
        job = td.histograms(paths, partition_size=args.partition_size, timeout=args.timeout,
                            max_megapixels=args.max_megapixels, model=model, **reading)
    # A picture's refusal names what the tool names: its --border or the model's, its --max-megapixels.
    job._words = "tool" if model is None else "model"

    def start(job):
        if args.libsvm:
            return job.to_libsvm(args.output, labels=args.label, classes=args.classes, compute=False,
                                 command=args.command_line, notice=message, precision=args.precision)
        return job.to_text(args.output, compute=False, command=args.command_line, notice=message,
                           precision=args.precision, names=args.names)

    _, status = run_parts(args, job, start)
    return EXIT_FAILED if failed else status


def run_classify(args):
    import tesk.dask as td

    read_arguments(args, classify_options())
    if not args.model:
        raise UsageError("classify needs --model MODEL")
    if not args.pictures:
        raise UsageError("classify needs at least one picture or folder")
    status = output_ready(args.output)
    if status is not None:
        return status
    model = read_model(args.model)
    if model is None:
        return EXIT_FAILED
    if args.probability and not model.has_probability:
        message(f"{args.model}: {model._no_probabilities}")
        return EXIT_FAILED
    paths, failed = picture_arguments(args.pictures, args.verbose)
    if not paths:
        return EXIT_FAILED
    job = td.classify(paths, model, probability=args.probability, orientation=False if args.no_orientation else None,
                      max_megapixels=args.max_megapixels, partition_size=args.partition_size,
                      timeout=args.timeout)
    job._words = "tool"
    _, status = run_parts(args, job, lambda job: job.to_text(args.output, compute=False, command=args.command_line,
                                                             notice=message))
    return EXIT_FAILED if failed else status


COMMANDS = {"histogram": run_histogram, "classify": run_classify}


def command_of(arguments):
    """The command the words name, for the hint after a usage error."""
    return next((word for word in arguments if word in COMMANDS), "histogram")


def main(argv=None):
    arguments = sys.argv[1:] if argv is None else list(argv)
    try:
        from tesk import _options

        valued = _options.taken_by("dask_command") + classify_options()
        words = _options.joined_values(arguments, valued)
        whole = parser()
        if words and words[0] in COMMANDS:
            # Pictures may come before, between and after the options, as the tool takes them.
            commands = next(action for action in whole._actions if isinstance(action, argparse._SubParsersAction))
            args, unknown = commands.choices[words[0]].parse_known_intermixed_args(words[1:])
            args.command = words[0]
        else:
            args, unknown = whole.parse_known_args(words)
        args.command_line = shlex.join(["python3", "-m", "tesk.dask"] + arguments)
        if args.command not in COMMANDS:
            raise UsageError("no command given: histogram or classify")
        if unknown:
            # As the tool names an option it does not take.
            word = unknown[0]
            raise UsageError(f"unknown option '{word.split('=')[0]}'" if word.startswith("-")
                             else f"unrecognized arguments: {' '.join(unknown)}")
        # A future of the cluster's client that ended in a timeout nobody waited for (a heartbeat on a
        # busy machine) is reported by asyncio's logger at garbage collection, after the run's own
        # result: the command says what happened itself, in its own lines.
        logging.getLogger("asyncio").setLevel(logging.CRITICAL)
        return COMMANDS[args.command](args)
    except UsageError as error:
        message(str(error))
        message(f"try 'python3 -m tesk.dask {command_of(arguments)} --help'")
        return EXIT_USAGE
    except OSError as error:
        message(f"{getattr(error, 'filename', None) or 'output'}: {error.strerror or error}")
        return EXIT_FAILED
    except KeyboardInterrupt:
        return 130


# Worker processes that are spawned import this module again; only the command's own process runs it.
if __name__ == "__main__":
    sys.exit(main())
