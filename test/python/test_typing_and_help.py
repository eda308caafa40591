# What a user sees of the modules before running anything: the README's example as pasted into the
# interpreter, mypy --strict on it and on a typical script, and help() of every call.
import inspect
import os
import pydoc
import re
import subprocess
import sys
import textwrap

import pytest

import Ostrel
import OstrelVDB

README = os.path.join(os.path.dirname(__file__), "..", "..", "README.md")


def readme_example():
    with open(README, encoding="utf-8") as file:
        text = file.read()
    blocks = re.findall(r"^```python\n(.*?)^```$", text, flags=re.S | re.M)
    assert blocks, "the README has a Python example"
    return blocks[0]


def test_the_readme_example_pastes_into_the_interpreter(tmp_path):
    # -i reads stdin as the interactive prompt does: a block must end in a blank line.
    run = subprocess.run([sys.executable, "-i", "-q"], input=readme_example(), capture_output=True, text=True,
                         cwd=tmp_path, timeout=120)
    assert "Error" not in run.stderr and "Traceback" not in run.stderr, run.stderr
    assert run.returncode == 0
    assert "True True True" in run.stdout


TYPICAL_SCRIPT = '''
import pathlib
import sys

import numpy
import numpy.typing

import Ostrel
import OstrelVDB


def densest(path: pathlib.Path) -> tuple[str, float]:
    best = ("", 0.0)
    with OstrelVDB.VDBObject(path) as volume:
        for name, descriptor in ((n, volume.descriptor(n)) for n in volume.keys()):
            if descriptor is None or descriptor["valueType"] != "float":
                continue
            values: numpy.typing.NDArray[numpy.float32] = volume.toArray(name)
            if values.size and float(values.max()) > best[1]:
                best = (name, float(values.max()))
            OstrelVDB.writePreviewPng(volume, name, path.with_suffix(".png"), size=64)
        count: int = volume.recordedMetadata(name)["file_voxel_count"] if name in volume else 0
        print(volume.closed, count, volume.bound(), len(volume.items()))
    return best


def from_scene(path: str) -> list[str]:
    scene = Ostrel.SceneInterface.create(path)
    location = scene.child("vdb")
    missing = scene.child("other", Ostrel.SceneInterface.MissingBehaviour.NullIfMissing)
    assert missing is None
    obj = location.readObject()
    assert isinstance(obj, OstrelVDB.VDBObject)
    hashes = [obj.hash(), scene.scene(["vdb"]).hash(Ostrel.SceneInterface.HashType.ObjectHash)]
    return hashes + location.childNames() + list(obj)


if __name__ == "__main__":
    print(densest(pathlib.Path(sys.argv[1])), from_scene(sys.argv[1]))
'''


@pytest.mark.parametrize("source", ["readme", "script"])
def test_mypy_strict_passes(tmp_path, source):
    (tmp_path / "checked.py").write_text(readme_example() if source == "readme" else TYPICAL_SCRIPT)
    # pyopenvdb ships no stubs: a user of mypy tells it so, as here.
    (tmp_path / "mypy.ini").write_text("[mypy]\nstrict = True\n[mypy-pyopenvdb]\nignore_missing_imports = True\n")
    run = subprocess.run([sys.executable, "-m", "mypy", "--config-file", "mypy.ini", "--no-incremental",
                          "--cache-dir", os.devnull, "checked.py"], capture_output=True, text=True, cwd=tmp_path, timeout=300)
    assert run.returncode == 0, run.stdout + run.stderr


def test_the_typical_script_runs(tmp_path, cache_file):
    (tmp_path / "script.py").write_text(TYPICAL_SCRIPT)
    run = subprocess.run([sys.executable, str(tmp_path / "script.py"), cache_file], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert "('density', 1.0)" in run.stdout and os.path.isfile(cache_file[:-4] + ".png")


def public_calls():
    """Every call of both modules a user reaches: functions, and the methods of their classes."""
    for module in (Ostrel, OstrelVDB):
        for name in module.__all__:
            value = getattr(module, name)
            if not inspect.isclass(value):
                yield f"{module.__name__}.{name}", name, value
                continue
            for attribute in vars(value):
                member = getattr(value, attribute)
                if callable(member) and not inspect.isclass(member) and (not attribute.startswith("_") or attribute in (
                        "__init__", "__len__", "__contains__", "__iter__", "__getitem__", "__delitem__", "__eq__", "__ne__",
                        "__repr__", "__enter__", "__exit__", "__copy__", "__deepcopy__")):
                    yield f"{module.__name__}.{name}.{attribute}", attribute, member
    yield "OstrelVDB.VDBObject.closed", "closed", OstrelVDB.VDBObject.closed


@pytest.mark.parametrize("qualified, name, call", list(public_calls()), ids=lambda v: v if isinstance(v, str) else "")
def test_every_call_is_documented_with_its_python_signature(qualified, name, call):
    doc = inspect.getdoc(call)
    assert doc, f"{qualified} has no description"
    for wrong in ("arg1", "arg2", "C++ signature", "std::", "(VDBObject)", "(SceneInterface)", "(object)"):
        assert wrong not in doc, f"{qualified}: {doc}"
    first = doc.splitlines()[0]
    if name == "closed" or "cannot be instantiated from Python" in doc:
        return
    # Boost.Python's functions have no signature of their own to show: theirs is the first line. The
    # package's own Python functions show theirs, and so do the ABC's views.
    if type(call).__name__ == "function" and type(call).__module__ == "Boost.Python":
        assert re.match(rf"{re.escape(name)}\((\)|[A-Za-z_]\w*)", first), f"{qualified}: {first!r}"


def test_pydoc_shows_no_unnamed_arguments():
    for target in (Ostrel.SceneInterface, Ostrel.Object, OstrelVDB.VDBObject, OstrelVDB):
        text = pydoc.render_doc(target, renderer=pydoc.plaintext)
        assert "arg1" not in text and "C++ signature" not in text, target
    # Methods are methods; the static ones are the static methods alone (and the __init__ of a class
    # that Python cannot make, which Boost.Python makes a builtin).
    for target, static in ((Ostrel.Object, ["__init__"]), (OstrelVDB.VDBObject, []),
                           (Ostrel.SceneInterface, ["__init__", "create", "supportedExtensions"])):
        text = pydoc.render_doc(target, renderer=pydoc.plaintext)
        section = text.split("Static methods defined here:")[1].split("-----")[0] if "Static methods defined here" in text else ""
        assert re.findall(r"^ \|  (\w+)\(", section, flags=re.M) == static, target
        assert "gridNames(...)" in text or target is not OstrelVDB.VDBObject


def test_all_names_every_public_name():
    for module in (Ostrel, OstrelVDB):
        public = {n for n in dir(module) if not n.startswith("_") and not inspect.ismodule(getattr(module, n))}
        assert set(module.__all__) == public, module
