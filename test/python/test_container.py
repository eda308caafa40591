# VDBObject as Python code expects it: paths of every kind, the OSError subclasses of open(), a
# container of grids by name, and handles that stay attached to the object's grids.
import errno
import os
import pathlib
import subprocess
import sys

import pytest

import Ostrel
import OstrelVDB
import pyopenvdb as vdb

from conftest import box_grid, write


class FsPath:
    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


class TestPaths:
    @pytest.mark.parametrize("kind", [str, pathlib.Path, os.fsencode, FsPath])
    def test_every_kind_of_path_opens(self, cache_file, kind):
        assert OstrelVDB.VDBObject(kind(cache_file)).gridNames() == ["density", "vel"]
        scene = Ostrel.SceneInterface.create(kind(cache_file))
        assert scene.fileName() == cache_file

    def test_other_arguments_are_type_errors(self):
        with pytest.raises(TypeError):
            OstrelVDB.VDBObject(3)
        with pytest.raises(ValueError, match="embedded null byte"):
            OstrelVDB.VDBObject("a\0b.vdb")


class TestOpenErrors:
    @pytest.mark.parametrize("make,exception,number", [
        (lambda d: os.path.join(d, "missing.vdb"), FileNotFoundError, errno.ENOENT),
        (lambda d: d, IsADirectoryError, errno.EISDIR),
    ], ids=["missing", "directory"])
    @pytest.mark.parametrize("opener", [OstrelVDB.VDBObject, Ostrel.SceneInterface.create], ids=["object", "scene"])
    def test_python_picks_the_subclass_from_errno(self, tmp_path, make, exception, number, opener):
        path = make(str(tmp_path))
        if opener is Ostrel.SceneInterface.create and os.path.isdir(path):
            path = str(tmp_path / "folder.vdb")
            os.mkdir(path)
        with pytest.raises(exception) as error:
            opener(pathlib.Path(path))
        assert type(error.value) is exception
        assert (error.value.errno, error.value.strerror, error.value.filename) == (number, os.strerror(number), path)

    @pytest.mark.skipif(os.geteuid() == 0, reason="root may read any file")
    def test_permission(self, cache_file):
        os.chmod(cache_file, 0)
        with pytest.raises(PermissionError) as error:
            OstrelVDB.VDBObject(cache_file)
        assert error.value.errno == errno.EACCES and error.value.filename == cache_file

    def test_a_damaged_file_stays_a_plain_oserror(self, cache_file):
        with open(cache_file, "r+b") as f:
            f.write(b"not a vdb")
        with pytest.raises(OSError) as error:
            OstrelVDB.VDBObject(cache_file)
        assert type(error.value) is OSError and error.value.errno is None
        assert str(error.value).startswith("IoError: ") and cache_file in str(error.value)

    def test_import_without_pyopenvdb_names_both_interpreters(self):
        code = "import sys; sys.modules['pyopenvdb'] = None; import OstrelVDB"
        run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
        assert run.returncode != 0
        last = run.stderr.strip().splitlines()[-1]
        assert last.startswith("ImportError: OstrelVDB needs pyopenvdb")
        assert sys.executable in last and "built for " in last


class TestContainer:
    def test_len_in_and_iteration_agree_with_grid_names(self, cache_file):
        obj = OstrelVDB.VDBObject(cache_file)
        assert list(obj) == obj.gridNames() == ["density", "vel"]
        assert len(obj) == 2 and "vel" in obj and "Vel" not in obj and 3 not in obj
        assert len(OstrelVDB.VDBObject()) == 0 and list(OstrelVDB.VDBObject()) == []
        # Looking costs nothing.
        assert obj.unmodifiedFromFile()

    def test_items(self, cache_file):
        obj = OstrelVDB.VDBObject(cache_file)
        with pytest.raises(KeyError, match="absent"):
            obj["absent"]
        with pytest.raises(KeyError):
            del obj["absent"]
        assert obj.findGrid("absent") is None
        assert obj.get("absent") is None and obj.get("absent", 5) == 5
        assert obj.unmodifiedFromFile()
        density = obj["density"]
        assert isinstance(density, vdb.FloatGrid) and obj.get("density") is density
        del obj["vel"]
        assert list(obj) == ["density"] and "vel" not in obj

    def test_repr(self, cache_file):
        obj = OstrelVDB.VDBObject(cache_file)
        assert repr(obj) == "<OstrelVDB.VDBObject file=%r grids=['density', 'vel'] unmodifiedFromFile=True>" % cache_file
        del obj["vel"]
        assert repr(obj).endswith("grids=['density'] unmodifiedFromFile=False>")
        assert repr(OstrelVDB.VDBObject()) == "<OstrelVDB.VDBObject file=None grids=[] unmodifiedFromFile=False>"
        scene = Ostrel.SceneInterface.create(cache_file)
        assert repr(scene) == "<Ostrel.SceneInterface VDBScene %r at '/'>" % cache_file
        assert repr(scene.child("vdb")) == "<Ostrel.SceneInterface VDBScene %r at '/vdb'>" % cache_file


def edited(grid, xyz=(10, 10, 10), value=5.0):
    grid.getAccessor().setValueOn(xyz, value)
    return grid


class TestHandlesStayAttached:
    def test_two_lookups_share_one_grid_and_edits_are_hashed(self, cache_file):
        obj = OstrelVDB.VDBObject(cache_file)
        first = obj.findGrid("density")
        second = obj["density"]
        assert second is first
        before = obj.hash()
        edited(first)
        assert obj.hash() != before
        assert obj.findGrid("density").activeVoxelCount() == 65

    def test_metadata_computes_statistics_on_the_held_grid(self, cache_file):
        obj = OstrelVDB.VDBObject(cache_file)
        grid = obj.findGrid("density")
        edited(grid)
        assert obj.metadata("density")["file_voxel_count"] == 65
        assert obj.findGrid("density") is grid
        edited(grid, (11, 11, 11))
        assert obj.metadata("density")["file_voxel_count"] == 66

    def test_copies_stay_isolated(self, cache_file):
        obj = OstrelVDB.VDBObject(cache_file)
        grid = obj.findGrid("density")
        copy = obj.copy()
        scene_copy = Ostrel.SceneInterface.create(cache_file).child("vdb").readObject()
        edited(grid)
        assert obj.findGrid("density") is grid
        assert copy.findGrid("density").activeVoxelCount() == 64
        assert copy.findGrid("density") is not grid
        assert scene_copy.findGrid("density").activeVoxelCount() == 64
        assert obj.findGrid("density").activeVoxelCount() == 65

    def test_a_handle_no_longer_the_objects_grid_is_not_handed_out(self, cache_file):
        obj = OstrelVDB.VDBObject(cache_file)
        grid = obj.findGrid("density")
        obj.insertGrid(box_grid(vdb.FloatGrid, "density", (0, 0, 0), (0, 0, 0), 2.0))
        assert obj.findGrid("density").activeVoxelCount() == 1
        del grid

    def test_an_accessor_held_beside_the_handle_does_not_detach_it(self, cache_file):
        obj = OstrelVDB.VDBObject(cache_file)
        grid = obj.findGrid("density")
        accessor = grid.getAccessor()
        assert obj.findGrid("density") is grid
        accessor.setValueOn((10, 10, 10), 5.0)
        assert obj.toArray("density", ijk=(10, 10, 10), shape=(1, 1, 1))[0, 0, 0] == 5.0
