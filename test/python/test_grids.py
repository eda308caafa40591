# Grids handed between OstrelVDB and pyopenvdb: one C++ grid on both sides, copied on write
# whoever else holds it, and a TypeError for the types pyopenvdb does not wrap.
import pytest

import Ostrel
import OstrelVDB
import pyopenvdb as vdb

from conftest import box_grid, value_at


def edited(grid, xyz=(10, 10, 10), value=None):
    """The grid with one more active voxel."""
    grid.getAccessor().setValueOn(xyz, grid.oneValue if value is None else value)
    return grid


class TestIdentity:
    def test_a_grid_from_the_object_is_the_objects_grid(self, cache_file):
        obj = OstrelVDB.VDBObject(cache_file)
        untouched = OstrelVDB.VDBObject(cache_file)
        untouched.findGrid("density")
        grid = obj.findGrid("density")
        assert isinstance(grid, vdb.FloatGrid)
        edited(grid, value=5.0)
        # The object hashes the grid Python edited, and computes its statistics from it.
        assert obj.hash() != untouched.hash()
        assert obj.metadata("density")["file_voxel_count"] == 65
        assert untouched.metadata("density")["file_voxel_count"] == 64

    def test_the_hash_follows_edits_while_the_grid_is_held(self, cache_file):
        obj = OstrelVDB.VDBObject(cache_file)
        grid = obj.findGrid("density")
        before = obj.hash()
        edited(grid, value=5.0)
        after = obj.hash()
        assert after != before
        edited(grid, xyz=(11, 11, 11), value=6.0)
        assert obj.hash() != after

    def test_an_inserted_grid_is_shared_not_copied(self):
        grid = box_grid(vdb.FloatGrid, "g", (0, 0, 0), (1, 1, 1), 1.0)
        obj, reference = OstrelVDB.VDBObject(), OstrelVDB.VDBObject()
        obj.insertGrid(grid)
        reference.insertGrid(grid.deepCopy())
        edited(grid)
        # Compared, hence hashed, after the edit: each grid's hash is kept once computed.
        assert obj != reference
        edited(reference.findGrid("g"))
        assert obj == reference
        assert obj.metadata("g")["file_voxel_count"] == 9

    @pytest.mark.parametrize("grid_type,value", [(vdb.FloatGrid, 2.0), (vdb.Vec3SGrid, (1.0, 2.0, 3.0)), (vdb.BoolGrid, True)])
    def test_each_wrapped_type_round_trips(self, tmp_path, grid_type, value):
        path = str(tmp_path / "one.vdb")
        vdb.write(path, grids=[box_grid(grid_type, "g", (0, 0, 0), (2, 2, 2), value)])
        scene = Ostrel.SceneInterface.create(path, Ostrel.SceneInterface.OpenMode.Read)
        obj = scene.child("vdb").readObject()
        before = obj.hash()
        grid = obj.findGrid("g")
        assert type(grid) is grid_type
        assert value_at(grid, (1, 1, 1)) == value
        edited(grid, value=value)
        assert obj.hash() != before
        copy = OstrelVDB.VDBObject()
        copy.insertGrid(grid)
        assert copy.findGrid("g").activeVoxelCount() == 28


class TestCopyOnWrite:
    """findGrid hands out a grid nobody else holds: each kind of other holder is seen."""

    def test_an_earlier_python_holder_shared_with_a_copy(self, cache_file):
        obj = OstrelVDB.VDBObject(cache_file)
        first = obj.findGrid("density")
        copy = obj.copy()
        second = copy.findGrid("density")
        assert not first.sharesWith(second)
        edited(second)
        assert first.activeVoxelCount() == 64
        assert copy.metadata("density")["file_voxel_count"] == 65
        assert obj.metadata("density")["file_voxel_count"] == 64

    def test_the_python_holder_of_an_inserted_grid(self):
        # The object must count the Python holder as an owner of the grid: with a shared pointer
        # of its own (a by-value extraction), findGrid would hand out the caller's grid unchanged.
        grid = box_grid(vdb.FloatGrid, "g", (0, 0, 0), (1, 1, 1), 1.0)
        obj = OstrelVDB.VDBObject()
        obj.insertGrid(grid)
        mine = obj.findGrid("g")
        assert not mine.sharesWith(grid)
        edited(mine)
        assert grid.activeVoxelCount() == 8
        # Once Python lets go of every other holder, the object's grid is handed out as it is.
        del grid, mine
        held = obj.findGrid("g")
        assert held.activeVoxelCount() == 9
        del held
        assert obj.findGrid("g").activeVoxelCount() == 9

    def test_a_copy_of_the_object(self, cache_file):
        obj = OstrelVDB.VDBObject(cache_file)
        obj.findGrid("density")
        copy = obj.copy()
        assert type(copy) is OstrelVDB.VDBObject and copy == obj
        edited(copy.findGrid("density"))
        assert obj.findGrid("density").activeVoxelCount() == 64
        assert copy != obj

    def test_the_scene(self, cache_file):
        scene = Ostrel.SceneInterface.create(cache_file, Ostrel.SceneInterface.OpenMode.Read)
        location = scene.child("vdb")
        edited(location.readObject().findGrid("density"))
        fresh = location.readObject()
        assert fresh.unmodifiedFromFile()
        assert fresh.findGrid("density").activeVoxelCount() == 64


class TestUnwrappedTypes:
    @pytest.mark.parametrize("name,type_name", [
        ("int64", "Tree_int64_5_4_3"), ("double", "Tree_double_5_4_3"),
        ("vec3i", "Tree_vec3i_5_4_3"), ("mask", "Tree_mask_5_4_3"),
    ])
    def test_find_grid_raises_type_error_and_changes_nothing(self, typed_file, name, type_name):
        obj = OstrelVDB.VDBObject(typed_file)
        memory = obj.memoryUsage()
        with pytest.raises(TypeError) as error:
            obj.findGrid(name)
        message = str(error.value)
        assert type_name in message and '"%s"' % name in message
        for wrapped in ("BoolGrid", "FloatGrid", "Vec3SGrid"):
            assert wrapped in message
        assert obj.unmodifiedFromFile() and obj.memoryUsage() == memory
        # The descriptor still tells what the grid is.
        assert obj.descriptor(name)["gridType"] == type_name
        assert isinstance(obj.findGrid("float"), vdb.FloatGrid)

    @pytest.mark.parametrize("not_a_grid", [3, None, "density", vdb.Transform()])
    def test_insert_grid_takes_only_pyopenvdb_grids(self, not_a_grid):
        obj = OstrelVDB.VDBObject()
        with pytest.raises(TypeError, match=r"expected a pyopenvdb grid \(.*FloatGrid.*\), got"):
            obj.insertGrid(not_a_grid)
        assert obj.gridNames() == []
