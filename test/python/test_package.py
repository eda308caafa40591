# The Python package around the compiled modules: pickling and copying, the version and docs,
# `python3 -m OstrelVDB` against the C++ inspect tool, and the import error without pyopenvdb.
import concurrent.futures
import copy
import json
import multiprocessing
import operator
import os
import pathlib
import pickle
import re
import subprocess
import sys

import pytest

import pyopenvdb as vdb

import Ostrel
import OstrelVDB
from OstrelVDB import VDBObject

from conftest import box_grid, write


def run(*args, text=True, **kwargs):
    return subprocess.run([sys.executable, *args], capture_output=True, text=text, timeout=120, **kwargs)


# Pickling and copying


def test_an_unchanged_object_pickles_as_its_file_and_reopens_it(cache_file):
    obj = VDBObject(cache_file)
    scene_copy = Ostrel.SceneInterface.create(cache_file).child("vdb").readObject()
    for original in (obj, scene_copy):
        data = pickle.dumps(original)
        assert cache_file.encode() in data
        assert len(data) < 200 + len(cache_file), "the file name is pickled, not the grids"
        loaded = pickle.loads(data)
        assert type(loaded) is VDBObject and loaded is not original
        assert loaded.fileName() == cache_file
        assert loaded.unmodifiedFromFile()
        assert loaded.gridNames() == original.gridNames()
        assert loaded.hash() == original.hash()
        assert loaded == original


def test_objects_cross_a_process_pool(cache_file, tmp_path):
    other = write(tmp_path / "other.vdb", [box_grid(vdb.FloatGrid, "d", (0, 0, 0), (1, 1, 1), 2.0)])
    objects = [VDBObject(cache_file), VDBObject(other)]
    # spawn: each worker is a fresh interpreter that imports the package to load what it is sent.
    with concurrent.futures.ProcessPoolExecutor(2, mp_context=multiprocessing.get_context("spawn")) as pool:
        assert list(pool.map(operator.methodcaller("gridNames"), objects)) == [o.gridNames() for o in objects]
        assert list(pool.map(operator.methodcaller("hash"), objects)) == [o.hash() for o in objects]
        back = pool.submit(copy.copy, objects[0]).result()
    assert type(back) is VDBObject and back == objects[0] and back.fileName() == cache_file


def edited(path):
    obj = VDBObject(path)
    obj.findGrid("density").getAccessor().setValueOn((0, 0, 0), 5.0)
    return obj


def removed(path):
    obj = VDBObject(path)
    obj.removeGrid("vel")
    return obj


def inserted(path):
    obj = VDBObject()
    obj.insertGrid(box_grid(vdb.FloatGrid, "d", (0, 0, 0), (1, 1, 1), 2.0))
    return obj


@pytest.mark.parametrize(
    "make, why",
    [
        (edited, "has changed since it was read"),
        (removed, "has changed since it was read"),
        (inserted, "not made from a file"),
        (lambda path: VDBObject(), "not made from a file"),
    ],
    ids=["edited", "grid removed", "grids inserted", "empty"],
)
def test_any_other_object_refuses_pickling_saying_why(cache_file, make, why):
    obj = make(cache_file)
    for protocol in (0, 2, pickle.HIGHEST_PROTOCOL):
        with pytest.raises(TypeError, match=why):
            pickle.dumps(obj, protocol)


def test_a_scene_refuses_pickling(cache_file):
    scene = Ostrel.SceneInterface.create(cache_file)
    for location in (scene, scene.child("vdb")):
        with pytest.raises(TypeError, match="cannot pickle a SceneInterface"):
            pickle.dumps(location)


