# Threads and failures: long calls let other Python threads run, the object lock never deadlocks
# with the GIL, and C++ exceptions arrive as the Python exceptions of their kind, message intact.
import os
import re
import subprocess
import sys
import threading
import time

import numpy
import pytest

import Ostrel
import OstrelVDB
import pyopenvdb as vdb

from conftest import box_grid, write

SceneInterface = Ostrel.SceneInterface


@pytest.fixture
def slow_switching():
    # With a switch interval this long, another thread runs only when one gives up the GIL.
    previous = sys.getswitchinterval()
    sys.setswitchinterval(30.0)
    yield
    sys.setswitchinterval(previous)


def big_object():
    grid = vdb.FloatGrid()
    grid.name = "big"
    grid.copyFromArray(numpy.random.default_rng(1).random((160, 160, 160), dtype=numpy.float32))
    obj = OstrelVDB.VDBObject()
    obj.insertGrid(grid)
    return obj


def test_another_thread_runs_during_a_long_hash(slow_switching):
    obj = big_object()
    phase = {"now": "starting"}
    seen = set()

    def hash_it():
        phase["now"] = "hashing"
        phase["hash"] = obj.hash()
        phase["now"] = "done"

    worker = threading.Thread(target=hash_it)
    worker.start()
    while phase["now"] != "done":
        seen.add(phase["now"])
        time.sleep(0.0002)
    worker.join()
    assert "hashing" in seen, "the main thread never ran while the hash was computed"


def test_readers_and_editors_on_one_object_do_not_deadlock(cache_file):
    obj = OstrelVDB.VDBObject(cache_file)
    errors = []

    def read():
        for _ in range(200):
            obj.hash()
            obj.bound()
            obj.copy()
            obj.descriptor("vel")

    def edit():
        for i in range(200):
            grid = box_grid(vdb.FloatGrid, "g%d" % (i % 3), (0, 0, 0), (1, 1, 1), float(i))
            grid.addStatsMetadata()
            obj.insertGrid(grid)
            obj.findGrid("density")
            obj.removeGrid("g%d" % ((i + 1) % 3))

    def run(body):
        try:
            body()
        except Exception as e:  # reported below, in the main thread
            errors.append(e)

    threads = [threading.Thread(target=run, args=(body,)) for body in (read, read, edit, edit)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert not any(t.is_alive() for t in threads), "deadlock"
    assert errors == []


def write_bytes(path, data):
    with open(path, "wb") as f:
        f.write(data)
    return path


# Run in a child: before reads of an object kept the GIL while Python held one of its grids, the
# hash serialised a tree that pyopenvdb was restructuring, and the process died.
EDIT_WHILE_HASHING = """
import sys, threading, time
import pyopenvdb as vdb, OstrelVDB
grid = vdb.FloatGrid()
grid.name = "density"
grid.fill((0, 0, 0), (40, 40, 40), 1.0)
vdb.write(sys.argv[1], grids=[grid])
obj = OstrelVDB.VDBObject(sys.argv[1])
handed = obj.findGrid("density")
inserted = vdb.FloatGrid()
inserted.name = "inserted"
obj.insertGrid(inserted)
stop = time.time() + 1.5

def edit(grid):
    accessor = grid.getAccessor()
    i = 0
    while time.time() < stop:
        i += 1
        accessor.setValueOn(((i * 7919) % 300, (i * 104729) % 300, i % 300), float(i))
        if i % 50 == 0:
            grid.fill((0, 0, 0), (63, 63, 63), float(i))
        elif i % 50 == 25:
            grid.clear()

def read():
    while time.time() < stop:
        obj.hash()
        obj.memoryUsage()
        obj.evalMinMax("density")
        obj == obj.copy()

threads = [threading.Thread(target=edit, args=(handed,)), threading.Thread(target=edit, args=(inserted,)),
           threading.Thread(target=read)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print("survived")
"""


def test_reads_never_overlap_edits_through_pyopenvdb(tmp_path):
    run = subprocess.run([sys.executable, "-c", EDIT_WHILE_HASHING, str(tmp_path / "c.vdb")],
                         capture_output=True, text=True, timeout=120)
    assert (run.returncode, run.stdout.strip()) == (0, "survived"), run.stderr[-2000:]


def grown_in_place(path):
    obj = OstrelVDB.VDBObject(path)
    with open(path, "ab") as f:
        f.write(b"\0" * 64)
    return lambda: obj.findGrid("density")


def unbounded_object(bbox_value):
    grid = box_grid(vdb.FloatGrid, "g", (0, 0, 0), (1, 1, 1), 1.0)
    if bbox_value is not None:
        grid["file_bbox_min"] = bbox_value
        grid["file_bbox_max"] = bbox_value
    obj = OstrelVDB.VDBObject()
    obj.insertGrid(grid)
    return obj


def file_without_recorded_box(directory):
    """A file whose grid, still to be read, records no box: its two entries renamed in the bytes."""
    path = write(os.path.join(directory, "unbounded.vdb"), [box_grid(vdb.FloatGrid, "g", (0, 0, 0), (1, 1, 1), 1.0)])
    with open(path, "rb") as f:
        data = f.read()
    with open(path, "wb") as f:
        f.write(data.replace(b"file_bbox_", b"file_bbax_"))
    return path


# (case, exception, start of the message, call)
ERROR_CASES = [
    ("unknown extension (InvalidArgumentException)", ValueError, "SceneInterface::create - no scene format",
     lambda d, f: SceneInterface.create(os.path.join(d, "x.unknown"), SceneInterface.OpenMode.Read)),
    ("missing child (InvalidArgumentException)", ValueError, "VDBSCene::child(): no child called other",
     lambda d, f: SceneInterface.create(f).child("other")),
    ("created location (NotImplementedException)", NotImplementedError, "VDBScene::scene(): CreateIfMissing not supported",
     lambda d, f: SceneInterface.create(f).scene(["a", "b"], SceneInterface.MissingBehaviour.CreateIfMissing)),
    ("file grown in place (IOException)", OSError, "VDBObject::findGrid - ",
     lambda d, f: grown_in_place(f)()),
    ("missing file (FileOpenError)", FileNotFoundError, "[Errno 2] No such file or directory: ",
     lambda d, f: OstrelVDB.VDBObject(os.path.join(d, "missing.vdb"))),
    ("damaged file (openvdb::IoError)", OSError, '"',
     lambda d, f: OstrelVDB.VDBObject(write_bytes(os.path.join(d, "damaged.vdb"), b"\0" * 100))),
    ("no recorded bound (openvdb::LookupError)", LookupError, "VDBObject::bound - Cannot find metadata",
     lambda d, f: OstrelVDB.VDBObject(file_without_recorded_box(d)).bound()),
    ("bound of another type (openvdb::TypeError)", TypeError, "",
     lambda d, f: unbounded_object("text").bound()),
    ("OpenVDB's ValueError, also through pyopenvdb", ValueError, "radius must be positive",
     lambda d, f: vdb.createLevelSetSphere(radius=-1.0)),
]


@pytest.mark.parametrize("case,exception,message,call", ERROR_CASES, ids=[c[0] for c in ERROR_CASES])
def test_exceptions_map_to_python(tmp_path, cache_file, case, exception, message, call):
    with pytest.raises(exception) as error:
        call(str(tmp_path), cache_file)
    assert type(error.value) is exception
    assert str(error.value).startswith(message)
    # Python names the exception's kind already: OpenVDB's own name of it is not repeated.
    assert not re.match(r"[A-Za-z]*Error: ", str(error.value)), str(error.value)
