"""tesk.dask on real clusters on this machine (loopback only): a distributed.LocalCluster of worker
processes, and dask-scheduler / dask-worker processes that one test starts and stops itself.
The oracles are the tool's own output for the same pictures and tesk.histograms in this process."""
import contextlib
import glob
import json
import math
import os
import random
import re
import signal
import socket
import subprocess
import sys
import time

import numpy as np
import pytest

import tesk
from conftest import random_picture

distributed = pytest.importorskip("distributed")
import tesk.dask as td  # noqa: E402  (after the skip: it needs Dask only when computing)

CLASSES = ("bark", "brick", "moss")
PER_CLASS = 80
SPEC5 = "L(1,8)+Lx(2,4)+Ly(2,4)+Lxx(2,4)+Lxy(1.5,4)"
# Generous for a loaded two-core machine; a run here takes a few seconds.
RUN_SECONDS = 120


def save(array, path):
    from PIL import Image
    Image.fromarray(array).save(path)


@pytest.fixture(scope="module")
def root(tmp_path_factory):
    """240 small pictures in three class folders: grey PGM, colour PPM and a few PNG, sizes varied."""
    root = tmp_path_factory.mktemp("classes")
    for c, name in enumerate(CLASSES):
        os.mkdir(root / name)
        for i in range(PER_CLASS):
            seed = 1000 * c + i
            channels = 3 if i % 3 == 0 else None
            suffix = "png" if i % 10 == 7 else ("ppm" if channels else "pgm")
            save(random_picture(20 + (seed * 7) % 31, 24 + (seed * 5) % 29, channels, seed=seed),
                 str(root / name / f"{i:03d}.{suffix}"))
    return str(root)


@pytest.fixture(scope="module")
def paths(root):
    return sorted(glob.glob(os.path.join(root, "*", "*")))


def run_tool(tool, arguments, folder, cwd=None):
    names = os.path.join(folder, "tool.names")
    result = subprocess.run([tool, "histogram", "--names-file", names] + arguments, capture_output=True,
                            timeout=RUN_SECONDS, cwd=cwd)
    with open(names, "rb") as file:
        return result.returncode, result.stdout, file.read(), result.stderr.decode()


def run_command(arguments, timeout=RUN_SECONDS, cwd=None):
    start = time.monotonic()
    result = subprocess.run([sys.executable, "-m", "tesk.dask", "histogram"] + arguments, capture_output=True,
                            timeout=timeout, stdin=subprocess.DEVNULL, cwd=cwd)
    return result.returncode, result.stdout.decode(), result.stderr.decode(), time.monotonic() - start


def read_parts(folder, suffix):
    """The part files' data and names, concatenated in name order; also checks that they pair up."""
    data = sorted(glob.glob(os.path.join(folder, f"part-*.{suffix}")))
    names = sorted(glob.glob(os.path.join(folder, "part-*.names")))
    assert [p[:-len(suffix)] for p in data] == [p[:-len("names")] for p in names]
    assert not glob.glob(os.path.join(folder, ".*")), "a temporary file was left behind"
    contents = [(open(d, "rb").read(), open(n, "rb").read()) for d, n in zip(data, names)]
    for d, n in contents:
        assert d.count(b"\n") == n.count(b"\n")
    return len(data), b"".join(d for d, _ in contents), b"".join(n for _, n in contents)


def check_manifest(folder, suffix, command_words=()):
    """The folder's manifest describes its part files, line for line; returns it."""
    manifest = td.read_manifest(folder)
    assert manifest is not None, "no manifest"
    data = sorted(os.path.basename(p) for p in glob.glob(os.path.join(folder, f"part-*.{suffix}")))
    assert [part["data"] for part in manifest["parts"]] == data
    for part in manifest["parts"]:
        with open(os.path.join(folder, part["data"]), "rb") as file:
            content = file.read()
        assert (part["lines"], part["bytes"]) == (content.count(b"\n"), len(content))
        with open(os.path.join(folder, part["names"]), "rb") as file:
            assert file.read().count(b"\n") == part["lines"]
    assert manifest["lines"] == sum(part["lines"] for part in manifest["parts"])
    for word in command_words:
        assert word in manifest["command"]
    assert not os.path.exists(os.path.join(folder, td.LOCK_NAME))
    return manifest


def unused_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ---------------------------------------------------------------------------------------------------
# The API against tesk.histograms in this process


@pytest.mark.parametrize("options", [
    pytest.param({}, id="defaults"),
    pytest.param({"spec": SPEC5, "border": 3, "normalize": True, "filter": 0.002}, id="five-terms-normalised"),
])
def test_sparse_rows_are_the_in_process_rows_in_input_order(cluster, paths, options):
    shuffled = paths[:]
    random.Random(4).shuffle(shuffled)
    missing = os.path.join(os.path.dirname(paths[0]), "missing.pgm")
    shuffled.insert(101, missing)
    job = td.histograms(shuffled, partition_size=37, client=cluster, **options)
    assert job.npartitions == math.ceil(len(shuffled) / 37)
    with pytest.warns(RuntimeWarning):
        rows = job.to_sparse()
    with pytest.warns(RuntimeWarning):
        expected = tesk.histograms(shuffled, options.get("spec"), border=options.get("border"),
                                   normalize=options.get("normalize", False), filter=options.get("filter"))
    assert rows.shape == expected.shape
    for a, b in [(rows.indptr, expected.indptr), (rows.indices, expected.indices), (rows.data, expected.data)]:
        assert np.array_equal(a, b)
    assert [(f.index, f.path) for f in rows.failures] == [(101, missing)]
    assert "no such file" in rows.failures[0].reason


