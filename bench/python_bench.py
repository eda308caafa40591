#!/usr/bin/python3
"""The Python modules against pyopenvdb, in one run.

Usage: /usr/bin/python3 bench/python_bench.py [--tiny] [--build BUILD]

The plain-OpenVDB reference is pyopenvdb itself: pyopenvdb.read(file, name) is OpenVDB's open and
read of one grid behind one Python call, the work findGrid does behind one call, so the difference
is what OstrelVDB adds (its object, the lock, the GIL hand-over and the grid hand-off), Python's own
call cost being in both. Each figure is the median of several runs; the first read of a grid is
timed on a new object each time, on a file the page cache already holds. Opening from several
threads is set against one thread, and against Python's own reading of the same files.
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time


def median_seconds(function, repetitions):
    times = []
    for _ in range(repetitions):
        start = time.perf_counter()
        function()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def import_seconds(module, environment, repetitions):
    """The median wall time of a new interpreter that imports the module (None: nothing)."""
    code = "import %s" % module if module else "pass"
    return median_seconds(lambda: subprocess.run([sys.executable, "-c", code], env=environment, check=True), repetitions)


def small_files(folder, count):
    """count files of one small grid each, as a pipeline's caches of single frames."""
    import pyopenvdb as vdb
    paths = []
    for i in range(count):
        grid = vdb.FloatGrid()
        grid.name = "density"
        grid.fill((0, 0, 0), (7, 7, 7), 1.0)
        paths.append(os.path.join(folder, "frame%04d.vdb" % i))
        vdb.write(paths[-1], grids=[grid])
    return paths


def threaded_seconds(paths, threads, work, repetitions):
    """The median wall time of work(path) for every path, shared out over the threads."""
    from concurrent.futures import ThreadPoolExecutor

    def chunk(part):
        for path in part:
            work(path)

    def run():
        with ThreadPoolExecutor(threads) as pool:
            list(pool.map(chunk, [paths[i::threads] for i in range(threads)]))

    run()
    return median_seconds(run, repetitions)


def thread_scaling(paths, repetitions):
    """Opening and bounding small files from 1 and from 8 threads, against plain Python reading
    the same files whole from as many threads (the machine's and the GIL's own scaling)."""
    import OstrelVDB
    count = len(paths)

    def read_whole(path):
        with open(path, "rb") as f:
            f.read()

    print()
    print("%d small files (one 8^3 float grid each), medians of %d runs, %d CPUs:" % (count, repetitions, os.cpu_count()))
    print()
    print("| Work | 1 thread | 8 threads | Speed-up |")
    print("|---|---|---|---|")
    for name, work in [("`VDBObject(f).bound()`", lambda p: OstrelVDB.VDBObject(p).bound()),
                       ("`open(f).read()` (Python alone)", read_whole)]:
        one = threaded_seconds(paths, 1, work, repetitions)
        eight = threaded_seconds(paths, 8, work, repetitions)
        print("| %s | %.1f ms | %.1f ms | %.2fx |" % (name, one * 1e3, eight * 1e3, one / eight))


def sequence_index(folder, paths, repetitions):
    """The index of the same small files as one sequence, built in one call, against a Python loop
    of VDBObject opens, bounds and descriptors over them."""
    import OstrelVDB
    pattern = os.path.join(folder, "frame####.vdb")
    assert len(OstrelVDB.Sequence(pattern)) == len(paths)

    def loop():
        result = {}
        for path in paths:
            obj = OstrelVDB.VDBObject(path)
            result[path] = (obj.bound(), [obj.descriptor(name) for name in obj.gridNames()])
        return result

    def open_bound_loop():
        for path in paths:
            OstrelVDB.VDBObject(path).bound()

    ours = median_seconds(lambda: OstrelVDB.Sequence(pattern).index(), repetitions)
    descriptors = median_seconds(loop, repetitions)
    bounds = median_seconds(open_bound_loop, repetitions)
    print()
    print("The same %d files as one sequence, medians of %d runs, %d usable CPUs:" % (
        len(paths), repetitions, len(os.sched_getaffinity(0))))
    print()
    print("| Work | Wall time | Against the index |")
    print("|---|---|---|")
    print("| `Sequence(pattern).index()` (one call) | %.1f ms | |" % (ours * 1e3))
    print("| loop of `VDBObject(f)`, `bound()`, `descriptor(n)` of each grid | %.1f ms | %.1fx |" % (
        descriptors * 1e3, descriptors / ours))
    print("| loop of `VDBObject(f).bound()` | %.1f ms | %.1fx |" % (bounds * 1e3, bounds / ours))


