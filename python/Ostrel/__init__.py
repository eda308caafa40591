# Everything the compiled module has (stubtest fails on a name the stubs lack).
from ._Ostrel import *  # noqa: F401,F403
from ._Ostrel import Object, SceneInterface
from ._Ostrel import __doc__  # noqa: F401 (the module's help)
from ._build import version as __version__

__all__ = ["Object", "SceneInterface"]

# Shown, pickled and checked by stubs as this package's own.
for _class in (Object, SceneInterface):
    _class.__module__ = __name__


def _copy(self):
    """copy.copy(obj) is obj.copy(): copies share what they can and read nothing."""
    return self.copy()


def _deepcopy(self, memo):
    """copy.deepcopy(obj) is obj.copy() too: editing a copy never changes the original."""
    return self.copy()


def _object_reduce(self):
    """Refuses pickling: only an unchanged OstrelVDB.VDBObject made from a file pickles (as its file name)."""
    # Without this, pickle would store an instance's empty __dict__ and load an object with no
    # framework object inside.
    raise TypeError(
        f"cannot pickle a framework object of type {self.typeName()}: only an unchanged OstrelVDB.VDBObject made"
        " from a file can be pickled (as its file name)"
    )


def _scene_reduce(self):
    """Refuses pickling: a scene is reopened from its file name and path."""
    raise TypeError(
        f"cannot pickle a SceneInterface (of {self.fileName()!r}): pickle the file name and the path, and reopen"
        " with SceneInterface.create()"
    )


Object.__copy__ = _copy
Object.__deepcopy__ = _deepcopy
Object.__reduce__ = _object_reduce
SceneInterface.__reduce__ = _scene_reduce
del _class