def test_libsvm_parts_hold_each_label_and_a_rerun_leaves_no_stale_part(cluster, paths, tmp_path):
    labels = [i % 5 - 2 for i in range(len(paths))]
    system = tesk.System()
    expected = "".join(system.histogram(p).to_libsvm(label) + "\n" for p, label in zip(paths, labels))
    folder = str(tmp_path / "out")
    small = td.histograms(paths, partition_size=20, client=cluster).to_libsvm(folder, labels=labels)
    assert small.lines == len(paths) and small.failures == [] and len(small.files) == 12
    # A second run of fewer, larger partitions into the same folder: the first run's surplus parts
    # would read as duplicated lines.
    large = td.histograms(paths, partition_size=100, client=cluster).to_libsvm(folder, labels=labels)
    assert [os.path.basename(f) for f in large.files] == ["part-00000.svm", "part-00001.svm", "part-00002.svm"]
    count, data, names = read_parts(folder, "svm")
    assert count == 3
    assert data.decode() == expected
    assert names.decode() == "".join(p + "\n" for p in paths)


def test_the_bag_holds_one_row_per_picture_from_the_workers(cluster, paths):
    bag = td.histograms(paths[:50], partition_size=8).bag
    assert bag.npartitions == 7
    rows = bag.compute(scheduler=cluster)
    assert [row.index for row in rows] == list(range(50))
    # Computed in the workers' processes, not this one.
    assert set(cluster.run(os.getpid).values()).isdisjoint({os.getpid()})
    h = tesk.System().histogram(paths[49])
    assert np.array_equal(rows[49].keys, h.keys) and np.array_equal(rows[49].values, h.values)


@pytest.mark.parametrize("call, complaint", [
    pytest.param(lambda p, r: td.histograms(p, "Lq(2,16)"), "Lq", id="unknown-descriptor"),
    pytest.param(lambda p, r: td.histograms(p, partition_size=0), "partition_size", id="empty-partitions"),
    pytest.param(lambda p, r: td.histograms(p, border=-1), "border", id="negative-border"),
    pytest.param(lambda p, r: td.histograms(p + [""]), "empty", id="empty-path"),
    pytest.param(lambda p, r: td.histograms(p).to_libsvm(r, labels=[0, 1]), "2 labels", id="too-few-labels"),
    pytest.param(lambda p, r: td.histograms(p + [__file__]).to_libsvm(r, classes=r), "class subfolder",
                 id="path-outside-the-classes"),
])
def test_refused_before_any_task(paths, root, call, complaint):
    # Refused while the tasks are made, before anything is submitted or written.
    with pytest.raises(ValueError, match=complaint):
        call(paths, root)


# ---------------------------------------------------------------------------------------------------
# The command against the tool


def write_list(root, paths, name):
    """A list file in `root` naming the paths relative to it."""
    list_file = os.path.join(root, name)
    with open(list_file, "w") as file:
        file.writelines(os.path.relpath(p, root) + "\n" for p in paths)
    return list_file


@pytest.mark.parametrize("case", ["folders-text", "shuffled-list-five-terms", "classes-libsvm", "label-local-cluster",
                                  "thinned-to-nothing", "thinned-libsvm-normalised", "no-border-every-bin-dropped",
                                  "filter-zero-border"])
def test_command_writes_what_the_tool_writes(cluster, tool, root, paths, tmp_path, case):
    folders = [os.path.join(root, name) for name in CLASSES]
    shuffled = paths[:]
    random.Random(7).shuffle(shuffled)
    where = ["--scheduler", cluster.scheduler.address]
    options, ours, theirs, suffix = {
        "folders-text": ([], folders, folders, "txt"),
        "shuffled-list-five-terms": (["--spec", SPEC5, "--border", "3", "--normalize", "--filter", "0.002"],
                                     [write_list(root, shuffled, "shuffled.txt")], shuffled, "txt"),
        "classes-libsvm": (["--libsvm", "--classes", root], [], [], "svm"),
        "label-local-cluster": (["--libsvm", "--label", "3"], paths, paths, "svm"),
        # A histogram thinned to nothing is an empty line, not a refused picture.
        "thinned-to-nothing": (["--filter", "0.9"], folders, folders, "txt"),
        "thinned-libsvm-normalised": (["--libsvm", "--label", "-2", "--filter", "0.05", "--normalize"], paths, paths,
                                      "svm"),
        "no-border-every-bin-dropped": (["--spec", SPEC5, "--border", "0", "--filter", "1"], paths, paths, "txt"),
        "filter-zero-border": (["--filter", "0", "--border", "7"], folders, folders, "txt"),
    }[case]
    if case == "label-local-cluster":
        where = ["--workers", "2"]
    out = str(tmp_path / "out")
    code, stdout, stderr, _ = run_command(where + options + ["--partition-size", "30", "--output", out] + ours)
    assert (code, stdout) == (0, ""), stderr
    extra = ["--classes-file", str(tmp_path / "classes.txt")] if case == "classes-libsvm" else []
    tool_code, tool_data, tool_names, _ = run_tool(tool, options + extra + theirs, str(tmp_path))
    assert tool_code == 0
    count, data, names = read_parts(out, suffix)
    assert count == math.ceil(len(paths) / 30)
    assert data == tool_data
    assert names == tool_names
    if case in ("thinned-to-nothing", "no-border-every-bin-dropped"):
        assert set(data.split(b"\n")) == {b""}
    manifest = check_manifest(out, suffix, ["--output", out])
    assert manifest["failed"] == [] and manifest["kind"] == ("libsvm" if suffix == "svm" else "text")
    if case == "classes-libsvm":
        assert open(os.path.join(out, "classes.txt")).read() == open(tmp_path / "classes.txt").read()