def row(name, ours, reference):
    print("| %s | %.3f ms | %.3f ms | %+.1f%% |" % (name, ours * 1e3, reference * 1e3, 100.0 * (ours / reference - 1.0)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tiny", action="store_true", help="a small grid and few repetitions: a smoke run")
    parser.add_argument("--build", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build"))
    arguments = parser.parse_args()
    modules = os.path.join(os.path.abspath(arguments.build), "python")
    sys.path.insert(0, modules)
    environment = dict(os.environ, PYTHONPATH=modules + os.pathsep + os.environ.get("PYTHONPATH", ""))

    import pyopenvdb as vdb
    import OstrelVDB

    repetitions = 3 if arguments.tiny else 21
    import_repetitions = 3 if arguments.tiny else 31
    radius, voxel_size = (0.5, 0.05) if arguments.tiny else (1.0, 0.005)

    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "sphere.vdb")
        sphere = vdb.createLevelSetSphere(radius=radius, voxelSize=voxel_size)
        sphere.name = "surface"
        vdb.write(path, grids=[sphere])
        voxels = sphere.activeVoxelCount()
        del sphere

        print("Level-set sphere of %d active voxels; medians of %d runs." % (voxels, repetitions))
        print()
        print("| Call | OstrelVDB | pyopenvdb | Difference |")
        print("|---|---|---|---|")
        row("open, read one grid (`VDBObject(f).findGrid(n)` / `read(f, n)`)",
            median_seconds(lambda: OstrelVDB.VDBObject(path).findGrid("surface"), repetitions),
            median_seconds(lambda: vdb.read(path, "surface"), repetitions))

        def hash_once():
            obj = OstrelVDB.VDBObject(path)
            obj.findGrid("surface")
            start = time.perf_counter()
            obj.hash()
            return time.perf_counter() - start

        print()
        print("The hash of the changed object (the grid serialised): %.3f ms." % (
            statistics.median(hash_once() for _ in range(repetitions)) * 1e3))

        obj = OstrelVDB.VDBObject(path)
        obj.findGrid("surface")
        calls = 20 if arguments.tiny else 2000

        def hand_offs():
            for _ in range(calls):
                obj.findGrid("surface")  # let go at once, so the next call need not copy

        print("A findGrid of a grid already read and held by nobody else (the hand-off alone): %.2f us." % (
            median_seconds(hand_offs, 3) / calls * 1e6))

        paths = small_files(folder, 200 if arguments.tiny else 2000)
        thread_scaling(paths, repetitions)
        sequence_index(folder, paths, repetitions)

        print()
        bare = import_seconds(None, environment, import_repetitions)
        pyopenvdb_import = import_seconds("pyopenvdb", environment, import_repetitions)
        ours_import = import_seconds("OstrelVDB", environment, import_repetitions)
        print("Import, medians of %d new interpreters (a bare start takes %.1f ms):" % (import_repetitions, bare * 1e3))
        print()
        print("| Import | Wall time | Minus the bare start |")
        print("|---|---|---|")
        print("| `import pyopenvdb` | %.1f ms | %.1f ms |" % (pyopenvdb_import * 1e3, (pyopenvdb_import - bare) * 1e3))
        print("| `import OstrelVDB` (imports pyopenvdb and Ostrel) | %.1f ms | %.1f ms (%+.1f%% of pyopenvdb's) |" % (
            ours_import * 1e3, (ours_import - bare) * 1e3, 100.0 * ((ours_import - bare) / (pyopenvdb_import - bare) - 1.0)))


if __name__ == "__main__":
    main()
