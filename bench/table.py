#!/usr/bin/env python3
"""Prints the medians of a Google Benchmark JSON file as tables: ours against the plain
OpenVDB side of each pair with their ratio and goal, cost by file size, peak memory while
hashing, and scaling with threads. Benchmark names read GROUP/SIDE/DATA."""

import json
import statistics
import sys
from collections import OrderedDict

# (group, reference side) -> the highest ratio of ours / reference time that meets the goal.
GOALS = {
    # Open + bound against io::File's open and descriptors, per file kind, for the scene and the
    # object alone.
    ("OpenBound", "plain"): 0.3,
    ("OpenBound", "plain", "fog"): 0.15,
    ("OpenBound", "plain", "large"): 0.1,
    ("OpenBound", "plain", "many"): 0.5,
    ("OpenBound", "plain", "empty"): 0.5,
    ("OpenBoundObject", "plain"): 0.3,
    ("OpenBoundObject", "plain", "fog"): 0.15,
    ("OpenBoundObject", "plain", "large"): 0.1,
    ("OpenBoundObject", "plain", "many"): 0.5,
    ("OpenBoundObject", "plain", "empty"): 0.5,
    # A whole sequence from 8 threads: at least 5 times as fast as plain OpenVDB from 8 threads.
    ("SequenceOpenBound", "plain", "8threads"): 0.2,
    ("FirstAccess", "plain"): 1.0,
    ("FirstAccess", "plain", "small"): 0.60,
    ("FirstAccess", "plain", "fog"): 0.45,
    ("FirstAccess", "plain", "many"): 0.60,
    ("FirstAccess", "plain", "large"): 0.70,
    ("FirstAccessTouched", "plain"): 1.0,
    ("GridHash", "composite"): 1.0,
    # Pipelined on 4 CPUs: the large grid's median, and no repetition above 0.85 (see the spread).
    ("GridHash", "composite", "fog"): 0.85,
    ("GridHash", "composite", "large"): 0.72,
    ("GridHash", "boost+murmur3"): 1.15,
    ("HashThroughput", "murmur3"): 1.0 / 0.95,
    # The grid hash the object runs against its sequential path: no slowdown on small and medium
    # grids, at least 1.3 times as fast on the large one.
    ("PipelinedHash", "sequential"): 1.0 / 0.97,
    ("PipelinedHash", "sequential", "large"): 1.0 / 1.3,
    ("ScannedOpenBound", "plain"): 1.10,
    ("WalkedFirstAccessTouched", "plain"): 1.10,
}
# Extra peak memory of the grid hash over its sequential path.
PIPELINE_MEMORY_LIMIT = 8 << 20
# First-call object hash: at least this fraction of the threads as speed-up.
FIRST_CALL_SCALING = 0.5
HASH_MEMORY_LIMIT = 1 << 20
# The peak memory a first access needs beyond the grid itself.
FIRST_ACCESS_MEMORY_LIMIT = 64 << 20
DATA_ORDER = ["empty", "small", "frame", "longname", "many", "fog", "large", "1MiB", "16MiB", "256MiB", "1threads", "8threads"]
GROUP_ORDER = ["OpenBound", "OpenBoundObject", "SequenceOpenBound", "FirstAccess", "FirstAccessMemory", "FirstAccessTouched", "GridHash", "HashThroughput", "HashMemory", "UnchangedHash",
               "SceneHash2", "SceneHash3", "SceneHash4", "SceneHash5", "CopyFrom", "Bound",
               "ConcurrentFindGrid", "ConcurrentBound", "ConcurrentHash", "ParallelHash", "PipelinedHash",
               "PipelinedHashMemory", "FirstCallHash", "ScannedOpenBound", "WalkedFirstAccessTouched"]
SIDE_ORDER = ["ours", "plain", "root", "child", "ostream", "boost", "murmur3", "appendRaw", "composite", "boost+murmur3",
              "memcpy", "buffered", "sequential", "pipelined", "chain", "threads2", "threads4", "threads8", "parallel"]
SKIPPED_TOKENS = ("real_time", "manual_time", "process_time")
TO_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


class Run:
    def __init__(self):
        self.times = []  # ns, one per repetition, or the median aggregate alone
        self.cv = None
        self.low = None  # ns: the fastest and the slowest repetition, where reported
        self.high = None
        self.counters = {}
        self.error = None


