"""Records per second of ZELKLogger.info from Python against the standard
logging module (FileHandler, and QueueHandler with a QueueListener), writing
the same number of lines into a file, in one process.

Run: PYTHONPATH=build/python /usr/bin/python3 bench/log_bench.py
"caller" is the time spent in the logging calls; "end-to-end" runs until
every line is on disk (zelk: the last handle released, which waits for the
writer's final flush; QueueListener: stopped, which drains its queue). Each
ratio is the stdlib time over the zelk time (higher is better for zelk).
"""
import logging
import logging.handlers
import os
import queue
import sys
import tempfile
import time

import ratios
import zelk

N = 200_000
REPEAT = 3
FORMAT = "%(created).3f | %(levelname)-5s | %(name)s | %(message)s"


def count_lines(path):
    with open(path, "rb") as f:
        return sum(1 for _ in f)


def drive(call, *args):
    """Makes the N calls; returns their start and end times."""
    t0 = time.perf_counter()
    for _ in range(N):
        call(*args)
    return t0, time.perf_counter()


def run_zelk(tmp):
    config = zelk.ZELKLogConfig.create(level="info", console_enabled=False, file_enabled=True, file_name="bench.log",
                                       max_bytes=1 << 40)  # no rotation, like the stdlib cases
    logger = zelk.ZELKLogger(config, zelk.ZELKFileSystem(tmp))
    t0, t1 = drive(logger.info, "bench", "request handled")
    del logger
    t2 = time.perf_counter()
    path = os.path.join(tmp, ".zel", "logs", "bench.log")
    return t1 - t0, t2 - t0, count_lines(path)


def stdlib_logger(name, handler):
    logger = logging.getLogger(name)
    logger.handlers[:] = [handler]
    logger.setLevel(logging.INFO)
    logger.propagate = False
    return logger


def run_file_handler(tmp):
    path = os.path.join(tmp, "bench.log")
    handler = logging.FileHandler(path)
    handler.setFormatter(logging.Formatter(FORMAT))
    logger = stdlib_logger(f"bench.file.{tmp}", handler)
    t0, t1 = drive(logger.info, "request handled")
    handler.close()
    t2 = time.perf_counter()
    return t1 - t0, t2 - t0, count_lines(path)


def run_queue_listener(tmp):
    path = os.path.join(tmp, "bench.log")
    file_handler = logging.FileHandler(path)
    file_handler.setFormatter(logging.Formatter(FORMAT))
    q = queue.SimpleQueue()
    listener = logging.handlers.QueueListener(q, file_handler)
    logger = stdlib_logger(f"bench.queue.{tmp}", logging.handlers.QueueHandler(q))
    listener.start()
    t0, t1 = drive(logger.info, "request handled")
    listener.stop()
    file_handler.close()
    t2 = time.perf_counter()
    return t1 - t0, t2 - t0, count_lines(path)


def best_of(fn):
    caller = end = float("inf")
    for _ in range(REPEAT):
        with tempfile.TemporaryDirectory() as tmp:
            c, e, lines = fn(tmp)
        if lines != N:
            sys.exit(f"{fn.__name__}: {lines} lines written, expected {N}")
        caller, end = min(caller, c), min(end, e)
    return caller, end


results = {name: best_of(fn) for name, fn in [
    ("zelk ZELKLogger.info", run_zelk),
    ("logging + FileHandler", run_file_handler),
    ("logging + QueueHandler/QueueListener", run_queue_listener),
]}
z_caller, z_end = results["zelk ZELKLogger.info"]
print(f"{N} lines each, best of {REPEAT}")
print(f"{'case':40} {'caller rec/s':>14} {'end-to-end rec/s':>17} {'caller x':>9} {'e2e x':>7}")
for name, (caller, end) in results.items():
    print(f"{name:40} {N / caller:14,.0f} {N / end:17,.0f} {caller / z_caller:9.1f} {end / z_end:7.1f}")
    if name != "zelk ZELKLogger.info":
        ratios.times("ZELKLogger.info, caller's time", name, z_caller, caller)
        ratios.times("ZELKLogger.info, end to end", name, z_end, end)
