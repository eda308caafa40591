# Grid previews: the PNGs the inspect tool writes, decoded with PIL, and obj.preview() in Python.
import errno
import json
import math
import os
import subprocess

import numpy as np
import pytest
from PIL import Image

import OstrelVDB
import pyopenvdb as vdb

from conftest import box_grid, write

GAP = 4  # frame columns between two views


def tool(*arguments):
    path = os.environ.get("OSTRELVDB_INSPECT")
    if not path:
        pytest.skip("OSTRELVDB_INSPECT names no inspect tool; ctest sets it")
    run = subprocess.run([path, "--json", *arguments], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    return json.loads(run.stdout)


def previews(report):
    """Grid name to decoded PNG (height x width x 3) of the tool's report on one file."""
    return {g["name"]: np.asarray(Image.open(g["preview"]).convert("RGB")) for g in report["files"][0]["grids"]}


@pytest.fixture
def background(tmp_path):
    """The colour of an empty grid's picture, which is the background of every view."""
    empty = vdb.FloatGrid()
    empty.name = "nothing"
    image = OstrelVDB.VDBObject(write(tmp_path / "empty.vdb", [empty])).preview("nothing")
    return tuple(image[0, 0])


def lit(view, background):
    return np.any(view != np.array(background, dtype=np.uint8), axis=2)


def luminance(pixels):
    return pixels[..., 0] * 0.3 + pixels[..., 1] * 0.59 + pixels[..., 2] * 0.11


class TestSample:
    """The sample of the tool without a file: the level-set sphere "surface" and its fog "density"."""

    @pytest.fixture(scope="class")
    def images(self, tmp_path_factory):
        folder = tmp_path_factory.mktemp("previews")
        report = tool("--preview", str(folder / "new" / "folder"))
        names = sorted(os.path.basename(g["preview"]) for g in report["files"][0]["grids"])
        assert names == ["sample.density.png", "sample.surface.png"]
        return previews(report)

    @pytest.mark.parametrize("grid", ["surface", "density"])
    def test_each_view_is_a_disc_bright_inside_and_dark_in_the_corners(self, images, background, grid):
        image = images[grid]
        height, width, _ = image.shape
        # A sphere's box is a cube: three square views, the longest side at most 256 pixels.
        assert 200 <= height <= 256 and width == 3 * height + 2 * GAP
        for index in range(3):
            left = index * (height + GAP)
            view = image[:, left:left + height]
            on = lit(view, background)
            corner = height // 8
            for rows, columns in [(slice(0, corner), slice(0, corner)), (slice(0, corner), slice(-corner, None)),
                                  (slice(-corner, None), slice(0, corner)), (slice(-corner, None), slice(-corner, None))]:
                assert not on[rows, columns].any(), (grid, index)
            # Round: every pixel well inside the disc of the lit area is lit, none well outside it.
            ys, xs = np.nonzero(on)
            cy, cx = ys.mean(), xs.mean()
            assert abs(cy - (height - 1) / 2) < 2 and abs(cx - (height - 1) / 2) < 2
            radius = math.sqrt(on.sum() / math.pi)
            y, x = np.mgrid[0:height, 0:height]
            distance = np.hypot(y - cy, x - cx)
            assert on[distance < 0.9 * radius].all(), (grid, index)
            assert not on[distance > 1.1 * radius + 2].any(), (grid, index)
            assert luminance(view[distance < 0.3 * radius]).mean() > 150, (grid, index)

    def test_the_surface_is_shaded_brighter_where_nearer(self, images, background):
        view = images["surface"][:, :images["surface"].shape[0]]
        middle = view.shape[0] // 2
        row = luminance(view[middle])
        on = np.nonzero(lit(view[middle:middle + 1], background)[0])[0]
        assert row[middle] > row[on[0] + 2] + 60

    def test_a_size_bounds_the_views(self, tmp_path):
        report = tool("--preview", str(tmp_path), "--preview-size", "40")
        for image in previews(report).values():
            assert image.shape[0] <= 40 and image.shape[1] == 3 * image.shape[0] + 2 * GAP


def test_an_empty_grid_gives_one_colour(tmp_path):
    empty = vdb.FloatGrid()
    empty.name = "nothing"
    path = write(tmp_path / "empty.vdb", [empty])
    image = previews(tool("--preview", str(tmp_path / "out"), path))["nothing"]
    assert image.shape == (256, 3 * 256 + 2 * GAP, 3)
    assert len(np.unique(image.reshape(-1, 3), axis=0)) == 1


def test_a_points_grid_marks_the_pixels_of_its_points(tmp_path, background):
    writer = os.environ.get("OSTRELVDB_WRITE_POINTS")
    if not writer:
        pytest.skip("OSTRELVDB_WRITE_POINTS names no writer; ctest sets it")
    points = [(0, 0, 0), (12, 0, 0), (0, 6, 0), (0, 0, 3), (5, 2, 1)]
    path = str(tmp_path / "points.vdb")
    subprocess.run([writer, path, *(str(c) for p in points for c in p)], check=True)
    image = previews(tool("--preview", str(tmp_path / "out"), path))["points"]

    # The box is 13 x 7 x 4 voxels, one bin each, enlarged 256 // 13 times.
    scale, bins = 256 // 13, (13, 7, 4)
    views = [  # bins across and down, and a point's bin
        (bins[2], bins[1], lambda x, y, z: (bins[2] - 1 - z, bins[1] - 1 - y)),  # along x: z to the left, y up
        (bins[0], bins[2], lambda x, y, z: (x, z)),  # along y: x to the right, z down
        (bins[0], bins[1], lambda x, y, z: (x, bins[1] - 1 - y)),  # along z: x to the right, y up
    ]
    assert image.shape[:2] == (bins[1] * scale, (2 * bins[0] + bins[2]) * scale + 2 * GAP)
    left = 0
    for index, (columns, rows, block) in enumerate(views):
        view = image[:rows * scale, left:left + columns * scale]
        expected = np.zeros((rows, columns), dtype=bool)
        for p in points:
            column, row = block(*p)
            expected[row, column] = True
        on = lit(view, background)
        assert (on == np.kron(expected, np.ones((scale, scale), dtype=bool))).all(), index
        left += columns * scale + GAP


class TestPythonPreview:
    def test_a_preview_reads_without_changing_the_object(self, cache_file):
        obj = OstrelVDB.VDBObject(cache_file)
        before = obj.hash()
        image = obj.preview("density")
        assert image.dtype == np.uint8 and image.ndim == 3 and image.shape[2] == 3
        assert image.shape[1] == 3 * image.shape[0] + 2 * GAP
        image[0, 0] = 0  # the caller's own array
        assert obj.unmodifiedFromFile()
        assert obj.hash() == before
        changed = OstrelVDB.VDBObject(cache_file)
        changed.insertGrid(box_grid(vdb.FloatGrid, "extra", (0, 0, 0), (2, 2, 2), 3.0))
        hashed = changed.hash()
        changed.preview("extra")
        changed.preview("vel")
        assert changed.hash() == hashed

    @pytest.mark.parametrize("name", ["float", "int64", "double", "vec3i", "mask"])
    def test_types_pyopenvdb_does_not_wrap_have_pictures_too(self, typed_file, background, name):
        # Two active voxels side by side along x, (1, 2, 3) and (2, 2, 3): the view along x is one
        # bin, those along y and z two, all on one scale.
        image = OstrelVDB.VDBObject(typed_file).preview(name)
        assert image.shape == (128, 128 + 2 * 256 + 2 * GAP, 3)
        along_x = image[:, :128]
        assert lit(along_x, background).all()
        red, green, blue = (int(c) for c in along_x[64, 64])
        # Active voxels are green, the larger value on the yellow end of the heat ramp.
        assert (green > red and green > blue) == (name == "mask"), (red, green, blue)
        for start in (128 + GAP, 128 + 256 + 2 * GAP):
            assert lit(image[:, start:start + 256], background).any(), start

    def test_the_array_is_the_png(self, cache_file, tmp_path):
        obj = OstrelVDB.VDBObject(cache_file)
        path = str(tmp_path / "vel.png")
        OstrelVDB.writePreviewPng(obj, "vel", path, size=64)
        assert (np.asarray(Image.open(path).convert("RGB")) == obj.preview("vel", 64)).all()

    def test_bad_names_sizes_and_paths(self, cache_file, tmp_path):
        obj = OstrelVDB.VDBObject(cache_file)
        with pytest.raises(KeyError, match="absent"):
            obj.preview("absent")
        with pytest.raises(KeyError):
            OstrelVDB.writePreviewPng(obj, "absent", str(tmp_path / "x.png"))
        with pytest.raises(ValueError, match="^size must be from 1 to 2048, not 0$"):
            obj.preview("density", 0)
        with pytest.raises(FileNotFoundError) as error:
            OstrelVDB.writePreviewPng(obj, "density", str(tmp_path / "no" / "such" / "x.png"))
        assert (error.value.errno, error.value.filename) == (errno.ENOENT, str(tmp_path / "no" / "such" / "x.png"))
        assert obj.unmodifiedFromFile()