def parse_name(run_name):
    parts = run_name.split("/")
    threads = 1
    kept = []
    for part in parts:
        if part in SKIPPED_TOKENS or part.startswith("iterations:") or part.startswith("repeats:"):
            continue
        if part.startswith("threads:"):
            threads = int(part.split(":")[1])
            continue
        kept.append(part)
    while len(kept) < 3:
        kept.append("")
    return kept[0], kept[1], "/".join(kept[2:]), threads


def load(paths):
    runs = OrderedDict()
    medians = {}
    contexts = []
    entries = []
    for path in paths:
        with open(path) as f:
            report = json.load(f)
        contexts.append(report.get("context", {}))
        entries.extend(report.get("benchmarks", []))
    for entry in entries:
        key = parse_name(entry.get("run_name", entry["name"]))
        run = runs.setdefault(key, Run())
        if entry.get("error_occurred"):
            run.error = entry.get("error_message", "error")
            continue
        time_ns = entry["real_time"] * TO_NS[entry.get("time_unit", "ns")]
        counters = {k: v for k, v in entry.items() if isinstance(v, (int, float)) and k not in (
            "real_time", "cpu_time", "iterations", "threads", "repetitions", "repetition_index",
            "family_index", "per_family_instance_index")}
        if entry.get("run_type") == "aggregate":
            name = entry.get("aggregate_name")
            if name == "median":
                medians[key] = (time_ns, counters)
            elif name == "cv":
                run.cv = entry["real_time"]  # a fraction, whatever the unit
            elif name == "min":
                run.low = time_ns
            elif name == "max":
                run.high = time_ns
        else:
            run.times.append(time_ns)
            for k, v in counters.items():
                run.counters.setdefault(k, []).append(v)
    for key, (time_ns, counters) in medians.items():
        runs[key].times = [time_ns]
        runs[key].counters = {k: [v] for k, v in counters.items()}
    return contexts, runs


def spread(run):
    """The fastest and the slowest repetition, from the aggregates or the repetitions."""
    if run is None:
        return None, None
    if run.low is not None and run.high is not None:
        return run.low, run.high
    if len(run.times) > 1:
        return min(run.times), max(run.times)
    return None, None


def median(run):
    return statistics.median(run.times) if run and run.times else None


def counter(run, name):
    values = run.counters.get(name) if run else None
    return statistics.median(values) if values else None


def fmt_time(ns):
    if ns is None:
        return "-"
    for unit, scale in (("s", 1e9), ("ms", 1e6), ("us", 1e3)):
        if ns >= scale:
            return "%.3g %s" % (ns / scale, unit)
    return "%.3g ns" % ns


def fmt_bytes(b):
    if b is None:
        return "-"
    for unit, scale in (("GiB", 1 << 30), ("MiB", 1 << 20), ("KiB", 1 << 10)):
        if abs(b) >= scale:
            return "%.3g %s" % (b / scale, unit)
    return "%d B" % b


def fmt_rate(bytes_per_second):
    return "-" if bytes_per_second is None else "%.2f GB/s" % (bytes_per_second / 1e9)


def table(header, rows):
    widths = [max(len(str(cell)) for cell in column) for column in zip(header, *rows)]
    line = lambda cells: "| " + " | ".join(str(c).ljust(w) for c, w in zip(cells, widths)) + " |"
    print(line(header))
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for row in rows:
        print(line(row))
    print()


def order_key(order, name):
    return (order.index(name) if name in order else len(order), name)


def run_key(key):
    group, side, data, threads = key
    return (order_key(GROUP_ORDER, group), order_key(SIDE_ORDER, side), data_key(data), threads)


def data_key(label):
    return (DATA_ORDER.index(label) if label in DATA_ORDER else len(DATA_ORDER), label)


