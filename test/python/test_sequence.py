# OstrelVDB.Sequence as Python code uses it: frames, gaps and damaged frames, each frame's object,
# the index as plain data, and refresh() after the folder changed.
import threading

import pytest

import OstrelVDB
import pyopenvdb as vdb

from conftest import box_grid, write


def frame_file(folder, frame, size=3):
    grid = box_grid(vdb.FloatGrid, "density", (frame, 0, 0), (frame + size, 1, 1), 1.0, 0.5)
    grid.gridClass = vdb.GridClass.FOG_VOLUME
    return write(folder / ("smoke.%04d.vdb" % frame), [grid])


@pytest.fixture
def frames(tmp_path):
    """Frames 1, 2, 3 and 5 of a cache, frame 4 missing, and a damaged frame 6."""
    for frame in (1, 2, 3, 5):
        frame_file(tmp_path, frame)
    (tmp_path / "smoke.0006.vdb").write_bytes(b"not a volume")
    (tmp_path / "notes.txt").write_text("unrelated")
    return tmp_path


def test_frames_gaps_and_failures(frames):
    seq = OstrelVDB.Sequence(frames / "smoke.####.vdb")
    assert len(seq) == 5
    assert list(seq) == seq.frames == [1, 2, 3, 5, 6]
    assert seq.missing == [4]
    assert list(seq.failed) == [6] and "smoke.0006.vdb" in seq.failed[6]
    assert 5 in seq and 4 not in seq and "5" not in seq
    # One frame's name stands for its sequence.
    assert OstrelVDB.Sequence(str(frames / "smoke.0002.vdb")).frames == seq.frames


def test_items_are_each_frames_object(frames):
    seq = OstrelVDB.Sequence(str(frames / "smoke.####.vdb"))
    obj = seq[2]
    assert isinstance(obj, OstrelVDB.VDBObject)
    assert obj.fileName() == str(frames / "smoke.0002.vdb")
    with pytest.raises(KeyError):
        seq[4]
    with pytest.raises(OSError):
        seq[6]
    union = [OstrelVDB.VDBObject(str(frames / ("smoke.%04d.vdb" % f))).bound() for f in (1, 2, 3, 5)]
    lo = tuple(min(b[0][axis] for b in union) for axis in range(3))
    hi = tuple(max(b[1][axis] for b in union) for axis in range(3))
    assert seq.bound() == (lo, hi)


def test_index_is_plain_data(frames):
    seq = OstrelVDB.Sequence(str(frames / "smoke.####.vdb"))
    index = seq.index()
    assert sorted(index) == [1, 2, 3, 5, 6]
    record = index[3]
    obj = OstrelVDB.VDBObject(record["file"])
    assert record["error"] is None
    assert record["uuid"] == obj.fileUuid()
    assert record["bound"] == obj.bound()
    [grid] = record["grids"]
    descriptor = obj.descriptor("density")
    assert grid == {
        "name": "density",
        "gridType": descriptor["gridType"],
        "gridClass": "fog volume",
        "voxelSize": (0.5, 0.5, 0.5),
        "indexBox": descriptor["indexBox"],
        "activeVoxelCount": descriptor["activeVoxelCount"],
    }
    assert index[6]["error"] == seq.failed[6]


def test_refresh_sees_frames_added_removed_and_rewritten(frames):
    seq = OstrelVDB.Sequence(str(frames / "smoke.####.vdb"))
    before = seq.index()[2]["uuid"]
    frame_file(frames, 4)
    (frames / "smoke.0005.vdb").unlink()
    frame_file(frames, 2, size=6)
    seq.refresh()
    assert seq.frames == [1, 2, 3, 4, 6]
    assert seq.missing == [5]
    assert seq.index()[2]["uuid"] != before
    assert seq.index()[2]["bound"] == seq[2].bound()


def test_threads_share_a_sequence(frames):
    seq = OstrelVDB.Sequence(str(frames / "smoke.####.vdb"))
    errors = []

    def work():
        try:
            for _ in range(50):
                seq.index()
                seq.refresh()
                seq.bound()
        except Exception as error:  # noqa: BLE001 (reported below)
            errors.append(error)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []


def test_bad_names(tmp_path):
    with pytest.raises(ValueError, match="names no frame"):
        OstrelVDB.Sequence(str(tmp_path / "smoke.vdb"))
    with pytest.raises(FileNotFoundError):
        OstrelVDB.Sequence(str(tmp_path / "absent" / "smoke.####.vdb"))
    assert len(OstrelVDB.Sequence(str(tmp_path / "smoke.####.vdb"))) == 0
