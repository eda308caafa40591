# Reading values without editing, for every grid type: the const path, which leaves the object
# unchanged (hash and unmodifiedFromFile() stay), numpy arrays of the grid's own value type.
import os
import subprocess

import numpy
import pytest

import OstrelVDB
import pyopenvdb as vdb

from conftest import box_grid, write

# name: (dtype, value at (1, 2, 3), value at (2, 2, 3), background)
TYPES = {
    "float": ("float32", 1.5, -0.5, 0.0),
    "int32": ("int32", 7, -70000, -1),
    "int64": ("int64", 2**40 + 1, -3, 0),
    "double": ("float64", 0.1, 2.5, 9.0),
    "bool": ("bool", True, True, False),
    "mask": ("bool", True, True, False),
    "vec3i": ("int32", (1, 2, 3), (-4, 5, 6), (0, 0, 0)),
    "vec3d": ("float64", (0.1, 0.2, 0.3), (1.0, 1.0, 1.0), (0.0, 0.0, 0.0)),
}


@pytest.fixture
def typed(typed_file):
    obj = OstrelVDB.VDBObject(typed_file)
    return obj, obj.hash()


def unchanged(obj, hash_before):
    return obj.unmodifiedFromFile() and obj.hash() == hash_before


@pytest.mark.parametrize("name", TYPES)
def test_to_array_reads_each_type_without_changing_the_object(typed, name):
    obj, before = typed
    dtype, value, second, background = TYPES[name]
    a = obj.toArray(name, ijk=(0, 2, 3), shape=(4, 1, 2))
    components = (3,) if isinstance(value, tuple) else ()
    assert a.dtype == numpy.dtype(dtype) and a.shape == (4, 1, 2) + components
    assert a[1, 0, 0].tolist() == (list(value) if components else value)
    assert a[2, 0, 0].tolist() == (list(second) if components else second)
    for outside in [(0, 0, 0), (3, 0, 0), (1, 0, 1)]:
        assert a[outside].tolist() == (list(background) if components else background)
    assert unchanged(obj, before)


@pytest.mark.parametrize("name", TYPES)
def test_sample_min_max_and_box(typed, name):
    obj, before = typed
    dtype, value, second, background = TYPES[name]
    coords = numpy.array([[1, 2, 3], [2, 2, 3], [-100, 0, 1000]])
    coords.flags.writeable = False
    values = obj.sample(name, coords)
    assert values.dtype == numpy.dtype(dtype)
    expected = [value, second, background]
    assert values.tolist() == ([list(v) for v in expected] if isinstance(value, tuple) else expected)
    assert obj.activeVoxelBoundingBox(name) == ((1, 2, 3), (2, 2, 3))
    low, high = obj.evalMinMax(name)
    if not isinstance(value, tuple):
        assert (low, high) == (min(value, second), max(value, second))
    assert unchanged(obj, before)


def test_the_default_box_is_the_active_voxels(typed):
    obj, before = typed
    assert obj.toArray("int32").tolist() == [[[7]], [[-70000]]]
    assert unchanged(obj, before)


def test_a_grid_held_in_python_is_read_as_edited(cache_file):
    obj = OstrelVDB.VDBObject(cache_file)
    grid = obj.findGrid("density")
    grid.getAccessor().setValueOn((1, 1, 1), 4.0)
    assert obj.toArray("density", ijk=(1, 1, 1), shape=(1, 1, 1))[0, 0, 0] == 4.0
    assert obj.evalMinMax("density") == (1.0, 4.0)
    assert obj.activeVoxelBoundingBox("density") == ((0, 0, 0), (3, 3, 3))
    assert obj.toArray("vel", ijk=(-2, -2, -2), shape=(1, 1, 1)).tolist() == [[[[1.0, 0.0, 0.0]]]]


