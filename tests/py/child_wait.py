"""Waits for a forked child within a bound, for the cases and for the
scripts they run (whose PYTHONPATH holds this folder). A child that hangs (a
fork handler, or its own code, waiting on a lock a thread of the parent held
at the fork) is killed at the bound and reported, never waited for for
good."""
import os
import signal
import sys
import time

KILLED = 99  # the status of a child killed at its bound


def wait_child(pid, limit=30):
    """The exit status of child `pid` (os.waitstatus_to_exitcode), or KILLED
    when it has not ended `limit` seconds from now. ChildProcessError when
    it cannot be waited for."""
    end = time.monotonic() + limit
    pause = 0.001
    while True:
        try:
            done, status = os.waitpid(pid, os.WNOHANG)
        except ChildProcessError:
            if signal.getsignal(signal.SIGCHLD) == signal.SIG_IGN:
                raise ChildProcessError("child %d could not be waited for: SIGCHLD is ignored, so the system "
                                        "reaped it as it ended" % pid) from None
            raise
        if done:
            return os.waitstatus_to_exitcode(status)
        if time.monotonic() >= end:
            break
        time.sleep(pause)
        pause = min(pause * 2, 0.02)
    sys.stderr.write("child %d had not ended after %.0f s: killed\n" % (pid, limit))
    sys.stderr.flush()
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    return KILLED
