# Stubs of the OstrelVDB module: the volume object. Checked against the built module by mypy's
# stubtest (a test of the build).
import os
from collections.abc import ItemsView, KeysView, ValuesView
from types import TracebackType
from typing import Any, ClassVar, Iterable, Iterator, TypeVar, overload
from typing import Sequence as _Sequence

import numpy
import numpy.typing

from Ostrel import Object, _BoostPythonClass

__version__: str
__all__ = ["Sequence", "VDBObject", "inspectFiles", "inspectCommandLine", "writePreviewPng"]

# A pyopenvdb grid (FloatGrid, BoolGrid, Vec3SGrid); pyopenvdb has no stubs of its own.
_Grid = Any
_Path = str | bytes | os.PathLike[str] | os.PathLike[bytes]
_Vector = tuple[float, float, float]
_Coord = tuple[int, int, int]
_T = TypeVar("_T")
_Self = TypeVar("_Self", bound="VDBObject")

class VDBObject(Object):
    """The named OpenVDB grids of a file, read lazily, hashed and copied on write."""

    __instance_size__: ClassVar[int]

    @overload
    def __init__(self) -> None: ...
    @overload
    def __init__(self, fileName: _Path) -> None: ...
    def gridNames(self) -> list[str]: ...
    def findGrid(self, name: str) -> _Grid | None: ...
    def readGrid(self, name: str, box: tuple[_Vector, _Vector]) -> _Grid:
        """readGrid(self, name, box) -> pyopenvdb grid

        A new grid of that name clipped to the world-space box ((xmin, ymin, zmin), (xmax, ymax,
        zmax)), as OpenVDB's clipped read of the file gives it. A grid still to be read reads only
        the nodes that meet the box and stays to be read. KeyError when absent.
        """
        ...
    def insertGrid(self, grid: _Grid) -> None: ...
    def removeGrid(self, name: str) -> None: ...
    def descriptor(self, name: str) -> dict[str, Any] | None: ...
    def metadata(self, name: str) -> dict[str, Any]: ...
    def recordedMetadata(self, name: str) -> dict[str, Any]: ...
    def bound(self) -> tuple[_Vector, _Vector] | None: ...
    def fileName(self) -> str: ...
    def unmodifiedFromFile(self) -> bool: ...
    def close(self) -> None: ...
    @property
    def closed(self) -> bool: ...
    def __enter__(self: _Self) -> _Self: ...
    def __exit__(
        self, *exception: type[BaseException] | BaseException | TracebackType | None
    ) -> None: ...
    def __reduce__(self) -> tuple[type[VDBObject], tuple[str]]: ...
    def __repr__(self) -> str: ...

    # A container of grids by name.
    def __len__(self) -> int: ...
    def __contains__(self, name: object) -> bool: ...
    def __iter__(self) -> Iterator[str]: ...
    def __getitem__(self, name: str) -> _Grid: ...
    def __delitem__(self, name: str) -> None: ...
    @overload
    def get(self, name: str) -> _Grid | None: ...
    @overload
    def get(self, name: str, default: _T) -> _Grid | _T: ...
    def keys(self) -> KeysView[str]: ...
    def values(self) -> ValuesView[_Grid]: ...
    def items(self) -> ItemsView[str, _Grid]: ...

    # Reading without editing, for every grid type.
    def toArray(self, name: str, ijk: _Coord | None = None, shape: _Coord | None = None) -> numpy.typing.NDArray[Any]: ...
    def sample(self, name: str, coords: numpy.typing.ArrayLike) -> numpy.typing.NDArray[Any]: ...
    def evalMinMax(self, name: str) -> tuple[Any, Any] | None: ...
    def activeVoxelBoundingBox(self, name: str) -> tuple[_Coord, _Coord] | None: ...
    def preview(self, name: str, size: int = 256) -> numpy.typing.NDArray[numpy.uint8]: ...

    # The file's own identity and metadata.
    def fileUuid(self) -> str: ...
    def fileMetadata(self) -> dict[str, Any]: ...

def writePreviewPng(obj: VDBObject, name: str, path: _Path, size: int = 256) -> None: ...

class Sequence(metaclass=_BoostPythonClass):
    """Sequence(pattern_or_path)

    The frames of a cache, one .vdb file per frame, indexed at once from their descriptors:
    len(seq), iteration over the frame numbers, frame in seq, seq[frame] (that frame's VDBObject).
    """

    __instance_size__: ClassVar[int]

    def __init__(self, pattern_or_path: _Path) -> None:
        """__init__(self, pattern_or_path)

        Lists the folder of a pattern with a frame placeholder (####, %04d, $F4, $F), or of one
        frame's file name, and scans every frame's descriptors on C++ threads, without the GIL.
        """
    def __len__(self) -> int: ...
    def __contains__(self, frame: object) -> bool: ...
    def __iter__(self) -> Iterator[int]: ...
    def __getitem__(self, frame: int) -> VDBObject:
        """__getitem__(self, frame) -> VDBObject

        The frame's VDBObject, opened now; KeyError for a frame not found.
        """
    def __repr__(self) -> str: ...
    @property
    def frames(self) -> list[int]:
        """Every frame found, read or not, increasing."""
    @property
    def missing(self) -> list[int]:
        """The frames between the first and the last that no file stands for."""
    @property
    def failed(self) -> dict[int, str]:
        """The frames that could not be read, with their errors."""
    def bound(self) -> tuple[_Vector, _Vector] | None:
        """bound(self) -> tuple[tuple[float, float, float], tuple[float, float, float]] | None

        The union of every read frame's world bound, None when empty.
        """
    def refresh(self) -> None:
        """refresh(self) -> None

        Lists the folder again: scans the frames that appeared or whose files changed, drops the
        frames that went.
        """
    def index(self) -> dict[int, dict[str, Any]]:
        """index(self) -> dict[int, dict[str, Any]]

        The index as plain data, by frame: file, error, uuid, size, mtimeNs, bound, and grids with
        name, gridType, gridClass, voxelSize, indexBox and activeVoxelCount. Reads nothing.
        """

# The inspect report, as ostrelvdb-inspect builds and prints it.
def inspectFiles(
    files: _Path | Iterable[_Path],
    load: bool = False,
    preview: _Path | None = None,
    previewSize: int | None = None,
    box: tuple[tuple[float, float, float], tuple[float, float, float]] | None = None,
) -> dict[str, Any]:
    """inspectFiles(files, load=False, preview=None, previewSize=None, box=None) -> dict

    The report of the files (a name with a frame placeholder is a sequence) as the data of the
    JSON document `ostrelvdb-inspect --json` prints.
    """

def inspectCommandLine(arguments: _Sequence[_Path], program: str = "python3 -m OstrelVDB") -> tuple[int, str, str]:
    """inspectCommandLine(arguments, program='python3 -m OstrelVDB') -> tuple[int, str, str]

    Runs the inspect command line; its exit status, the text it printed and its messages.
    """
