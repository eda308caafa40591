# Fixtures of the Python tests: small .vdb files written by OpenVDB's own writer in a fresh folder.
import os
import subprocess

import pytest

import pyopenvdb as vdb


def box_grid(grid_type, name, lo, hi, value, voxel_size=1.0):
    """A grid whose voxels lo..hi (inclusive, per axis) are active with value."""
    grid = grid_type()
    grid.name = name
    grid.transform = vdb.createLinearTransform(voxelSize=voxel_size)
    grid.fill(lo, hi, value, active=True)
    # fill() makes tiles where it can; voxels make the grid's content a real tree.
    accessor = grid.getAccessor()
    accessor.setValueOn(lo, value)
    return grid


def write(path, grids):
    vdb.write(str(path), grids=grids)
    return str(path)


@pytest.fixture
def cache_file(tmp_path):
    """A file with a float grid "density" (4x4x4 voxels, voxel size 0.5) and a Vec3S grid "vel"."""
    return write(tmp_path / "cache.vdb", [
        box_grid(vdb.FloatGrid, "density", (0, 0, 0), (3, 3, 3), 1.0, 0.5),
        box_grid(vdb.Vec3SGrid, "vel", (-2, -2, -2), (1, 1, 1), (1.0, 0.0, 0.0), 0.25),
    ])


def written_by(variable, path, *arguments):
    """The file the small C++ program that the environment variable names writes (for grid types
    pyopenvdb cannot make)."""
    writer = os.environ.get(variable)
    if not writer:
        pytest.skip(f"{variable} names no writer; ctest sets it")
    subprocess.run([writer, str(path), *arguments], check=True)
    return str(path)


@pytest.fixture
def typed_file(tmp_path):
    """A file with grids of types pyopenvdb does not wrap, each named after its type."""
    return written_by("OSTRELVDB_WRITE_GRID_TYPES", tmp_path / "types.vdb")


@pytest.fixture
def points_file(tmp_path):
    """A file with a points grid "points" of three points."""
    return written_by("OSTRELVDB_WRITE_POINTS", tmp_path / "points.vdb", "0", "0", "0", "3", "1", "0", "-2", "5", "4")


def value_at(grid, xyz):
    return grid.getConstAccessor().getValue(xyz)