def main(paths):
    contexts, runs = load(paths)
    runs = OrderedDict(sorted(runs.items(), key=lambda item: run_key(item[0])))
    single = OrderedDict((k, v) for k, v in runs.items()
                         if not k[0].startswith("Concurrent") and k[0] not in ("ParallelHash", "FirstCallHash"))
    groups = OrderedDict()
    for (group, side, data, _), run in single.items():
        groups.setdefault(group, OrderedDict()).setdefault(side, {})[data] = run

    for path, context in zip(paths, contexts):
        print("%s: usable CPUs %s of %s, run %s" % (path, context.get("usable_cpus", "?"), context.get("hardware_threads", "?"),
                                                   context.get("date", "?")))
    print()

    failures = [(k, r.error) for k, r in runs.items() if r.error]
    for key, error in failures:
        print("ERROR %s: %s" % ("/".join(map(str, key[:3])), error))
    if failures:
        print()

    # Pairs: ours against each reference, with the goal where there is one.
    rows = []
    missed = 0
    for group, sides in groups.items():
        if "ours" not in sides or group in ("HashMemory", "PipelinedHashMemory", "FirstAccessMemory"):
            continue
        references = sorted((s for s in sides if s != "ours"), key=lambda s: order_key(SIDE_ORDER, s))
        if group == "GridHash" and "boost" in sides and "murmur3" in sides:
            references.append("boost+murmur3")
        for data in sorted(sides["ours"], key=data_key):
            ours = median(sides["ours"][data])
            for reference in references:
                if reference == "boost+murmur3":
                    parts = [median(sides[s].get(data)) for s in ("boost", "murmur3")]
                    theirs = None if None in parts else sum(parts)
                else:
                    theirs = median(sides[reference].get(data))
                ratio = ours / theirs if ours and theirs else None
                goal = GOALS.get((group, reference, data), GOALS.get((group, reference)))
                verdict = ""
                if goal is not None and ratio is not None:
                    verdict = "met" if ratio <= goal else "MISSED"
                    missed += verdict == "MISSED"
                cv = sides["ours"][data].cv
                rate = counter(sides["ours"][data], "bytes_per_second")
                low, high = spread(sides["ours"][data])
                ratios = "-" if not theirs or low is None else "%.3f-%.3f" % (low / theirs, high / theirs)
                rows.append([group, data, fmt_time(ours), reference, fmt_time(theirs),
                             "-" if ratio is None else "%.3f" % ratio, ratios,
                             "-" if goal is None else "<= %.3g" % goal, verdict,
                             "-" if cv is None else "%.1f%%" % (100 * cv),
                             fmt_rate(rate)])
    if rows:
        print("## Ours against plain OpenVDB (ratio = ours / reference time; goal = highest ratio allowed)\n")
        table(["group", "data", "ours", "reference", "reference time", "ratio", "ours min-max / reference", "goal", "",
               "ours cv", "ours rate"], rows)

    # Cost by file size: every side of every group, one column per data set.
    labels = sorted({d for sides in groups.values() for runs_ in sides.values() for d in runs_}, key=data_key)
    rows = []
    for group, sides in groups.items():
        if group in ("HashMemory", "PipelinedHashMemory", "FirstAccessMemory"):
            continue
        for side, by_data in sides.items():
            rows.append([group, side] + [fmt_time(median(by_data.get(label))) for label in labels])
    if rows:
        print("## Cost by data set (median time per call)\n")
        table(["group", "side"] + labels, rows)

    # Peak memory while hashing.
    if "HashMemory" in groups:
        print("## Peak resident growth while hashing (goal: ours at most %s)\n" % fmt_bytes(HASH_MEMORY_LIMIT))
        rows = []
        memory = groups["HashMemory"]
        for data in sorted(memory.get("ours", {}), key=data_key):
            ours = memory["ours"][data]
            buffered = memory.get("buffered", {}).get(data)
            growth = counter(ours, "peak_growth_bytes")
            verdict = "" if growth is None else ("met" if growth <= HASH_MEMORY_LIMIT else "MISSED")
            missed += verdict == "MISSED"
            rows.append([data, fmt_bytes(counter(ours, "grid_bytes")), fmt_bytes(counter(ours, "serialised_bytes")),
                         fmt_bytes(growth), verdict, fmt_bytes(counter(buffered, "peak_growth_bytes"))])
        table(["data", "grid memory", "serialised", "ours: growth", "", "serialise then hash: growth"], rows)

    # Peak memory of a first access beyond the grid itself.
    if "FirstAccessMemory" in groups:
        print("## Peak resident memory of a first access beyond the grid (goal: ours at most %s)\n"
              % fmt_bytes(FIRST_ACCESS_MEMORY_LIMIT))
        rows = []
        memory = groups["FirstAccessMemory"]
        for data in sorted(memory.get("ours", {}), key=data_key):
            ours = memory["ours"][data]
            beyond = counter(ours, "beyond_grid_bytes")
            verdict = "" if beyond is None else ("met" if beyond <= FIRST_ACCESS_MEMORY_LIMIT else "MISSED")
            missed += verdict == "MISSED"
            plain = memory.get("plain", {}).get(data)
            rows.append([data, fmt_bytes(counter(ours, "grid_bytes")), fmt_bytes(counter(ours, "peak_growth_bytes")),
                         fmt_bytes(beyond), verdict, fmt_bytes(counter(plain, "peak_growth_bytes")),
                         fmt_bytes(counter(plain, "beyond_grid_bytes"))])
        table(["data", "grid memory", "ours: peak growth", "ours: beyond the grid", "", "plain: peak growth",
               "plain: beyond the grid"], rows)

    # Peak memory of the grid hash's paths, against the sequential path's.
    if "PipelinedHashMemory" in groups:
        print("## Peak resident growth of the grid hash's paths (goal: ours at most %s above sequential)\n"
              % fmt_bytes(PIPELINE_MEMORY_LIMIT))
        rows = []
        memory = groups["PipelinedHashMemory"]
        for data in sorted(memory.get("ours", {}), key=data_key):
            growth = {side: counter(memory.get(side, {}).get(data), "peak_growth_bytes") for side in ("ours", "sequential", "pipelined")}
            verdict = ""
            if growth["ours"] is not None and growth["sequential"] is not None:
                verdict = "met" if growth["ours"] - growth["sequential"] <= PIPELINE_MEMORY_LIMIT else "MISSED"
                missed += verdict == "MISSED"
            rows.append([data, fmt_bytes(counter(memory["ours"][data], "serialised_bytes")), fmt_bytes(growth["ours"]), verdict,
                         fmt_bytes(growth["sequential"]), fmt_bytes(growth["pipelined"])])
        table(["data", "serialised", "ours: growth", "", "sequential: growth", "pipelined: growth"], rows)

    # Threads: time per call across all threads, and the speed-up over one thread.
    concurrent = OrderedDict()
    for (group, side, data, threads), run in runs.items():
        if group.startswith("Concurrent"):
            concurrent.setdefault((group, side, data), {})[threads] = run
    if concurrent:
        counts = sorted({t for by_threads in concurrent.values() for t in by_threads})
        print("## Threads on one shared object (wall time per call over all threads; x = speed-up over 1 thread)\n")
        rows = []
        for (group, side, data), by_threads in concurrent.items():
            one = median(by_threads.get(1))
            cells = []
            for t in counts:
                time_ns = median(by_threads.get(t))
                speedup = "" if not one or not time_ns else " (x%.2f)" % (one / time_ns)
                cells.append(fmt_time(time_ns) + speedup)
            rows.append([group, side, data] + cells)
        table(["group", "side", "grids"] + ["%d thread%s" % (t, "" if t == 1 else "s") for t in counts], rows)

    # The object hash over TBB's threads: each side a thread limit, against the plain loop.
    # FirstCallHash: each call on a fresh object and a pool whose workers were ended; the goal is a
    # speed-up of at least half the threads TBB may use.
    parallel = [(k, r) for k, r in runs.items() if k[0] in ("ParallelHash", "FirstCallHash")]
    if parallel:
        sequential = {(k[0], k[2]): median(r) for k, r in parallel if k[1] == "sequential"}
        print("## Object hash over threads (x = speed-up over the sequential loop)\n")
        rows = []
        for (group, side, data, _), run in parallel:
            time_ns = median(run)
            base = sequential.get((group, data))
            speedup = base / time_ns if base and time_ns else None
            threads = counter(run, "tbb_threads")
            verdict = ""
            if group == "FirstCallHash" and side != "sequential" and speedup and threads:
                verdict = "met" if speedup >= FIRST_CALL_SCALING * threads else "MISSED"
                missed += verdict == "MISSED"
            cv = run.cv
            rows.append([group, side, data, "-" if threads is None else "%d" % threads, fmt_time(time_ns),
                         "-" if cv is None else "%.1f%%" % (100 * cv), "-" if speedup is None else "x%.2f" % speedup, verdict])
        table(["group", "side", "data", "threads", "time", "cv", "speed-up", ""], rows)

    print("goals missed: %d" % missed)
    return 1 if failures else 0


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: table.py RESULTS.json...")
    sys.exit(main(sys.argv[1:]))