def test_errors_and_empty_grids(tmp_path):
    empty = vdb.FloatGrid(background=3.0)
    empty.name = "empty"
    obj = OstrelVDB.VDBObject(write(tmp_path / "e.vdb", [empty, box_grid(vdb.FloatGrid, "g", (0, 0, 0), (1, 1, 1), 1.0)]))
    assert obj.evalMinMax("empty") is None and obj.activeVoxelBoundingBox("empty") is None
    assert obj.toArray("empty").shape == (0, 0, 0)
    assert obj.toArray("empty", ijk=(0, 0, 0), shape=(1, 1, 1)).tolist() == [[[3.0]]]
    for call in (obj.toArray, obj.evalMinMax, obj.activeVoxelBoundingBox, lambda n: obj.sample(n, [[0, 0, 0]])):
        with pytest.raises(KeyError):
            call("absent")
    with pytest.raises(ValueError, match="N x 3"):
        obj.sample("g", [1, 2, 3])
    with pytest.raises(ValueError, match="negative"):
        obj.toArray("g", ijk=(0, 0, 0), shape=(1, -1, 1))
    with pytest.raises(ValueError, match="32-bit"):
        obj.sample("g", [[2**31, 0, 0]])
    assert obj.unmodifiedFromFile()


def test_descriptor_has_the_recorded_memory(cache_file):
    d = OstrelVDB.VDBObject(cache_file).descriptor("density")
    assert isinstance(d["memBytes"], int) and d["memBytes"] > 0


def test_read_grid_clips_to_a_world_box_without_reading_the_grid(tmp_path):
    sphere = vdb.createLevelSetSphere(radius=4.0, center=(0.0, 0.0, 0.0), voxelSize=0.1)
    sphere.name = "surface"
    path = write(tmp_path / "sphere.vdb", [sphere])
    obj = OstrelVDB.VDBObject(path)
    before = obj.hash()
    clipped = obj.readGrid("surface", ((0.0, -5.0, -5.0), (5.0, 5.0, 5.0)))
    assert isinstance(clipped, vdb.FloatGrid)
    assert 0 < clipped.activeVoxelCount() < sphere.activeVoxelCount()
    # Index x >= 0 is kept (node-centred: world 0.0 lies in voxel 0), as read whole.
    lo, hi = clipped.evalActiveVoxelBoundingBox()
    assert lo[0] == 0
    whole = sphere.getConstAccessor()
    kept = clipped.getConstAccessor()
    for xyz in [(0, 0, 40), (10, 20, -30), (39, 5, 5)]:
        assert kept.getValue(xyz) == whole.getValue(xyz)
    assert kept.getValue((-10, 0, 40)) == sphere.background
    assert unchanged(obj, before)
    # A box that is not sorted clips nothing, as OpenVDB's reader.
    assert obj.readGrid("surface", ((1.0, 1.0, 1.0), (0.0, 0.0, 0.0))).activeVoxelCount() == sphere.activeVoxelCount()
    with pytest.raises(KeyError):
        obj.readGrid("absent", ((0.0, 0.0, 0.0), (1.0, 1.0, 1.0)))
    with pytest.raises(ValueError):
        obj.readGrid("surface", ((0.0, 0.0), (1.0, 1.0)))


def test_regions_of_a_grid_to_be_read_equal_a_whole_reads(tmp_path):
    sphere = vdb.createLevelSetSphere(radius=3.0, center=(0.2, 0.1, 0.0), voxelSize=0.1)
    sphere.name = "surface"
    sphere.transform = vdb.createLinearTransform(voxelSize=0.1)
    path = write(tmp_path / "sphere.vdb", [sphere])
    whole = OstrelVDB.VDBObject(path)
    whole.findGrid("surface")
    obj = OstrelVDB.VDBObject(path)
    before = obj.hash()
    for ijk, shape in [((25, -8, -8), (10, 16, 16)), ((-40, -40, -40), (80, 80, 1)), ((7, 7, 7), (1, 1, 1))]:
        assert numpy.array_equal(obj.toArray("surface", ijk=ijk, shape=shape), whole.toArray("surface", ijk=ijk, shape=shape))
    coords = numpy.array([[30, 0, 0], [0, 29, 1], [-31, 0, 0], [0, 0, 0]])
    assert numpy.array_equal(obj.sample("surface", coords), whole.sample("surface", coords))
    assert unchanged(obj, before)


