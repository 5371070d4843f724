"""Observability against the libraries a user would otherwise pick, in one process.

Run: PYTHONPATH=build/python /usr/bin/python3 bench/observability_bench.py
Each line: zelk's time, the other library's time, and zelk / other (lower is better).
  - ZELKMetric.record   vs prometheus_client Histogram.observe and Summary.observe
  - the memory one metric holds after ten million records
  - export_prometheus   vs prometheus_client generate_latest, same metrics and samples
  - ZELKSystemMetricsCollector.collect vs psutil reading the same figures
"""
import sys
import timeit

import prometheus_client as prom
import psutil

import ratios
import zelk

o = zelk.observability
REPEAT = 5
METRICS = 20
SAMPLES = 500  # per metric, all in the current window


def best(stmt, env, number):
    return min(timeit.repeat(stmt, globals=env, number=number, repeat=REPEAT)) / number


def line(label, ours, theirs, unit=1e9, unit_name="ns"):
    print(f"{label:52} {ours * unit:10.1f} {theirs * unit:10.1f} {unit_name:>3} {ours / theirs:7.2f}x")
    case, peer = label.split(" vs ")
    ratios.times(case, peer, ours, theirs)


print(f"{'case':52} {'zelk':>10} {'other':>10}     {'ratio':>7}")

# Recording one value.
metric = o.ZELKMetric(o.ZELKMetricConfig("rec", o.ZELKMetricType.Histogram, "h"))
hist_reg = prom.CollectorRegistry()
hist = prom.Histogram("rec_h", "h", registry=hist_reg)
summ = prom.Summary("rec_s", "h", registry=hist_reg)
env = {"m": metric, "h": hist, "s": summ}
n = 300_000
ours = best("m.record(0.25)", env, n)
line("record vs Histogram.observe", ours, best("h.observe(0.25)", env, n))
line("record vs Summary.observe", ours, best("s.observe(0.25)", env, n))

# Memory held by one metric after ten million records (all in one bucket).
def rss_kib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4


big = o.ZELKMetric(o.ZELKMetricConfig("big", o.ZELKMetricType.Histogram, "h"))
before = rss_kib()
for i in range(10_000_000):
    big.record(i * 0.5)
print(f"{'memory after 10,000,000 records (one metric)':52} {(rss_kib() - before) / 1024:10.1f} MiB")

# Exporting a page of METRICS histograms with SAMPLES values each.
registry = o.ZELKMetricsRegistry()
preg = prom.CollectorRegistry()
for i in range(METRICS):
    m = o.ZELKMetric(o.ZELKMetricConfig(f"m{i}", o.ZELKMetricType.Histogram, "help"))
    registry.register(m)
    ph = prom.Histogram(f"m{i}", "help", registry=preg)
    for j in range(SAMPLES):
        v = (j * 7919 % 1000) / 1000.0
        m.record(v)
        ph.observe(v)
env = {"r": registry, "prom": prom, "preg": preg}
n = 300
line(f"export_prometheus vs generate_latest ({METRICS}x{SAMPLES})", best("r.export_prometheus()", env, n),
     best("prom.generate_latest(preg)", env, n), 1e6, "us")

# One host snapshot: CPU total and per core, memory and swap, first disk, network totals.
collector = o.ZELKSystemMetricsCollector()


def psutil_snapshot():
    psutil.cpu_percent(percpu=False)
    psutil.cpu_percent(percpu=True)
    psutil.virtual_memory()
    psutil.swap_memory()
    parts = psutil.disk_partitions()
    if parts:
        psutil.disk_usage(parts[0].mountpoint)
    psutil.net_io_counters()


env = {"c": collector, "p": psutil_snapshot}
n = 300
line("collect vs psutil (cpu, memory, swap, disk, network)", best("c.collect()", env, n), best("p()", env, n),
     1e6, "us")
sys.exit(0)
