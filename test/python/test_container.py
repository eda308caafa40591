# VDBObject as Python code expects it: paths of every kind, the OSError subclasses of open(), a
# container of grids by name, and handles that stay attached to the object's grids.
import collections.abc
import errno
import os
import pathlib
import pickle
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

    @pytest.mark.parametrize("kind", [str, pathlib.Path, os.fsencode, FsPath])
    def test_every_kind_of_path_takes_a_preview(self, cache_file, tmp_path, kind):
        obj = OstrelVDB.VDBObject(kind(cache_file))
        OstrelVDB.writePreviewPng(obj, "density", kind(str(tmp_path / "p.png")), 16)
        with open(tmp_path / "p.png", "rb") as f:
            assert f.read(8) == b"\x89PNG\r\n\x1a\n"

    @pytest.mark.parametrize("call, exception, message", [
        (lambda o, d: o.preview("density", 2.5), TypeError, "size must be an int, not float"),
        (lambda o, d: o.preview("density", True), TypeError, "size must be an int, not bool"),
        (lambda o, d: o.preview("density", 2049), ValueError, "size must be from 1 to 2048, not 2049"),
        (lambda o, d: OstrelVDB.writePreviewPng(o, "density", 3), TypeError, "expected str, bytes or os.PathLike object, not int"),
        (lambda o, d: OstrelVDB.writePreviewPng(o, "density", d, 0), ValueError, "size must be from 1 to 2048, not 0"),
        (lambda o, d: o.findGrid(3), TypeError, "name must be a str, not int"),
        (lambda o, d: o.metadata(b"density"), TypeError, "name must be a str, not bytes"),
        (lambda o, d: o.toArray(None), TypeError, "name must be a str, not NoneType"),
        (lambda o, d: o.preview(1.5), TypeError, "name must be a str, not float"),
        (lambda o, d: Ostrel.SceneInterface.create(o.fileName()).child(3), TypeError, "name must be a str, not int"),
        (lambda o, d: o[3], KeyError, "3"),
    ], ids=["float size", "bool size", "size too large", "path of int", "size 0 in writePreviewPng", "findGrid(3)",
            "metadata(bytes)", "toArray(None)", "preview(1.5)", "child(3)", "a key of int is absent"])
    def test_bad_arguments_say_which_and_why(self, cache_file, tmp_path, call, exception, message):
        with pytest.raises(exception) as error:
            call(OstrelVDB.VDBObject(cache_file), str(tmp_path / "x.png"))
        assert type(error.value) is exception and str(error.value) == message

    def test_keys_of_other_types_are_absent_as_in_a_dict(self, cache_file):
        obj = OstrelVDB.VDBObject(cache_file)
        assert obj.get(3) is None and obj.get(b"density", 1) == 1 and 3 not in obj
        with pytest.raises(KeyError):
            del obj[3]

    def test_file_system_failures_are_the_oserror_of_their_errno(self, cache_file, tmp_path):
        obj = OstrelVDB.VDBObject(cache_file)
        cases = [(pathlib.Path(tmp_path / "missing" / "x.png"), FileNotFoundError, errno.ENOENT),
                 (tmp_path, IsADirectoryError, errno.EISDIR)]
        if os.geteuid() != 0:
            locked = tmp_path / "locked"
            locked.mkdir(mode=0o500)
            cases.append((locked / "x.png", PermissionError, errno.EACCES))
        for path, exception, number in cases:
            with pytest.raises(exception) as error:
                OstrelVDB.writePreviewPng(obj, "density", path)
            assert (error.value.errno, error.value.strerror, error.value.filename) == (number, os.strerror(number), path)
        assert sorted(os.listdir(tmp_path)) == sorted(["cache.vdb"] + (["locked"] if os.geteuid() != 0 else []))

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
        assert not str(error.value).startswith("IoError") and cache_file in str(error.value)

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


class TestMapping:
    def test_every_method_of_the_abc(self, cache_file):
        obj = OstrelVDB.VDBObject(cache_file)
        assert isinstance(obj, collections.abc.Mapping) and not isinstance(obj, collections.abc.MutableMapping)
        # The views read nothing until their values are asked for.
        assert isinstance(obj.keys(), collections.abc.KeysView) and list(obj.keys()) == ["density", "vel"]
        assert obj.keys() == {"density", "vel"} and "vel" in obj.keys() and len(obj.keys()) == 2
        assert obj.unmodifiedFromFile()
        # Values are the grids as obj[name] gives them: the same handles.
        values = list(obj.values())
        assert [type(v) for v in values] == [vdb.FloatGrid, vdb.Vec3SGrid]
        assert values[0] is obj["density"] and values[1] is obj["vel"]
        items = obj.items()
        assert isinstance(items, collections.abc.ItemsView) and len(items) == 2
        assert [(name, grid) for name, grid in items] == [("density", values[0]), ("vel", values[1])]
        assert ("density", values[0]) in items and ("density", values[1]) not in items
        assert dict(obj) == dict(items) and dict(obj).keys() == obj.keys()
        # The rest of the ABC: get, __contains__, __len__, __iter__, __getitem__; equality stays the
        # object's own, by content, and an object never equals a dict.
        assert obj.get("density") is values[0] and obj.get("absent", 1) == 1 and "absent" not in obj
        assert len(obj) == 2 and list(iter(obj)) == ["density", "vel"]
        assert obj == obj.copy() and obj != dict(obj)
        # Views follow the object.
        keys = obj.keys()
        del obj["vel"]
        assert list(keys) == ["density"] and len(obj.values()) == 1

    def test_an_empty_object_is_an_empty_mapping(self):
        obj = OstrelVDB.VDBObject()
        assert list(obj.keys()) == list(obj.values()) == list(obj.items()) == [] and dict(obj) == {}

    def test_absent_names(self, cache_file):
        obj = OstrelVDB.VDBObject(cache_file)
        for call in (obj.metadata, obj.recordedMetadata, obj.__getitem__, obj.toArray, obj.evalMinMax):
            with pytest.raises(KeyError, match="temprature"):
                call("temprature")
        assert obj.findGrid("temprature") is None and obj.descriptor("temprature") is None
        assert obj.get("temprature") is None
        obj.insertGrid(box_grid(vdb.FloatGrid, "made", (0, 0, 0), (1, 1, 1), 1.0))
        with pytest.raises(KeyError):
            obj.metadata("temprature")
        assert obj.metadata("made")["file_voxel_count"] == 8