def test_copy_and_deepcopy_give_isolated_copies(cache_file):
    for make_copy in (copy.copy, copy.deepcopy):
        obj = VDBObject(cache_file)
        before = obj.hash()
        c = make_copy(obj)
        assert type(c) is VDBObject and c is not obj and c == obj
        c.findGrid("density").getAccessor().setValueOn((0, 0, 0), 5.0)
        assert c != obj and obj.hash() == before and obj.unmodifiedFromFile()
        # A copy of a changed object keeps the change.
        again = make_copy(c)
        assert again == c and not again.unmodifiedFromFile()


# Version and docs


def test_version_and_docs():
    assert OstrelVDB.__version__ == Ostrel.__version__
    assert re.fullmatch(r"\d+\.\d+\.\d+", OstrelVDB.__version__)
    if "OSTRELVDB_VERSION" in os.environ:
        assert OstrelVDB.__version__ == os.environ["OSTRELVDB_VERSION"]
    assert VDBObject.__module__ == "OstrelVDB" and Ostrel.Object.__module__ == "Ostrel"
    for function in (VDBObject.findGrid, VDBObject.descriptor, Ostrel.SceneInterface.create, Ostrel.Object.hash):
        assert function.__doc__ and "C++ signature" not in function.__doc__ and "std::" not in function.__doc__
    assert "findGrid" in OstrelVDB.__doc__ and "SceneInterface" in Ostrel.__doc__
    for package in (Ostrel, OstrelVDB):
        folder = os.path.dirname(package.__file__)
        assert os.path.isfile(os.path.join(folder, "py.typed"))
        assert os.path.isfile(os.path.join(folder, "__init__.pyi"))


# python3 -m OstrelVDB


def inspect(*args):
    return run("-m", "OstrelVDB", *args)


@pytest.fixture
def odd_file(tmp_path):
    """Two grids, one with a name that needs quoting, and an empty one."""
    odd = box_grid(vdb.FloatGrid, 'a "quoted" name', (0, 0, 0), (3, 3, 3), 1.0, 0.5)
    empty = vdb.FloatGrid()
    empty.name = "nothing"
    return write(tmp_path / "odd.vdb", [odd, empty])


def test_the_report_names_the_file_object_and_grids(cache_file):
    text = inspect(cache_file)
    assert text.returncode == 0, text.stderr
    assert text.stdout.startswith(f"== {cache_file}\n")
    assert "/vdb          VDBScene, object OstrelVDB::VDBObject" in text.stdout
    assert 'grid "density"\n  value type      float\n' in text.stdout
    assert "  active voxels   64 (recorded)\n" in text.stdout

    report = inspect("--json", cache_file)
    assert report.returncode == 0, report.stderr
    (f,) = json.loads(report.stdout)["files"]
    obj = VDBObject(cache_file)
    assert f["file"] == cache_file and f["sample"] is False
    assert f["object"]["type"] == "OstrelVDB::VDBObject" and f["object"]["unmodifiedFromFile"] is True
    assert f["object"]["hash"] == obj.hash()
    assert [l["path"] for l in f["hierarchy"]] == ["/", "/vdb"]
    assert [g["name"] for g in f["grids"]] == ["density", "vel"]
    density = f["grids"][0]
    assert density["valueType"] == "float" and density["activeVoxelCount"] == 64
    assert density["indexBox"] == {"empty": False, "min": [0, 0, 0], "max": [3, 3, 3]}
    assert density["metadata"]["file_voxel_count"] == 64
    assert "loadedActiveVoxelCount" not in density, "nothing is read without --load"

    loaded = inspect("--json", "--load", cache_file)
    assert loaded.returncode == 0, loaded.stderr
    (l,) = json.loads(loaded.stdout)["files"]
    assert [g["loadedActiveVoxelCount"] for g in l["grids"]] == [64, 64]
    assert l["object"]["hash"] == f["object"]["hash"], "the hash is taken before reading"


needs_tool = pytest.mark.skipif("OSTRELVDB_INSPECT" not in os.environ, reason="the C++ inspect tool is not built")


