# Hashes and copies as cache keys through the Python module: inserted grids rehashed while held,
# copies that stay copies, exact copy on write, a bound for grids made in memory, and the file's
# own identifier and metadata.
import os
import shutil

import pytest

import OstrelVDB
import pyopenvdb as vdb

from conftest import box_grid, value_at, write


def density_file(path, value):
    return write(path, [box_grid(vdb.FloatGrid, "density", (0, 0, 0), (3, 3, 3), value, 0.5)])


def changed(obj):
    """The object, no longer unmodified from its file, with its grids as they were."""
    obj.insertGrid(box_grid(vdb.FloatGrid, "scratch", (0, 0, 0), (0, 0, 0), 1.0))
    obj.removeGrid("scratch")
    return obj


def test_an_inserted_grid_is_rehashed_while_held_and_kept_once_let_go():
    grid = box_grid(vdb.FloatGrid, "g", (0, 0, 0), (3, 3, 3), 1.0)
    obj = OstrelVDB.VDBObject()
    obj.insertGrid(grid)
    before = obj.hash()
    grid.getAccessor().setValueOn((1, 1, 1), 42.0)
    after = obj.hash()
    assert after != before
    del grid
    assert obj.hash() == after


def test_a_copy_stays_what_its_source_was_when_copied(cache_file):
    obj = OstrelVDB.VDBObject(cache_file)
    held = obj.findGrid("density")
    inserted = box_grid(vdb.FloatGrid, "mine", (0, 0, 0), (1, 1, 1), 3.0)
    obj.insertGrid(inserted)
    copy = obj.copy()
    copied = copy.hash()
    held.getAccessor().setValueOn((1, 1, 1), 42.0)
    inserted.getAccessor().setValueOn((0, 0, 0), 43.0)
    assert copy.hash() == copied
    assert copy != obj
    assert value_at(copy.findGrid("density"), (1, 1, 1)) == 1.0
    assert value_at(copy.findGrid("mine"), (0, 0, 0)) == 3.0


def test_copy_on_write_keeps_the_transform_bit_for_bit():
    grid = box_grid(vdb.FloatGrid, "g", (0, 0, 0), (3, 3, 3), 1.0, 0.1)
    # A zero translation still makes a translating map, which OpenVDB's own copies simplify away.
    grid.transform.translate((0.0, 0.0, 0.0))
    obj = OstrelVDB.VDBObject()
    obj.insertGrid(grid)
    del grid
    copy = obj.copy()
    # Shared with obj: handed out, it is copied first.
    copy.findGrid("g")
    assert copy.descriptor("g")["mapType"] == obj.descriptor("g")["mapType"]
    assert copy.descriptor("g")["voxelSize"] == (0.1, 0.1, 0.1)
    assert copy == obj
    assert copy.hash() == obj.hash()


def test_the_bound_covers_grids_made_in_memory(cache_file):
    sphere = vdb.createLevelSetSphere(radius=2.0, voxelSize=0.5)
    sphere.name = "sphere"
    assert "file_bbox_min" not in sphere.metadata
    lo, hi = sphere.evalActiveVoxelBoundingBox()
    expected = (tuple(0.5 * c - 0.25 for c in lo), tuple(0.5 * c + 0.25 for c in hi))

    obj = OstrelVDB.VDBObject()
    obj.insertGrid(sphere)
    obj.insertGrid(vdb.FloatGrid())
    assert obj.bound() == expected

    # One such grid no longer breaks the bound of an object read from a file.
    from_file = OstrelVDB.VDBObject(cache_file)
    file_lo, file_hi = from_file.bound()
    from_file.insertGrid(sphere)
    assert from_file.bound() == (tuple(map(min, file_lo, expected[0])), tuple(map(max, file_hi, expected[1])))


def test_a_grid_still_to_be_read_without_a_recorded_box_is_named(tmp_path):
    path = density_file(tmp_path / "unbounded.vdb", 1.0)
    with open(path, "rb") as f:
        data = f.read()
    # The two entries renamed in the bytes: the grid records no box.
    with open(path, "wb") as f:
        f.write(data.replace(b"file_bbox_", b"file_bbax_"))
    obj = OstrelVDB.VDBObject(path)
    with pytest.raises(LookupError, match='Cannot find metadata file_bbox_min of grid "density"'):
        obj.bound()
    obj.findGrid("density")
    assert obj.bound() == ((-0.25, -0.25, -0.25), (1.75, 1.75, 1.75))


def test_descriptors_of_two_writes_under_one_name_never_compare_equal(tmp_path, monkeypatch):
    # One relative name opened from two folders.
    for folder, value in (("a", 1.0), ("b", 2.0)):
        (tmp_path / folder).mkdir()
        density_file(tmp_path / folder / "frame.vdb", value)
    monkeypatch.chdir(tmp_path / "a")
    first = OstrelVDB.VDBObject("frame.vdb")
    monkeypatch.chdir(tmp_path / "b")
    second = OstrelVDB.VDBObject("frame.vdb")
    # A file replaced by rename between two opens.
    before_rename = OstrelVDB.VDBObject("frame.vdb")
    density_file(tmp_path / "b" / "next.vdb", 3.0)
    os.rename("next.vdb", "frame.vdb")
    after_rename = OstrelVDB.VDBObject("frame.vdb")

    for one, two in ((first, second), (before_rename, after_rename)):
        assert one.fileName() == two.fileName() == "frame.vdb"
        assert one.fileUuid() != two.fileUuid()
        # Unchanged, each hashes its file name as given.
        assert one.hash() == two.hash()
        assert one != two
        changed(one)
        changed(two)
        assert one != two and one.hash() != two.hash()
        one.findGrid("density")
        two.findGrid("density")
        assert one != two and one.hash() != two.hash()


def test_the_file_uuid_is_new_at_every_write_and_kept_by_a_byte_copy(tmp_path):
    first = density_file(tmp_path / "first.vdb", 1.0)
    second = density_file(tmp_path / "second.vdb", 1.0)
    byte_copy = str(tmp_path / "copy.vdb")
    shutil.copyfile(first, byte_copy)
    uuid = OstrelVDB.VDBObject(first).fileUuid()
    assert len(uuid) == 36
    assert OstrelVDB.VDBObject(second).fileUuid() != uuid
    assert OstrelVDB.VDBObject(byte_copy).fileUuid() == uuid
    assert OstrelVDB.VDBObject().fileUuid() == ""


def test_the_file_metadata_comes_as_a_dict(tmp_path):
    path = str(tmp_path / "meta.vdb")
    vdb.write(path, grids=[box_grid(vdb.FloatGrid, "density", (0, 0, 0), (1, 1, 1), 1.0)],
              metadata={"creator": "a simulation", "frame": 12})
    obj = OstrelVDB.VDBObject(path)
    assert obj.fileMetadata() == {"creator": "a simulation", "frame": 12}
    assert obj.unmodifiedFromFile()
    assert OstrelVDB.VDBObject().fileMetadata() == {}