def open_descriptors(path):
    """How many of this process's descriptors are open on the file."""
    folder = "/proc/self/fd"
    count = 0
    for fd in os.listdir(folder):
        try:
            count += os.path.realpath(os.readlink(os.path.join(folder, fd))) == os.path.realpath(path)
        except OSError:
            pass
    return count


class TestClose:
    def test_grids_read_stay_and_the_others_cannot_be_read(self, cache_file):
        obj = OstrelVDB.VDBObject(cache_file)
        density = obj["density"]
        inserted = box_grid(vdb.FloatGrid, "made", (0, 0, 0), (1, 1, 1), 1.0)
        obj.insertGrid(inserted)
        assert open_descriptors(cache_file) == 1 and not obj.closed
        obj.close()
        assert obj.closed and open_descriptors(cache_file) == 0
        assert obj["density"] is density and density.activeVoxelCount() == 64
        assert obj.findGrid("made").activeVoxelCount() == inserted.activeVoxelCount() == 8
        assert obj.toArray("density").shape == (4, 4, 4)
        for call in (obj.findGrid, obj.__getitem__, obj.toArray, obj.evalMinMax, obj.preview, obj.metadata):
            with pytest.raises(ValueError, match="^the file of this object is closed: grid \"vel\" was still to be read$"):
                call("vel")
        # What needs no read goes on as before.
        assert obj.gridNames() == ["density", "made", "vel"] and "vel" in obj
        assert obj.descriptor("vel")["valueType"] == "vec3s" and obj.recordedMetadata("vel")["file_voxel_count"] == 64
        assert obj.fileName() == cache_file
        obj.close()
        assert obj.closed

    def test_hash_equality_bound_and_copies_after_close(self, cache_file):
        obj = OstrelVDB.VDBObject(cache_file)
        twin = OstrelVDB.VDBObject(cache_file)
        before = (obj.hash(), obj.bound(), obj.fileUuid(), obj.fileMetadata())
        obj.close()
        assert (obj.hash(), obj.bound(), obj.fileUuid(), obj.fileMetadata()) == before
        assert obj == twin and obj.unmodifiedFromFile()
        # A changed object hashes its grids: one still to be read by the hash it had.
        changed, changed_twin = OstrelVDB.VDBObject(cache_file), OstrelVDB.VDBObject(cache_file)
        for o in (changed, changed_twin):
            o.insertGrid(box_grid(vdb.FloatGrid, "made", (0, 0, 0), (1, 1, 1), 1.0))
        changed_hash = changed.hash()
        changed.close()
        assert changed.hash() == changed_hash == changed_twin.hash() and changed == changed_twin
        # A copy of a closed object is closed too; it pickles as its file, and reopens it.
        copy = obj.copy()
        assert copy.closed and copy == obj and copy.hash() == obj.hash()
        with pytest.raises(ValueError, match="closed"):
            copy.findGrid("vel")
        reopened = pickle.loads(pickle.dumps(obj))
        assert not reopened.closed and reopened["vel"].activeVoxelCount() == 64

    def test_the_descriptor_closes_with_its_last_holder(self, cache_file):
        obj = OstrelVDB.VDBObject(cache_file)
        copy = obj.copy()
        scene = Ostrel.SceneInterface.create(cache_file)
        from_scene = scene.child("vdb").readObject()
        assert open_descriptors(cache_file) == 2
        obj.close()
        # The copy still holds the object's descriptor, and reads through it.
        assert open_descriptors(cache_file) == 2 and not copy.closed
        assert copy["vel"].activeVoxelCount() == 64
        copy.close()
        assert open_descriptors(cache_file) == 1
        from_scene.close()
        assert open_descriptors(cache_file) == 1, "the scene still holds its own"
        assert scene.child("vdb").readObject()["vel"].activeVoxelCount() == 64
        del scene
        assert open_descriptors(cache_file) == 0

    def test_with_closes_at_the_end_also_after_an_error(self, cache_file):
        with OstrelVDB.VDBObject(pathlib.Path(cache_file)) as obj:
            assert isinstance(obj, OstrelVDB.VDBObject) and not obj.closed
            density = obj["density"]
        assert obj.closed and open_descriptors(cache_file) == 0 and density.activeVoxelCount() == 64
        with pytest.raises(RuntimeError, match="in the block"):
            with OstrelVDB.VDBObject(cache_file) as failing:
                raise RuntimeError("in the block")
        assert failing.closed and open_descriptors(cache_file) == 0
        with OstrelVDB.VDBObject() as empty:
            pass
        assert empty.closed and empty.gridNames() == []