def tool(*args):
    """The C++ tool's run, its output as bytes."""
    return subprocess.run([os.environ["OSTRELVDB_INSPECT"], *args], capture_output=True, timeout=120)


# Every value type: float and Vec3s, those pyopenvdb does not wrap (int32, int64, double, Vec3i,
# Vec3d, points, and mask, whose values are bool), bool, an empty grid and a name to quote.
VALUE_TYPES = {"float", "vec3s", "int32", "int64", "double", "bool", "vec3i", "vec3d", "ptdataidx32"}


@needs_tool
@pytest.mark.parametrize("options", [[], ["--load"], ["--json"], ["--json", "--load"], ["--load", "--box", "-1,-1,-1,1.5,1.5,1.5"]],
                         ids=["text", "load", "json", "json-load", "box"])
def test_the_report_is_the_inspect_tools_byte_for_byte(options, cache_file, typed_file, points_file, odd_file):
    files = [cache_file, typed_file, points_file, odd_file]
    ours = run("-m", "OstrelVDB", *options, *files, text=False)
    theirs = tool(*options, *files)
    assert theirs.returncode == 0, theirs.stderr
    assert (ours.returncode, ours.stdout) == (theirs.returncode, theirs.stdout)
    assert ours.stderr == theirs.stderr == b""
    report = json.loads(tool("--json", "--load", *files).stdout)
    grids = [g for f in report["files"] for g in f["grids"]]
    assert {g["valueType"] for g in grids} == VALUE_TYPES and "mask" in [g["name"] for g in grids]
    assert all("loadedActiveVoxelCount" in g and "loadError" not in g for g in grids)


@needs_tool
def test_problems_and_help_are_the_inspect_tools(tmp_path, cache_file):
    text = tmp_path / "text.vdb"
    text.write_text("not a vdb file\n")
    files = [str(tmp_path / "missing.vdb"), str(text), cache_file]
    for args in (files, ["--json", "--load", *files], ["--help"], ["--preview-size", "0"], ["--bad"], ["--preview"]):
        ours = run("-m", "OstrelVDB", *args, text=False)
        theirs = tool(*args)
        # Only the program's name differs, in the help and at the start of each message.
        named = lambda output: output.replace(b"python3 -m OstrelVDB", b"ostrelvdb-inspect")
        assert (ours.returncode, named(ours.stdout), named(ours.stderr)) == (theirs.returncode, theirs.stdout, theirs.stderr), args


@needs_tool
def test_previews_are_the_inspect_tools(tmp_path, cache_file, odd_file, typed_file, points_file):
    # Names that need making safe, twice the same safe name, and the same pictures byte for byte,
    # of every value type.
    gs = []
    for name in ("a/b", ".hidden", "a_b", "\u00fc x"):
        gs.append(box_grid(vdb.FloatGrid, name, (0, 0, 0), (3, 3, 3), 1.0, 0.5))
    odd_names = write(tmp_path / "odd names.vdb", gs)
    files = [cache_file, odd_file, odd_names, typed_file, points_file]
    ours = inspect("--json", "--preview", str(tmp_path / "ours"), "--preview-size", "32", *files)
    theirs = subprocess.run([os.environ["OSTRELVDB_INSPECT"], "--json", "--preview", str(tmp_path / "theirs"), "--preview-size", "32", *files],
                            capture_output=True, text=True, timeout=120)
    assert ours.returncode == theirs.returncode == 0, ours.stderr
    paths = lambda doc: [g.get("preview") for f in json.loads(doc)["files"] for g in f["grids"]]
    assert [os.path.basename(p) for p in paths(ours.stdout)] == [os.path.basename(p) for p in paths(theirs.stdout)]
    assert "odd_names._hidden.png" in [os.path.basename(p) for p in paths(ours.stdout)]
    for mine, other in zip(paths(ours.stdout), paths(theirs.stdout)):
        with open(mine, "rb") as a, open(other, "rb") as b:
            assert a.read() == b.read(), mine


