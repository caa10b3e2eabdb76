"""The `tesk` command of a pip-installed package: the tool built with the package, run in place of
this process, so its arguments, standard streams, exit status and signals are the tool's own."""
import os
import signal
import sys


def tool_path():
    """The tool's binary in the package, where setup.py puts it: _prefix/bin/tesk."""
    return os.path.join(os.path.dirname(os.path.abspath(__file__)), "_prefix", "bin", "tesk")


def main():
    binary = tool_path()
    if not os.access(binary, os.X_OK):
        sys.stderr.write(f"tesk: the command-line tool is not part of this installation ({binary} is missing)\n")
        return 127
    # Python ignores these two at start-up, and an ignored signal stays ignored across exec: the
    # tool must end on a closed pipe as it does when started from a shell.
    for name in ("SIGPIPE", "SIGXFSZ"):
        if hasattr(signal, name):
            signal.signal(getattr(signal, name), signal.SIG_DFL)
    os.execv(binary, [sys.argv[0]] + sys.argv[1:])