# Stored values, active or not: what OpenVDB's accessors and pyopenvdb's copyToArray() give.
def pyopenvdb_values(grid, ijk, shape):
    dtype = {"FloatGrid": numpy.float32, "BoolGrid": numpy.bool_, "Vec3SGrid": numpy.float32}[type(grid).__name__]
    components = (3,) if type(grid).__name__ == "Vec3SGrid" else ()
    expected = numpy.zeros(shape + components, dtype)
    grid.copyToArray(expected, ijk=ijk)
    return expected


def inactive_grid(grid_type, name, active, inactive, tile, background):
    grid = grid_type(background=background)
    grid.name = name
    accessor = grid.getAccessor()
    accessor.setValueOn((1, 2, 3), active)
    accessor.setValueOff((2, 2, 3), inactive)
    accessor.setValueOff((0, 0, 0), inactive)
    grid.fill((8, 0, 0), (15, 7, 7), tile, active=False)
    return grid


def test_values_are_the_stored_ones_for_the_types_pyopenvdb_wraps(tmp_path):
    sphere = vdb.createLevelSetSphere(radius=6.0, voxelSize=1.0, halfWidth=2.0)
    sphere.name = "sphere"
    grids = [
        sphere,
        inactive_grid(vdb.FloatGrid, "float", 1.5, -2.5, 4.0, 0.5),
        inactive_grid(vdb.BoolGrid, "bool", True, True, True, False),
        inactive_grid(vdb.Vec3SGrid, "vec3s", (1, 2, 3), (-4, 5, -6), (7, 8, 9), (0.5, 0.5, 0.5)),
    ]
    path = write(tmp_path / "stored.vdb", grids)
    obj = OstrelVDB.VDBObject(path)
    boxes = {"sphere": ((-10, -10, -10), (21, 21, 21))}
    for grid in grids:
        ijk, shape = boxes.get(grid.name, ((-1, -1, -1), (18, 10, 10)))
        expected = pyopenvdb_values(grid, ijk, shape)
        assert (obj.toArray(grid.name, ijk=ijk, shape=shape) == expected).all(), grid.name
        coords = numpy.array([(i, j, k) for i in range(shape[0]) for j in range(shape[1]) for k in range(shape[2])]) + ijk
        sampled = obj.sample(grid.name, coords)
        assert (sampled.reshape(expected.shape) == expected).all(), grid.name
    # Inside the sphere the stored value is minus the background, on inactive voxels.
    assert obj.toArray("sphere", ijk=(0, 0, 0), shape=(1, 1, 1))[0, 0, 0] == -sphere.background
    assert obj.unmodifiedFromFile()


def test_values_are_the_stored_ones_for_the_other_types(tmp_path):
    writer = os.environ.get("OSTRELVDB_WRITE_GRID_TYPES")
    if not writer:
        pytest.skip("OSTRELVDB_WRITE_GRID_TYPES names no writer; ctest sets it")
    path = str(tmp_path / "inactive.vdb")
    subprocess.run([writer, "--inactive", path], check=True)
    obj = OstrelVDB.VDBObject(path)
    ijk, shape = (-1, -1, -1), (18, 5, 6)
    for name in obj.gridNames():
        printed = subprocess.run([writer, "--values", path, name, *map(str, ijk + shape)], check=True,
                                 capture_output=True, text=True).stdout.split()
        values = obj.toArray(name, ijk=ijk, shape=shape)
        parse = {"b": lambda v: v == "1", "i": int, "f": float}[values.dtype.kind]
        expected = numpy.array([parse(v) for v in printed], values.dtype).reshape(values.shape)
        assert (values == expected).all(), name
        coords = numpy.array([(i, j, k) for i in range(shape[0]) for j in range(shape[1]) for k in range(shape[2])]) + ijk
        assert (obj.sample(name, coords).reshape(values.shape) == expected).all(), name
    assert obj.toArray("int32", ijk=(2, 2, 3), shape=(1, 1, 1))[0, 0, 0] == -70000
    assert obj.toArray("double", ijk=(9, 1, 1), shape=(1, 1, 1))[0, 0, 0] == 4.25