@pytest.fixture
def smoke_sequence(tmp_path):
    """Frames 1, 2, 4 and 5 of smoke.####.vdb: "vel" appears at 2, frame 4 is not a volume."""
    folder = tmp_path / "sim"
    folder.mkdir()
    density = lambda: box_grid(vdb.FloatGrid, "density", (0, 0, 0), (3, 3, 3), 1.0, 0.5)
    write(folder / "smoke.0001.vdb", [density()])
    write(folder / "smoke.0002.vdb", [density(), box_grid(vdb.Vec3SGrid, "vel", (-2, -2, -2), (1, 1, 1), (1.0, 0.0, 0.0), 0.25)])
    (folder / "smoke.0004.vdb").write_text("not a volume\n")
    write(folder / "smoke.0005.vdb", [density()])
    return folder


@needs_tool
def test_the_sequence_report_is_the_inspect_tools_byte_for_byte(smoke_sequence, cache_file):
    pattern = str(smoke_sequence / "smoke.####.vdb")
    frame = str(smoke_sequence / "smoke.0002.vdb")
    for args in ([pattern], ["--json", pattern], ["--sequence", frame, cache_file], ["--json", cache_file, "--", pattern]):
        ours = run("-m", "OstrelVDB", *args, text=False)
        theirs = tool(*args)
        named = lambda output: output.replace(b"python3 -m OstrelVDB", b"ostrelvdb-inspect")
        assert (ours.returncode, ours.stdout, named(ours.stderr)) == (theirs.returncode, theirs.stdout, theirs.stderr), args
        assert theirs.returncode == 1 and theirs.stderr.count(b"\n") == 1, "the damaged frame, once"
    (sequence,) = json.loads(tool("--json", pattern).stdout)["sequences"]
    assert (sequence["firstFrame"], sequence["lastFrame"], sequence["missing"], sequence["damaged"]) == (1, 5, [3], [4])
    assert {g["name"]: g["changes"] for g in sequence["grids"]} == {"density": [], "vel": [{"frame": 2, "change": "appears"}, {"frame": 5, "change": "vanishes"}]}
    assert OstrelVDB.inspectFiles(pattern) == json.loads(tool("--json", pattern).stdout)


def test_without_a_file_a_sample_is_inspected_and_removed():
    r = inspect()
    assert r.returncode == 0, r.stderr
    for expected in ('grid "surface"', 'grid "density"', '"fog volume"', '"level set"', "  (sample)"):
        assert expected in r.stdout
    sample = r.stdout.splitlines()[0][len("== ") : -len("  (sample)")]
    assert sample.endswith("sample.vdb") and not os.path.exists(os.path.dirname(sample))


def test_bad_files_and_command_lines(cache_file, tmp_path):
    missing = str(tmp_path / "missing.vdb")
    text = tmp_path / "text.vdb"
    text.write_text("not a vdb file\n")
    r = inspect(missing, str(text), cache_file)
    assert r.returncode == 1
    errors = r.stderr.splitlines()
    assert len(errors) == 2 and missing in errors[0] and "no such file" in errors[0] and str(text) in errors[1]
    assert f"== {cache_file}" in r.stdout and f"== {missing}" not in r.stdout
    assert json.loads(inspect("--json", missing).stdout)["files"][0]["error"] == "no such file"

    assert inspect("--no-such-option").returncode == 2
    assert inspect("--preview").returncode == 2
    help = inspect("--help")
    assert help.returncode == 0 and help.stdout.startswith("usage: python3 -m OstrelVDB")

    folder = tmp_path / "pictures"
    r = inspect("--json", "--preview", str(folder), cache_file)
    assert r.returncode == 0, r.stderr
    for g in json.loads(r.stdout)["files"][0]["grids"]:
        with open(g["preview"], "rb") as png:
            assert png.read(8) == b"\x89PNG\r\n\x1a\n"


