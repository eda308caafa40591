# The framework through Python: a .vdb scene, descriptors without reading, the object protocol.
import re

import pytest

import Ostrel
import OstrelVDB
import pyopenvdb as vdb

from conftest import box_grid, write

SceneInterface = Ostrel.SceneInterface


@pytest.fixture
def scene(cache_file):
    return SceneInterface.create(cache_file, SceneInterface.OpenMode.Read)


class TestScene:
    def test_hierarchy(self, scene, cache_file):
        assert scene.fileName() == cache_file
        assert (scene.name(), scene.path(), scene.childNames(), scene.hasObject()) == ("", [], ["vdb"], False)
        assert scene.hasChild("vdb") and not scene.hasChild("other")
        child = scene.child("vdb")
        assert (child.name(), child.path(), child.childNames(), child.hasObject()) == ("vdb", ["vdb"], [], True)
        assert scene.scene("/vdb").path() == ["vdb"]
        assert scene.child("other", SceneInterface.MissingBehaviour.NullIfMissing) is None
        assert scene.readObject() is None
        assert ".vdb" in SceneInterface.supportedExtensions(SceneInterface.OpenMode.Read)

    def test_bound_and_hashes(self, scene):
        # density: voxels 0..3 of 0.5, padded by half a voxel; vel: -2..1 of 0.25.
        assert scene.child("vdb").readBound() == ((-0.625, -0.625, -0.625), (1.75, 1.75, 1.75))
        hashes = {t: scene.hash(t) for t in SceneInterface.HashType.values.values()}
        assert len(hashes) == 6 and all(re.fullmatch("[0-9a-f]{32}", h) for h in hashes.values())
        assert len(set(hashes.values())) == 6

    def test_objects_handed_out_are_copies(self, scene):
        location = scene.child("vdb")
        first, second = location.readObject(), location.readObject()
        assert first is not second and first == second
        assert type(first) is OstrelVDB.VDBObject and first.typeName() == "OstrelVDB::VDBObject"
        assert first.typeId() == 117000
        object_hash = location.hash(SceneInterface.HashType.ObjectHash)
        first.removeGrid("density")
        assert first.gridNames() == ["vel"] and not first.unmodifiedFromFile()
        assert location.readObject().gridNames() == ["density", "vel"]
        assert location.hash(SceneInterface.HashType.ObjectHash) == object_hash
        assert second.unmodifiedFromFile()


class TestInspectionWithoutReading:
    def test_descriptors_read_nothing(self, tmp_path):
        empty = vdb.FloatGrid()
        empty.name = "empty"
        path = write(tmp_path / "d.vdb", [box_grid(vdb.FloatGrid, "density", (0, 0, 0), (3, 3, 3), 1.0, 0.5), empty])
        obj = SceneInterface.create(path, SceneInterface.OpenMode.Read).child("vdb").readObject()
        memory = obj.memoryUsage()
        d = obj.descriptor("density")
        assert (d["valueType"], d["gridType"], d["voxelSize"]) == ("float", "Tree_float_5_4_3", (0.5, 0.5, 0.5))
        assert d["indexBox"] == ((0, 0, 0), (3, 3, 3)) and d["activeVoxelCount"] == 64
        assert d["indexToWorld"][0] == (0.5, 0.0, 0.0, 0.0)
        e = obj.descriptor("empty")
        assert e["indexBox"] is None and e["activeVoxelCount"] == 0
        assert obj.descriptor("missing") is None
        assert obj.recordedMetadata("density")["file_voxel_count"] == 64
        assert obj.metadata("density") == obj.recordedMetadata("density")
        assert obj.bound() == ((-0.25, -0.25, -0.25), (1.75, 1.75, 1.75))
        assert re.fullmatch("[0-9a-f]{32}", obj.hash())
        assert obj.unmodifiedFromFile() and obj.memoryUsage() == memory
        obj.findGrid("density")
        assert obj.memoryUsage() > memory and not obj.unmodifiedFromFile()

    def test_an_empty_object(self):
        obj = OstrelVDB.VDBObject()
        assert (obj.gridNames(), obj.bound(), obj.fileName(), obj.unmodifiedFromFile()) == ([], None, "", False)
        assert obj.findGrid("x") is None and obj.descriptor("x") is None
        assert obj == OstrelVDB.VDBObject() and obj != 3


def test_metadata_converts_each_kind(tmp_path):
    grid = box_grid(vdb.FloatGrid, "g", (0, 0, 0), (1, 1, 1), 1.0)
    grid["text"], grid["flag"], grid["count"], grid["ratio"], grid["corner"] = "a", True, 3, 0.5, (1, 2, 3)
    obj = OstrelVDB.VDBObject(write(tmp_path / "m.vdb", [grid]))
    m = obj.recordedMetadata("g")
    assert (m["text"], m["flag"], m["count"], m["ratio"], m["corner"]) == ("a", True, 3, 0.5, (1, 2, 3))
    assert type(m["flag"]) is bool and type(m["count"]) is int
