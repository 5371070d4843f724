# Every case runs within a time limit: ZELK_CASE_TIME_LIMIT seconds, 300
# without it (far above what any case takes on a busy machine under the
# sanitizer; a case's own waits have their own bounds below it). One that
# passes it has every thread's stack printed, its own frame first named by
# the case, and the run ends with status 1.
#
# The watch is faulthandler's: a thread of its own that needs no interpreter
# lock, so that a case hung with the lock held (a C++ frame waiting for a
# thread that needs it) is named too, and a case hung in a C++ wait that
# never returns to Python as well. faulthandler names each frame by its
# code's name: the case's protocol runs in a frame whose name is the case.
import faulthandler
import os
import types

import pytest
from _pytest.runner import runtestprotocol

LIMIT = int(os.environ.get("ZELK_CASE_TIME_LIMIT", "0") or 0) or 300

_stderr = None


def pytest_configure(config):
    global _stderr
    # Capture is off here: this is the run's own stderr, which the cases'
    # capture leaves alone.
    _stderr = open(os.dup(2), "w")


def pytest_unconfigure(config):
    faulthandler.cancel_dump_traceback_later()


@pytest.hookimpl(tryfirst=True)
def pytest_runtest_protocol(item, nextitem):
    def run():
        item.ihook.pytest_runtest_logstart(nodeid=item.nodeid, location=item.location)
        runtestprotocol(item, nextitem=nextitem)
        item.ihook.pytest_runtest_logfinish(nodeid=item.nodeid, location=item.location)

    name = f"[ TIME LIMIT of {LIMIT} s passed ] {item.nodeid}"
    named = types.FunctionType(run.__code__.replace(co_name=name, co_qualname=name), run.__globals__, name,
                               None, run.__closure__)
    faulthandler.dump_traceback_later(LIMIT, exit=True, file=_stderr)
    try:
        named()
    finally:
        faulthandler.cancel_dump_traceback_later()
    return True
