"""python3 -m tesk.dask histogram: the tool's histogram command, computed on a Dask cluster.

    python3 -m tesk.dask histogram --scheduler tcp://HOST:8786 --output out/ pictures/
    python3 -m tesk.dask histogram --workers 8 --libsvm --classes train/ --output train/

Without --scheduler a cluster of worker processes, one thread each, is started on this machine
for the run. Only the paths are sent; the workers read the pictures from them.
"""
import argparse
import os
import shlex
import sys
import time

EXIT_OK, EXIT_FAILED, EXIT_USAGE = 0, 1, 2


class UsageError(Exception):
    pass


def message(text):
    """One line on standard error as the tool writes it: names that are not UTF-8, and control
    characters in them, as \\xHH."""
    from tesk._folders import shown_text

    print(f"tesk: {shown_text(str(text))}", file=sys.stderr, flush=True)


class Parser(argparse.ArgumentParser):
    def error(self, text):
        raise UsageError(text)


def parser():
    from tesk import _options

    p = Parser(prog="python3 -m tesk.dask", description="Descriptor histograms of many pictures on a Dask cluster.")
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


def picture_arguments(arguments, verbose):
    """The pictures the arguments stand for, and whether some argument gave none."""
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
        message(f"{folder}: no pictures in this folder ({', '.join(tesk.picture_suffixes())})")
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
    import logging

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
                           dashboard_address=None, silence_logs=logging.ERROR)
    try:
        return Client(cluster, timeout=args.timeout), cluster
    except BaseException:
        cluster.close()
        raise


def run_histogram(args):
    from tesk import _options
    import tesk.dask as td
    from tesk import System
    from tesk._shared import failure_text

    try:
        _options.read_arguments(args, "dask_command")
    except ValueError as error:
        raise UsageError(str(error)) from None
    labelled = "label" in args.given
    if labelled and not args.libsvm:
        raise UsageError("--label goes with --libsvm")
    if args.classes is not None and not args.libsvm:
        raise UsageError("--classes goes with --libsvm")
    if args.classes is not None and labelled:
        raise UsageError("--classes labels the pictures by their subfolder; --label does not go with it")
    if args.classes is not None and args.pictures:
        raise UsageError("--classes DIR takes the place of the picture arguments")
    if args.classes is None and not args.pictures:
        raise UsageError("histogram needs at least one picture or folder")
    # Checked before any cluster is reached.
    try:
        System(args.spec)
    except ValueError as error:
        raise UsageError(str(error)) from None
    problem = output_folder_problem(args.output)
    if problem is not None:
        message(problem)
        return EXIT_USAGE
    # A folder in use is refused before a cluster is started for nothing; the lock is taken later.
    try:
        td.check_free(args.output)
    except td.FolderInUse as error:
        message(str(error))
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
        paths, failed = picture_arguments(args.pictures, args.verbose)
        if not paths:
            return EXIT_FAILED
    job = td.histograms(paths, args.spec, border=args.border, normalize=args.normalize, filter=args.filter,
                        partition_size=args.partition_size, timeout=args.timeout)

    try:
        client, cluster = connect(args)
    except ConnectionError as error:
        message(str(error))
        return EXIT_FAILED
    try:
        td.check_workers(client, args.timeout)
        job.client = client
        if args.libsvm:
            run = job.to_libsvm(args.output, labels=args.label, classes=args.classes,
                                compute=False, command=args.command_line, notice=message)
        else:
            run = job.to_text(args.output, compute=False, command=args.command_line, notice=message)
        with run:
            progress = ProgressLine(len(run.parts))
            try:
                written = run.compute(client, progress.step)
            finally:
                progress.end()
    except (td.ClusterError, td.FolderInUse) as error:
        message(str(error))
        return EXIT_FAILED
    except td.PartsMissing as error:
        if error.cause is not None:
            message(f"the run stopped: {error.cause}")
        for line in error.lines():
            message(line)
        return EXIT_FAILED
    except Exception as error:   # the run could not go on, such as a classes.txt that cannot be written
        message(f"the run stopped: {type(error).__name__}: {error}")
        return EXIT_FAILED
    finally:
        client.close()
        if cluster is not None:
            cluster.close()
    for failure in written.failures:
        message(failure_text(failure))
    return EXIT_FAILED if failed or written.failures else EXIT_OK


def main(argv=None):
    arguments = sys.argv[1:] if argv is None else list(argv)
    try:
        from tesk import _options

        args = parser().parse_args(_options.joined_values(arguments, "dask_command"))
        args.command_line = shlex.join(["python3", "-m", "tesk.dask"] + arguments)
        if args.command != "histogram":
            raise UsageError("no command given: histogram")
        return run_histogram(args)
    except UsageError as error:
        message(str(error))
        message("try 'python3 -m tesk.dask histogram --help'")
        return EXIT_USAGE
    except OSError as error:
        message(f"{getattr(error, 'filename', None) or 'output'}: {error.strerror or error}")
        return EXIT_FAILED
    except KeyboardInterrupt:
        return 130


# Worker processes that are spawned import this module again; only the command's own process runs it.
if __name__ == "__main__":
    sys.exit(main())
