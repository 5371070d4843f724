# Every case runs within a time limit: ZELK_CASE_TIME_LIMIT seconds (a
# whole number from 1 to 1000000; anything else is refused before any case
# runs), 300 without it (far above what any case takes on a busy machine
# under the sanitizer; a case's own waits have their own bounds below it).
# One that passes it has every thread's stack printed, its own frame first
# named by the case, then the cases that failed before it; the processes it
# started are killed and the run ends with status 1. What runs after the
# last case (the session's end, exit hooks) has the same limit.
#
# The watch is a thread of its own. A case hung with the interpreter lock
# held (a C++ frame waiting for a thread that needs it) would keep that
# thread from running: faulthandler's watch, which needs no lock, backs it
# up a minute later, naming the case only. faulthandler names each frame by
# its code's name: the case's protocol runs in a frame whose name is the case.
import faulthandler
import os
import signal
import sys
import threading
import time
import types

import pytest
from _pytest.runner import runtestprotocol

BACKSTOP = 60  # how long faulthandler's watch waits after the limit


def _limit():
    text = os.environ.get("ZELK_CASE_TIME_LIMIT", "")
    if not text:
        return 300
    if not (text.isascii() and text.isdigit() and 1 <= int(text) <= 1000000):
        raise pytest.UsageError(
            f"ZELK_CASE_TIME_LIMIT must be a whole number of seconds from 1 to 1000000, not {text!r}")
    return int(text)


def _children():
    """The processes whose parent is this one."""
    me = os.getpid()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
            # pid (comm) state ppid ...: the name may hold spaces and parentheses.
            if int(stat[stat.rindex(")") + 2:].split()[1]) == me:
                found.append(int(entry))
        except (OSError, ValueError, IndexError):
            pass
    return found


class _Watch:
    def __init__(self, limit, out):
        self.limit = limit
        self.out = out
        self.failed = []  # the nodeids of the cases failed so far
        self._cv = threading.Condition()
        self._what = None  # what runs, None between cases
        self._until = 0.0
        threading.Thread(target=self._watch, name="case time limit", daemon=True).start()

    def arm(self, what):
        with self._cv:
            self._what = what
            self._until = time.monotonic() + self.limit
            self._cv.notify()
        faulthandler.dump_traceback_later(self.limit + BACKSTOP, exit=True, file=self.out)

    def disarm(self):
        faulthandler.cancel_dump_traceback_later()
        with self._cv:
            self._what = None
            self._cv.notify()

    def _watch(self):
        with self._cv:
            while self._what is None or time.monotonic() < self._until:
                self._cv.wait(None if self._what is None else self._until - time.monotonic())
            what = self._what
        out = self.out
        out.write(f"\n[ TIME LIMIT ] {what} still running after {self.limit} s: every thread's stack follows\n")
        out.flush()
        faulthandler.dump_traceback(file=out, all_threads=True)
        if self.failed:
            out.write("cases failed before it:\n" + "".join(f"FAILED {nodeid}\n" for nodeid in self.failed))
        out.write(f"[  FAILED  ] {what}: its time limit of {self.limit} s passed\n")
        out.flush()
        children = _children()
        # The case may go on once its children are gone: from here to the
        # exit this thread keeps the interpreter lock (neither call lets go).
        sys.setswitchinterval(1e6)
        for pid in children:
            os.kill(pid, signal.SIGKILL)
        os._exit(1)


_watch = None


def pytest_configure(config):
    global _watch
    # Capture is off here: this is the run's own stderr, which the cases'
    # capture leaves alone.
    _watch = _Watch(_limit(), open(os.dup(2), "w"))


def pytest_unconfigure(config):
    if _watch:
        _watch.arm("after the last case")


def pytest_runtest_logreport(report):
    if report.failed and report.nodeid not in _watch.failed:
        _watch.failed.append(report.nodeid)


@pytest.hookimpl(tryfirst=True)
def pytest_runtest_protocol(item, nextitem):
    def run():
        item.ihook.pytest_runtest_logstart(nodeid=item.nodeid, location=item.location)
        runtestprotocol(item, nextitem=nextitem)
        item.ihook.pytest_runtest_logfinish(nodeid=item.nodeid, location=item.location)

    name = f"[ TIME LIMIT of {_watch.limit} s passed ] {item.nodeid}"
    named = types.FunctionType(run.__code__.replace(co_name=name, co_qualname=name), run.__globals__, name,
                               None, run.__closure__)
    _watch.arm(item.nodeid)
    try:
        named()
    finally:
        _watch.disarm()
    return True