# OstrelVDB.inspectFiles() and inspectCommandLine()


@needs_tool
def test_inspect_files_gives_the_tools_json_document_as_data(tmp_path, cache_file, typed_file, points_file):
    files = [cache_file, typed_file, points_file, str(tmp_path / "missing.vdb")]
    assert OstrelVDB.inspectFiles(files, load=True) == json.loads(tool("--json", "--load", *files).stdout)
    assert OstrelVDB.inspectFiles(pathlib.Path(cache_file)) == json.loads(tool("--json", cache_file).stdout)
    report = OstrelVDB.inspectFiles([cache_file.encode()], preview=tmp_path / "pictures", previewSize=16)
    assert report == json.loads(tool("--json", "--preview", str(tmp_path / "pictures"), "--preview-size", "16", cache_file).stdout)
    for g in report["files"][0]["grids"]:
        with open(g["preview"], "rb") as png:
            assert png.read(8) == b"\x89PNG\r\n\x1a\n"


@needs_tool
def test_inspect_files_takes_a_box_in_pyopenvdbs_form(tmp_path, cache_file, smoke_sequence):
    box = ((-1, -1, -1), (1.0 / 3.0, 1.5, 1.5))
    expected = json.loads(tool("--json", "--load", "--box", "-1,-1,-1,0.33333333333333331,1.5,1.5", cache_file).stdout)
    report = OstrelVDB.inspectFiles(cache_file, load=True, box=box)
    assert report == expected
    assert report["files"][0]["box"] == {"min": [-1.0, -1.0, -1.0], "max": [1.0 / 3.0, 1.5, 1.5], "sorted": True}
    assert all(g["boxRead"]["bytesRead"] > 0 for g in report["files"][0]["grids"])
    pattern = str(smoke_sequence / "smoke.####.vdb")
    sheets = OstrelVDB.inspectFiles(pattern, preview=tmp_path / "sheets", previewSize=16, box=box)
    (sequence,) = sheets["sequences"]
    assert [g["sheet"]["crossed"] for g in sequence["grids"]] == [[{"frame": 3, "why": "missing"}, {"frame": 4, "why": "damaged"}]] * 2
    for g in sequence["grids"]:
        with open(g["sheet"]["file"], "rb") as png:
            assert png.read(8) == b"\x89PNG\r\n\x1a\n"
    for bad in (((0, 0, 0), (1, 1)), ((0, 0, 0),), ((0, 0, float("nan")), (1, 1, 1))):
        with pytest.raises(ValueError):
            OstrelVDB.inspectFiles(cache_file, load=True, box=bad)
    with pytest.raises(ValueError, match="--box goes with --load or --preview DIR"):
        OstrelVDB.inspectFiles(cache_file, box=box)


def test_inspect_files_takes_names_as_names_and_refuses_bad_options(tmp_path, monkeypatch, cache_file):
    monkeypatch.chdir(tmp_path)
    os.symlink(cache_file, "-dash.vdb")
    (f,) = OstrelVDB.inspectFiles(["-dash.vdb"])["files"]
    assert f["file"] == "-dash.vdb" and "error" not in f and [g["name"] for g in f["grids"]] == ["density", "vel"]
    assert OstrelVDB.inspectFiles([]) == {"files": []}

    with pytest.raises(ValueError, match="--preview-size must be a whole number from 1 to 2048, not 0"):
        OstrelVDB.inspectFiles(cache_file, preview="pictures", previewSize=0)
    with pytest.raises(ValueError, match="--preview-size goes with --preview DIR"):
        OstrelVDB.inspectFiles(cache_file, previewSize=16)
    assert not os.path.exists("pictures")
    with pytest.raises(OSError, match="cannot create the preview folder " + re.escape(cache_file)):
        OstrelVDB.inspectFiles(cache_file, preview=cache_file)
    with pytest.raises(TypeError):
        OstrelVDB.inspectFiles([1])


