import collections.abc as _abc
import sys as _sys

from . import _build

# The compiled module imports pyopenvdb as it loads, and Boost.Python would only say that the
# initialisation raised an unreported exception: say what is missing and for which interpreter.
try:
    import pyopenvdb as _pyopenvdb  # noqa: F401
except ImportError as _error:
    raise ImportError(
        f"OstrelVDB needs pyopenvdb (Debian's python3-openvdb), which this interpreter, {_sys.executable},"
        f" cannot import ({_error}); OstrelVDB was built for {_build.python}"
    ) from _error

# Everything the compiled module has (stubtest fails on a name the stubs lack).
from ._OstrelVDB import *  # noqa: F401,F403
from ._OstrelVDB import Sequence, VDBObject, writePreviewPng
from ._OstrelVDB import __doc__  # noqa: F401 (the module's help)

__version__ = _build.version
__all__ = ["Sequence", "VDBObject", "inspectFiles", "inspectCommandLine", "writePreviewPng"]

VDBObject.__module__ = __name__
Sequence.__module__ = __name__


def _reduce(self):
    """Pickles an unchanged object made from a file as its file name; loading opens the file again.

    The name is kept as given, so that the reopened object hashes and compares as this one; a
    relative name is resolved in the working folder of the process that loads it.
    """
    name = self.fileName()
    if not name:
        raise TypeError("cannot pickle a VDBObject that was not made from a file: it pickles as its file name")
    if not self.unmodifiedFromFile():
        raise TypeError(
            f"cannot pickle the VDBObject of {name!r}: it has changed since it was read, and it pickles as its"
            " file name, which would lose the changes; write its grids with pyopenvdb.write() and pickle an"
            " object of that file"
        )
    return (VDBObject, (name,))


VDBObject.__reduce__ = _reduce


def _enter(self):
    """with VDBObject(path) as obj: the object itself, closed at the end of the block."""
    return self


def _exit(self, *exception):
    """Closes the object (see close()); an exception of the block goes on."""
    self.close()


VDBObject.__enter__ = _enter
VDBObject.__exit__ = _exit

# A read-only mapping of names to grids (del obj[name] aside): the views and comparisons of the
# ABC itself, so that they behave as a dict's. Equality stays the object's own (its content).
VDBObject.keys = _abc.Mapping.keys
VDBObject.values = _abc.Mapping.values
VDBObject.items = _abc.Mapping.items
_abc.Mapping.register(VDBObject)