def test_a_folder_without_pictures_is_named_as_the_tool_names_it(tool, tmp_path):
    # Refused before any cluster is started, with the tool's own line.
    empty = tmp_path / "empty"
    empty.mkdir()
    code, _, stderr, _ = run_command(["--output", str(tmp_path / "out"), str(empty)])
    tool_run = subprocess.run([tool, "histogram", str(empty)], capture_output=True, stdin=subprocess.DEVNULL)
    assert code == tool_run.returncode == 1
    assert tool_run.stderr.decode() in stderr


def test_unreadable_pictures_are_named_and_the_others_written(cluster, tool, root, paths, tmp_path):
    broken = tmp_path / "broken"
    broken.mkdir()
    truncated = str(broken / "truncated.ppm")
    colour = next(p for p in paths if p.endswith(".ppm"))
    with open(colour, "rb") as source, open(truncated, "wb") as file:
        file.write(source.read()[:-40])
    not_a_picture = str(broken / "words.pgm")
    with open(not_a_picture, "w") as file:
        file.write("no picture here\n")
    missing = str(broken / "missing.png")
    # A JPEG cut short decodes to grey rows with only a warning of the decoder's: it fails all the same.
    cut_jpeg = str(broken / "cut.jpg")
    save(np.random.default_rng(2).integers(0, 256, (60, 80, 3), dtype=np.uint8), cut_jpeg)
    with open(cut_jpeg, "rb") as file:
        whole = file.read()
    with open(cut_jpeg, "wb") as file:
        file.write(whole[:len(whole) // 2])
    arguments = paths[:40] + [truncated] + paths[40:90] + [missing, cut_jpeg, not_a_picture] + paths[90:100]
    out = str(tmp_path / "out")
    code, _, stderr, _ = run_command(["--scheduler", cluster.scheduler.address, "--partition-size", "16",
                                      "--output", out] + arguments)
    assert code == 1
    for path, reason in [(truncated, "truncated"), (missing, "no such file"), (not_a_picture, "unknown format"),
                         (cut_jpeg, "cannot be decoded as JPEG: truncated")]:
        assert any(line.startswith(f"tesk: {path}: ") and reason in line for line in stderr.splitlines()), stderr
    tool_code, tool_data, tool_names, _ = run_tool(tool, arguments, str(tmp_path))
    assert tool_code == 1
    _, data, names = read_parts(out, "txt")
    assert data == tool_data and names == tool_names
    assert names.count(b"\n") == 100


def test_names_that_are_not_utf8_are_written_and_read_back_as_the_tool_does(cluster, tool, tmp_path):
    # A name is bytes: one that is not UTF-8, a tab, a line feed, control bytes and a backslash each
    # take an escape in a names file, and a list file the tool wrote must name the same pictures.
    folder = tmp_path / "odd"
    folder.mkdir()
    for i, name in enumerate([b"caf\xe9.pgm", b"t\tab.pgm", b"a\nb.pgm", b"\x01\x7f\xff\xfe.pgm", b"back\\slash.pgm",
                              b"ok.pgm"]):
        save(random_picture(24, 30, seed=i), os.fsdecode(os.fsencode(str(folder)) + b"/" + name))
    where = ["--scheduler", cluster.scheduler.address, "--partition-size", "2"]
    code, _, stderr, _ = run_command(where + ["--output", str(tmp_path / "out"), str(folder)])
    assert code == 0, stderr
    tool_code, tool_data, tool_names, _ = run_tool(tool, [str(folder)], str(tmp_path))
    assert tool_code == 0 and tool_names.count(b"\n") == 6 and b"caf\\xE9.pgm\n" in tool_names
    _, data, names = read_parts(str(tmp_path / "out"), "txt")
    assert (data, names) == (tool_data, tool_names)
    listed = tmp_path / "tool.list"
    listed.write_bytes(tool_names)
    code, _, stderr, _ = run_command(where + ["--output", str(tmp_path / "listed"), str(listed)])
    assert code == 0, stderr
    assert read_parts(str(tmp_path / "listed"), "txt")[1:] == (tool_data, tool_names)
    # A line with a backslash the tool does not write is a path typed by hand, taken as it is.
    typed = tmp_path / "typed.list"
    typed.write_bytes(b"odd/back\\slash.pgm\n")
    code, _, stderr, _ = run_command(where + ["--output", str(tmp_path / "typed"), str(typed)])
    assert code == 0, stderr
    assert read_parts(str(tmp_path / "typed"), "txt")[2] == os.fsencode(f"{tmp_path}/odd/back\\\\slash.pgm\n")
    # A picture that fails is named as the tool names it: its bytes and control characters as \xHH.
    missing = os.fsdecode(os.fsencode(str(folder)) + b"/gone\x01\xff.pgm")
    code, _, stderr, _ = run_command(where + ["--output", str(tmp_path / "failed"), missing])
    tool_run = subprocess.run([tool, "histogram", missing], capture_output=True, stdin=subprocess.DEVNULL)
    assert code == tool_run.returncode == 1
    assert tool_run.stderr.decode() == f"tesk: {folder}/gone\\x01\\xFF.pgm: no such file\n"
    assert tool_run.stderr.decode() in stderr


def test_a_part_the_stopped_run_did_not_hear_of_is_not_said_unwritten(tmp_path):
    # Its task may have written it after the stop: only the manifest tells a whole run.
    files = (str(tmp_path / "part-00001.txt"), str(tmp_path / "part-00001.names"))
    missing = [td.MissingPart(0, files, [0], ["a.pgm"], "it failed"), td.MissingPart(1, files, [1], ["b.pgm"], None)]
    lines = td.PartsMissing(str(tmp_path), 2, missing).lines()
    assert lines[1] == (f"{tmp_path}/part-00001.txt: not written as far as this run knows, it having stopped "
                        "before the result came (its picture b.pgm)")


@contextlib.contextmanager
def silent_listener():
    """A loopback port that accepts connections and never says a word."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        s.listen(16)
        yield s.getsockname()[1]


@pytest.mark.parametrize("listener", ["nothing-listens", "listens-in-silence"])
def test_a_scheduler_that_does_not_answer_is_an_error_within_the_bound(paths, tmp_path, listener):
    with (silent_listener() if listener == "listens-in-silence" else contextlib.nullcontext(unused_port())) as port:
        address = f"tcp://127.0.0.1:{port}"
        out = str(tmp_path / "out")
        code, _, stderr, _ = run_command(["--scheduler", address, "--timeout", "3", "--output", out]
                                               + paths[:5], timeout=60)
    assert code == 1
    assert f"the scheduler at {address} did not answer within 3 s" in stderr
    # The command gave up by its own bound (the line says so) and ended before run_command's own
    # limit; how long that took on a busy machine is not asserted: a clock would make it race.
    assert not os.path.exists(out)


def test_a_bad_specification_is_refused_before_any_scheduler_is_reached(paths, tmp_path):
    out = str(tmp_path / "out")
    # The scheduler would take the whole timeout to refuse; the specification is refused first.
    code, _, stderr, seconds = run_command(["--scheduler", f"tcp://127.0.0.1:{unused_port()}", "--timeout", "60",
                                            "--spec", "Lx(2,16)+Lq(2,16)", "--output", out] + paths[:5],
                                           timeout=50)
    assert code == 2
    assert "Lq" in stderr and "did not answer" not in stderr
    assert not os.path.exists(out)


# ---------------------------------------------------------------------------------------------------
# A worker killed in the middle of a run


def stop(process):
    if process.poll() is None:
        process.send_signal(signal.SIGINT)
        try:
            process.wait(15)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(15)


def wait_for(condition, seconds, what):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = condition()
        if value is not None and value is not False:
            return value
        time.sleep(0.02)
    raise AssertionError(f"timed out waiting for {what}")


def open_writer(fifo):
    """The FIFO's write end once a reader has opened it, else None."""
    try:
        return os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
    except OSError:
        return None


def reaped(pid):
    """Whether the process is gone and reaped: only then have all its threads closed its files (a
    leader that shows as a zombie can have threads still running)."""
    return not os.path.exists(f"/proc/{pid}")


def holder(pids, fifo):
    """The process among `pids` that has the FIFO open."""
    for pid in pids:
        with contextlib.suppress(OSError):
            for fd in os.listdir(f"/proc/{pid}/fd"):
                with contextlib.suppress(OSError):
                    if os.readlink(f"/proc/{pid}/fd/{fd}") == fifo:
                        return pid
    return None


def test_a_worker_killed_mid_run_leaves_every_picture_once_in_whole_files(tool, paths, tmp_path):
    # One picture is a FIFO: the worker that reads it waits inside its partition until this test
    # writes the picture, which is when it is killed; its partition's next attempt gets the bytes.
    source = paths[130]
    fifo = str(tmp_path / ("fifo" + os.path.splitext(source)[1]))
    if source.endswith(".png"):
        pytest.skip("the FIFO stands for a PNM picture")
    os.mkfifo(fifo)
    arguments = paths[:130] + [fifo] + paths[131:]
    scheduler_file = str(tmp_path / "scheduler.json")
    environment = dict(os.environ)
    launched = []
    try:
        launched.append(subprocess.Popen(["dask", "scheduler", "--host", "127.0.0.1", "--port", "0", "--no-dashboard",
                                          "--dashboard-address", "127.0.0.1:0",
                                          "--scheduler-file", scheduler_file], env=environment,
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        wait_for(lambda: os.path.exists(scheduler_file) and os.path.getsize(scheduler_file) > 0, 60, "the scheduler")
        for _ in range(2):
            launched.append(subprocess.Popen(["dask", "worker", "--nthreads", "1", "--host", "127.0.0.1",
                                              "--no-dashboard", "--dashboard-address", "127.0.0.1:0",
                                              "--scheduler-file", scheduler_file],
                                             env=environment, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        with open(scheduler_file) as file:
            address = json.load(file)["address"]
        with distributed.Client(address, timeout=60) as client:
            client.wait_for_workers(2, timeout=60)
            out = str(tmp_path / "out")
            run = subprocess.Popen([sys.executable, "-m", "tesk.dask", "histogram", "--scheduler", address,
                                    "--partition-size", "16", "--output", out] + arguments,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
            launched.append(run)
            writer = wait_for(lambda: open_writer(fifo), RUN_SECONDS, "a worker to open the FIFO")
            pids = list(client.run(os.getpid).values())
            victim = wait_for(lambda: holder(pids, fifo), 30, "the reader of the FIFO")
            os.kill(victim, signal.SIGKILL)
            # The write end stays open: the partition's next attempt, in a restarted or the other
            # worker, may open the FIFO at any moment after the kill, and must then wait for the
            # bytes rather than see an end of file. They are written only once the killed reader is
            # reaped (a dying reader would take a picture cut short) and the new one holds the FIFO.
            wait_for(lambda: reaped(victim) or None, 30, "the killed reader to go")
            assert run.poll() is None, "the run ended before the kill"

            def second_reader():
                with contextlib.suppress(Exception):   # a worker may come or go during the call
                    return holder(list(client.run(os.getpid).values()), fifo)
                return None

            assert wait_for(second_reader, RUN_SECONDS, "the FIFO's second reader") != victim
            os.set_blocking(writer, True)
            with open(source, "rb") as file:
                os.write(writer, file.read())
            os.close(writer)
            stdout, stderr = run.communicate(timeout=RUN_SECONDS)
            assert victim not in client.run(os.getpid).values()
        assert run.returncode == 0, stderr.decode()
    finally:
        for process in reversed(launched):
            stop(process)
    count, data, names = read_parts(out, "txt")
    assert count == math.ceil(len(arguments) / 16)
    _, tool_data, _, _ = run_tool(tool, paths, str(tmp_path))
    assert data == tool_data
    assert names.decode().splitlines() == arguments


# ---------------------------------------------------------------------------------------------------
# One run per folder, and a folder that says whether it is whole


def gated(paths, tmp_path, position):
    """The arguments with a FIFO standing for a PNM picture at `position`, the FIFO and the picture
    it stands for: a worker that reads the FIFO waits inside its partition until the test writes."""
    source = next(p for p in paths if p.endswith(".pgm"))
    fifo = str(tmp_path / "fifo.pgm")
    os.mkfifo(fifo)
    return paths[:position] + [fifo] + paths[position:], fifo, source


def test_a_second_run_into_a_folder_in_use_is_refused(cluster, tool, paths, tmp_path):
    arguments, fifo, source = gated(paths[:100], tmp_path, 50)
    out = str(tmp_path / "out")
    first = subprocess.Popen([sys.executable, "-m", "tesk.dask", "histogram", "--scheduler", cluster.scheduler.address,
                              "--partition-size", "16", "--output", out] + arguments,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
    writer = None
    try:
        # Once a worker reads the FIFO, the first run holds the folder until the picture is written.
        writer = wait_for(lambda: open_writer(fifo), RUN_SECONDS, "a worker to open the FIFO")
        code, _, stderr, _ = run_command(["--scheduler", cluster.scheduler.address, "--partition-size", "7",
                                          "--output", out] + paths[100:130])
        assert code == 1
        assert f"tesk: {out}: in use by another run (pid {first.pid} on {socket.gethostname()} since " in stderr
        assert "--partition-size 16" in stderr, "the holder's command is named"
        assert first.poll() is None
        os.set_blocking(writer, True)
        with open(source, "rb") as file:
            os.write(writer, file.read())
        os.close(writer)
        writer = None
        _, first_stderr = first.communicate(timeout=RUN_SECONDS)
    finally:
        if writer is not None:
            os.close(writer)
        stop(first)
    assert first.returncode == 0, first_stderr.decode()
    count, data, names = read_parts(out, "txt")
    assert count == math.ceil(len(arguments) / 16)
    _, tool_data, _, _ = run_tool(tool, paths[:50] + [source] + paths[50:100], str(tmp_path))
    assert data == tool_data
    assert names.decode().splitlines() == arguments
    check_manifest(out, "txt", ["--partition-size 16"])


def test_a_run_that_fails_keeps_the_earlier_parts_and_leaves_no_manifest(cluster, tool, paths, tmp_path):
    out = str(tmp_path / "out")
    first = td.histograms(paths[:120], partition_size=5, client=cluster).to_text(out)
    assert len(first.files) == 24 and os.path.isfile(first.manifest)
    # The second run cannot put partition 5 in place.
    os.unlink(os.path.join(out, "part-00005.txt"))
    os.mkdir(os.path.join(out, "part-00005.txt"))
    with pytest.raises(td.PartsMissing) as caught:
        td.histograms(paths[:120], partition_size=10, client=cluster).to_text(out)
    (missing,) = caught.value.missing
    assert (missing.number, missing.paths, missing.indices) == (5, paths[50:60], list(range(50, 60)))
    assert "Is a directory" in missing.reason
    lines = caught.value.lines()
    assert lines[0].startswith(f"{out}/part-00005.txt: not written: ")
    assert lines[0].endswith(f"(10 pictures, {paths[50]} to {paths[59]})")
    assert lines[-1].startswith(f"{out}: 1 of 12 partitions missing, so no manifest was written")
    # Nothing of the earlier run was removed, and its manifest no longer stands for the folder.
    for n in range(12, 24):
        for suffix in ("txt", "names"):
            assert os.path.isfile(os.path.join(out, f"part-{n:05d}.{suffix}"))
    assert td.read_manifest(out) is None
    assert not os.path.exists(os.path.join(out, td.LOCK_NAME))
    # A run that succeeds removes what it did not write, each part named, once all of its own are in place.
    os.rmdir(os.path.join(out, "part-00005.txt"))
    code, _, stderr, _ = run_command(["--scheduler", cluster.scheduler.address, "--partition-size", "30",
                                      "--output", out] + paths[:120])
    assert code == 0, stderr
    removed = {f"tesk: {out}/part-{n:05d}.{suffix}: removed, a part of an earlier run"
               for n in range(4, 24) for suffix in ("txt", "names") if (n, suffix) != (5, "txt")}
    assert set(stderr.splitlines()) == removed
    count, data, names = read_parts(out, "txt")
    _, tool_data, tool_names, _ = run_tool(tool, paths[:120], str(tmp_path))
    assert (count, data, names) == (4, tool_data, tool_names)
    check_manifest(out, "txt")


@pytest.mark.parametrize("case", ["gone-here", "pid-used-again", "running-here", "other-machine", "unreadable"])
def test_a_lock_of_a_gone_process_is_taken_over_and_others_refused(cluster, paths, tmp_path, case):
    out = tmp_path / "out"
    out.mkdir()
    gone = subprocess.Popen([sys.executable, "-c", "pass"])
    gone.wait()
    host = socket.gethostname()
    holder = {
        "gone-here": {"host": host, "pid": gone.pid},
        # Its pid is running, but a process started later holds it.
        "pid-used-again": {"host": host, "pid": os.getpid(), "started": "1"},
        "running-here": {"host": host, "pid": os.getpid()},
        "other-machine": {"host": "elsewhere.invalid", "pid": 1},
        "unreadable": None,
    }[case]
    lock = out / td.LOCK_NAME
    lock.write_text("" if holder is None else json.dumps({**holder, "command": "an earlier run", "token": "t"}))
    before = lock.read_bytes()
    code, _, stderr, _ = run_command(["--scheduler", cluster.scheduler.address, "--output", str(out)] + paths[:5])
    if case in ("gone-here", "pid-used-again"):
        assert code == 0, stderr
        assert f"tesk: {out}: took over the lock of a run that ended without giving it up (pid {holder['pid']} " \
               f"on {host}: an earlier run)" in stderr
        check_manifest(str(out), "txt")
    else:
        assert code == 1
        assert f"tesk: {out}: in use by another run (" in stderr and f"remove {lock}" in stderr
        if holder is not None:
            assert f"pid {holder['pid']} on {holder['host']}: an earlier run" in stderr
        assert lock.read_bytes() == before
        assert sorted(os.listdir(out)) == [td.LOCK_NAME]


def test_a_partition_that_kills_its_workers_is_named_with_its_pictures(paths, tmp_path):
    import dask

    arguments, fifo, _ = gated(paths[:60], tmp_path, 40)
    out = str(tmp_path / "out")
    writer = None
    # The first death of a task's worker fails the task, so that one kill ends the run; and a worker
    # holds one task at a time, so that the kill fails only the FIFO's partition.
    with dask.config.set({"distributed.scheduler.allowed-failures": 0, "distributed.scheduler.worker-saturation": 1.0}):
        local = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                         dashboard_address=None)
    try:
        with distributed.Client(local, timeout=RUN_SECONDS) as client:
            run = subprocess.Popen([sys.executable, "-m", "tesk.dask", "histogram", "--scheduler",
                                    local.scheduler_address, "--partition-size", "16", "--output", out] + arguments,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
            try:
                writer = wait_for(lambda: open_writer(fifo), RUN_SECONDS, "a worker to open the FIFO")
                victim = wait_for(lambda: holder(list(client.run(os.getpid).values()), fifo), 30,
                                  "the reader of the FIFO")
                os.kill(victim, signal.SIGKILL)
                _, stderr = run.communicate(timeout=RUN_SECONDS)
            finally:
                stop(run)
    finally:
        if writer is not None:
            os.close(writer)
        local.close()
    lines = stderr.decode().splitlines()
    assert run.returncode == 1
    assert not any("Attempted to run task" in line for line in lines)
    # The FIFO's partition (pictures 32 to 47) is named; so may be one that waited on the same worker,
    # since Dask counts every task the dead worker held.
    killed = [line for line in lines if "not written: every worker that computed it died (tried 1 time): "
              "a picture in it may take a worker down" in line]
    assert killed, lines
    for line in killed:
        n = int(line[line.index("/part-") + 6:][:5])
        assert line.startswith(f"tesk: {out}/part-{n:05d}.txt: ")
        assert line.endswith(f"(16 pictures, {arguments[16 * n]} to {arguments[16 * n + 15]})")
    named = set()
    for line in lines:
        found = re.match(rf"tesk: {re.escape(out)}/part-(\d+)\.txt(?: to part-(\d+)\.txt)?: not written", line)
        if found:
            named.update(range(int(found[1]), int(found[2] or found[1]) + 1))
    assert 2 in named, lines
    assert lines[-1].startswith(f"tesk: {out}: ") and "partitions missing, so no manifest was written" in lines[-1]
    assert td.read_manifest(out) is None and not os.path.exists(os.path.join(out, td.LOCK_NAME))


# ---------------------------------------------------------------------------------------------------
# What a user passes and types


# Each case: the arguments, and the first line expected (None: the tool's own for the same arguments).
REFUSED_COMMANDS = {
    "filter-as-written": (["--filter", "3"], None),
    "border-beyond-an-int": (["--border", "2147483648"], None),
    "label-beyond-an-int": (["--libsvm", "--label", "2147483648"], None),
    "timeout-infinite": (["--timeout", "inf"], "tesk: --timeout needs a number of seconds above 0, not 'inf'\n"),
    "output-is-a-file": ([], "tesk: {a_file}: not a folder\n"),
    "output-inside-a-file": ([], "tesk: {a_file}: not a folder\n"),
    "workers-negative": (["--workers", "-1"], "tesk: --workers needs a number from 0 to 1024, not '-1'\n"),
}


@pytest.mark.parametrize("case", sorted(REFUSED_COMMANDS))
def test_the_command_line_is_refused_as_the_tool_refuses_it(tool, paths, tmp_path, case):
    a_file = tmp_path / "a-file"
    a_file.write_bytes(b"kept")
    arguments, expected = REFUSED_COMMANDS[case]
    output = {"output-is-a-file": a_file, "output-inside-a-file": a_file / "out"}.get(case, tmp_path / "out")
    arguments = arguments + ["--output", str(output)]
    if expected is None:
        tool_run = subprocess.run([tool, "histogram"] + REFUSED_COMMANDS[case][0] + [paths[0]], capture_output=True,
                                  text=True)
        assert tool_run.returncode == 2
        expected = tool_run.stderr.splitlines()[0]
    expected = expected.format(a_file=a_file)
    # Refused before the scheduler, which would take the whole timeout to refuse.
    code, _, stderr, _ = run_command(["--scheduler", f"tcp://127.0.0.1:{unused_port()}", "--timeout", "60"]
                                     + arguments + paths[:3], timeout=50)
    assert code == 2
    assert stderr.startswith(expected) and "did not answer" not in stderr and "Error" not in stderr
    assert a_file.read_bytes() == b"kept" and not os.path.exists(tmp_path / "out")


class ClusterStarted(Exception):
    pass


@pytest.mark.parametrize("given, expected", [(None, 3), ("0", 3), ("2", 2)], ids=["not-given", "zero", "two"])
def test_the_local_cluster_has_one_worker_per_processor_unless_told(monkeypatch, paths, tmp_path, given, expected):
    from tesk.dask import __main__ as command

    # The processors this process may run on, not all the machine has.
    monkeypatch.setattr(os, "sched_getaffinity", lambda pid: {1, 4, 6})
    monkeypatch.setattr(os, "cpu_count", lambda: 16)
    started = []

    def local_cluster(**options):
        started.append(options["n_workers"])
        raise ClusterStarted

    monkeypatch.setattr(distributed, "LocalCluster", local_cluster)
    workers = [] if given is None else ["--workers", given]
    with pytest.raises(ClusterStarted):
        command.main(["histogram", "--output", str(tmp_path / "out")] + workers + paths[:2])
    assert started == [expected]


def test_one_path_alone_is_one_picture(cluster, paths):
    import pathlib

    for given in (paths[0], pathlib.Path(paths[0]), os.fsencode(paths[0])):
        assert td.histograms(given, client=cluster).paths == [paths[0]]
    rows = td.histograms(paths[0], client=cluster).to_sparse()
    expected = tesk.System().histogram(paths[0])
    assert rows.shape[0] == 1 and np.array_equal(rows.indices, expected.keys)


def test_a_script_on_standard_input_computes_without_a_client(paths):
    script = (f"import tesk.dask\nrows = tesk.dask.histograms({paths[:3]!r}).to_sparse()\n"
              "print(rows.shape[0], rows.nnz)\n")
    done = subprocess.run([sys.executable, "-"], input=script, capture_output=True, text=True, timeout=RUN_SECONDS)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["3", str(tesk.histograms(paths[:3]).nnz)]
    assert done.stderr.count("RuntimeWarning") == 1 and "'<stdin>' is not a file" in done.stderr
    assert "Traceback" not in done.stderr


def test_a_script_without_the_main_guard_ends_in_one_error_naming_the_guard(paths, tmp_path):
    # Each worker process imports the script again and runs its work, which starts processes there.
    script = tmp_path / "unguarded.py"
    script.write_text(f"import tesk.dask\nrows = tesk.dask.histograms({paths[:3]!r}).to_sparse()\n")
    done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=RUN_SECONDS,
                          stdin=subprocess.DEVNULL)
    assert done.returncode == 1
    last = done.stderr.strip().splitlines()[-1]
    assert last.startswith("RuntimeError: ") and 'under `if __name__ == "__main__":`' in last, done.stderr
    assert "BrokenProcessPool" not in last


# ---------------------------------------------------------------------------------------------------
# Folders as the tool lists them


@pytest.fixture
def mixed_folder(tmp_path, paths):
    """tmp_path/pics: pictures of every ending the tool takes, in mixed case, among entries it skips."""
    pics = tmp_path / "pics"
    pics.mkdir()
    grey = random_picture(21, 26, seed=5)
    (pics / "a.pbm").write_bytes(b"P4\n24 20\n" + bytes(range(0, 240, 4)))
    (pics / "b.PAM").write_bytes(b"P7\nWIDTH 26\nHEIGHT 21\nDEPTH 1\nMAXVAL 255\nTUPLTYPE GRAYSCALE\nENDHDR\n"
                                 + grey.tobytes())
    (pics / "c.pgm").write_bytes(b"P5\n26 21\n255\n" + grey.tobytes())
    with open(paths[0], "rb") as source:
        (pics / "d.ppm").write_bytes(source.read())
    for name in ["scan.tif", "other.tiff", "notes.txt", ".hidden.pgm"]:
        (pics / name).write_bytes(b"\0")
    (pics / "inner").mkdir()
    os.symlink("nowhere.png", pics / "gone.png")
    return tmp_path


@pytest.mark.parametrize("verbose", [[], ["--verbose"]], ids=["counted", "verbose"])
def test_a_folder_is_listed_and_its_skips_reported_as_the_tool_does(cluster, tool, mixed_folder, verbose):
    where = ["--scheduler", cluster.scheduler.address]
    # Relative arguments: the names files must hold them as given.
    code, stdout, stderr, _ = run_command(where + verbose + ["--output", "out", "pics"], cwd=mixed_folder)
    assert (code, stdout) == (0, ""), stderr
    tool_code, tool_data, tool_names, tool_stderr = run_tool(tool, verbose + ["pics"], str(mixed_folder),
                                                             cwd=mixed_folder)
    assert tool_code == 0, tool_stderr
    _, data, names = read_parts(str(mixed_folder / "out"), "txt")
    assert names == tool_names == b"pics/a.pbm\npics/b.PAM\npics/c.pgm\npics/d.ppm\n"
    assert data == tool_data
    skipped = [line for line in stderr.splitlines() if "skipped" in line]
    assert skipped == [line for line in tool_stderr.splitlines() if "skipped" in line]
    assert len(skipped) == (5 if verbose else 1)


def test_the_listing_functions_give_what_they_skip(mixed_folder):
    listing = td.list_folder(str(mixed_folder / "pics"))
    assert [os.path.basename(p) for p in listing.pictures] == ["a.pbm", "b.PAM", "c.pgm", "d.ppm"]
    assert sorted((os.path.basename(s.path), s.kind, s.format) for s in listing.skipped) == [
        ("gone.png", "dangling-link", ""), ("inner", "folder", ""), ("notes.txt", "not-picture", ""),
        ("other.tiff", "unread-format", "TIFF"), ("scan.tif", "unread-format", "TIFF")]
    (line,) = td.skipped_lines(listing.skipped)
    assert line.startswith(f"{mixed_folder / 'pics'}: 5 entries skipped (") and "2 TIFF pictures" in line
    # The folder as one class beside a stray file: the class subfolder's skips and the stray one.
    (mixed_folder / "stray.pgm").write_bytes(b"\0")
    classes = td.class_pictures(str(mixed_folder))
    assert classes.classes == ["pics"] and classes.labels == [0] * 4 and classes.paths == listing.pictures
    assert len(classes.skipped) == 6 and classes.skipped[-1].kind == "outside-classes"


# ---------------------------------------------------------------------------------------------------
# Workers that cannot compute


@pytest.fixture
def workers_without_the_package(tmp_path):
    """A scheduler and a worker started as Debian's `dask` starts them, in an environment where this
    package cannot be imported."""
    scheduler_file = str(tmp_path / "scheduler.json")
    environment = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    common = ["--host", "127.0.0.1", "--no-dashboard", "--dashboard-address", "127.0.0.1:0"]
    launched = []
    try:
        launched.append(subprocess.Popen(["dask", "scheduler", "--port", "0", "--scheduler-file", scheduler_file]
                                         + common, env=environment, cwd=tmp_path,
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        wait_for(lambda: os.path.exists(scheduler_file) and os.path.getsize(scheduler_file) > 0, 60, "the scheduler")
        launched.append(subprocess.Popen(["dask", "worker", "--nthreads", "1", "--scheduler-file", scheduler_file]
                                         + common, env=environment, cwd=tmp_path,
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        with open(scheduler_file) as file:
            address = json.load(file)["address"]
        with distributed.Client(address, timeout=60) as client:
            client.wait_for_workers(1, timeout=60)
            yield client
    finally:
        for process in reversed(launched):
            stop(process)


def test_workers_that_cannot_import_the_package_are_named_at_once(workers_without_the_package, paths, tmp_path):
    client = workers_without_the_package
    (worker,) = client.nthreads()
    out = str(tmp_path / "out")
    code, _, stderr, _ = run_command(["--scheduler", client.scheduler.address, "--timeout", "10",
                                            "--output", out] + paths[:5], timeout=90)
    assert code == 1
    assert f"1 of 1 workers cannot import the tesk package: {worker} (" in stderr, stderr
    assert "No module named 'tesk'" in stderr and "-m distributed.cli.dask_worker --nthreads 1" in stderr
    assert not os.path.exists(out)
    # The worker is still there to be told: the check sent nothing it could not read.
    assert list(client.nthreads()) == [worker]
    with pytest.raises(td.ClusterError, match="cannot import the tesk package"):
        td.histograms(paths[:5], client=client, timeout=10).to_sparse()


def test_the_wait_ends_on_a_task_error_and_on_a_cluster_without_workers(cluster):
    import operator

    import dask

    with pytest.raises(ZeroDivisionError):
        td.gather(cluster, [dask.delayed(operator.truediv)(1, 0)], timeout=RUN_SECONDS)
    with distributed.LocalCluster(n_workers=0, processes=True, host="127.0.0.1", dashboard_address=None) as empty:
        with distributed.Client(empty, timeout=RUN_SECONDS) as client:
            # The error names the bound it gave up by; the time it took is not asserted (a busy
            # machine would make a clock race it).
            with pytest.raises(td.ClusterError, match="no workers for 2 s"):
                td.gather(client, [dask.delayed(operator.add)(1, 2)], timeout=2)
            with pytest.raises(td.ClusterError, match="no worker joined"):
                td.check_workers(client, timeout=2)