def test_inspect_files_from_threads_at_once(cache_file, typed_file):
    # Built without the GIL: calls from several threads run side by side and agree.
    expected = OstrelVDB.inspectFiles([cache_file, typed_file], load=True)
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        reports = list(pool.map(lambda _: OstrelVDB.inspectFiles([cache_file, typed_file], load=True), range(8)))
    assert all(r == expected for r in reports)


def test_inspect_command_line_returns_status_text_and_messages(tmp_path, cache_file):
    status, out, err = OstrelVDB.inspectCommandLine(["--json", cache_file, str(tmp_path / "missing.vdb")], "mine")
    assert status == 1 and err == f"mine: {tmp_path / 'missing.vdb'}: no such file\n"
    assert [f["file"] for f in json.loads(out)["files"]] == [cache_file, str(tmp_path / "missing.vdb")]
    assert OstrelVDB.inspectCommandLine(["--help"])[1].startswith("usage: python3 -m OstrelVDB [--load]")
    assert OstrelVDB.inspectCommandLine(["--bad"]) == (2, "", "python3 -m OstrelVDB: unknown option --bad (see --help)\n")


# Import without pyopenvdb


def test_import_without_pyopenvdb_names_it():
    # None in sys.modules makes every import of pyopenvdb fail, as if it were not installed.
    r = run("-c", "import sys; sys.modules['pyopenvdb'] = None; import OstrelVDB")
    assert r.returncode == 1
    last = r.stderr.strip().splitlines()[-1]
    assert last.startswith("ImportError: OstrelVDB needs pyopenvdb")
    assert sys.executable in last and "was built for /" in last


# The installed distribution


def test_the_install_is_the_distribution_ostrelvdb(tmp_path):
    """The record an install writes beside the packages, as importlib.metadata and pip read it."""
    import shutil

    site = tmp_path / "site"
    for package in (Ostrel, OstrelVDB):
        shutil.copytree(os.path.dirname(package.__file__), site / package.__name__,
                        ignore=shutil.ignore_patterns("__pycache__"))
    script = os.path.join(os.path.dirname(__file__), "..", "..", "cmake", "OstrelVDBDistInfo.py")
    (site / "OstrelVDB-0.0.1.dist-info").mkdir()  # an earlier install's record goes
    assert run(script, str(site), OstrelVDB.__version__, "summary", ">=3.11").returncode == 0
    dist_info = site / f"OstrelVDB-{OstrelVDB.__version__}.dist-info"
    assert sorted(os.listdir(site)) == sorted(["Ostrel", "OstrelVDB", dist_info.name])
    assert sorted(os.listdir(dist_info)) == ["INSTALLER", "METADATA", "RECORD", "top_level.txt"]
    assert (dist_info / "top_level.txt").read_text().split() == ["Ostrel", "OstrelVDB"]
    code = ("import importlib.metadata as m, OstrelVDB; d = m.distribution('OstrelVDB');"
            "print(d.version == OstrelVDB.__version__, OstrelVDB.__file__.startswith(sys.argv[1]),"
            " sorted({f.parts[0] for f in d.files}), all(f.hash is None or f.hash.value for f in d.files))")
    shown = run("-c", "import sys;" + code, str(site), env={**os.environ, "PYTHONPATH": str(site)}, cwd=tmp_path)
    assert shown.stdout.split("[")[0].split() == ["True", "True"], shown.stderr
    assert f"'{dist_info.name}'" in shown.stdout and "'OstrelVDB'" in shown.stdout and shown.stdout.strip().endswith("True")
    listed = run("-m", "pip", "list", "--disable-pip-version-check", "--path", str(site), cwd=tmp_path)
    assert re.search(rf"^OstrelVDB +{re.escape(OstrelVDB.__version__)}$", listed.stdout, flags=re.M), listed.stdout + listed.stderr
