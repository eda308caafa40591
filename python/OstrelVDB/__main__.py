"""python3 -m OstrelVDB: the inspect tool's report of .vdb files, for those without the C++ tool.

Prints what ostrelvdb-inspect prints, as text or as the same JSON document, from the same calls
made through the Python modules.
"""

import json
import math
import os
import sys
import tempfile

import pyopenvdb  # type: ignore[import]  # (no stubs of its own)

# By module, so that the names are not this module's own (to stubtest among others).
import Ostrel
import OstrelVDB

TOOL = "python3 -m OstrelVDB"

USAGE = """usage: python3 -m OstrelVDB [--load] [--json] [--preview DIR [--preview-size N]] [FILE.vdb ...]

Opens each file through the scene layer and prints its hierarchy, bound, object, grids (name,
value type, voxel size, recorded index box and active voxel count), each grid's metadata, the
memory accounted and the object's and scene's hashes, as ostrelvdb-inspect does. Each file is
opened once, and nothing but the grid descriptors is read unless --load or --preview is given.
Without a file, a sample with a level-set sphere and a fog volume is written to a new temporary
folder and inspected.

  --load            also read each grid and report its real active voxel count and index box; a
                    grid that cannot be read is reported as such, with the rest of the file
  --json            print one JSON document instead of text
  --preview DIR     write a PNG picture of each grid into DIR (needs VDBObject.preview())
  --preview-size N  the longest side of each picture, in pixels (default 256)
  --help            print this help

Exit status: 0 when every file (and with --load every grid) could be read, 1 otherwise, 2 for a
bad command line.
"""

HASH_KINDS = [
    ("transform", Ostrel.SceneInterface.HashType.TransformHash),
    ("attributes", Ostrel.SceneInterface.HashType.AttributesHash),
    ("bound", Ostrel.SceneInterface.HashType.BoundHash),
    ("object", Ostrel.SceneInterface.HashType.ObjectHash),
    ("childNames", Ostrel.SceneInterface.HashType.ChildNamesHash),
    ("hierarchy", Ostrel.SceneInterface.HashType.HierarchyHash),
]

# The scene type of a .vdb file's locations, for a binding that does not say it.
VDB_SCENE_TYPE = "VDBScene"


def clipped(message):
    """OpenVDB puts whatever it was reading into its messages: keep them to a terminal's size."""
    data = message.encode("utf-8", "replace")
    limit = 400
    if len(data) <= limit:
        return message
    return data[:limit].decode("utf-8", "ignore") + f"... ({len(data)} bytes in all)"


def message_of(error):
    return clipped(str(error) or type(error).__name__)


# Report values


def json_number(value):
    """A float as the C++ tool's JSON writer gives it: NaN and infinities become null."""
    return value if math.isfinite(value) else None


def describe_datum(value):
    """A metadata member as JSON: a number, string, bool or array, or "<type>" for other kinds."""
    if isinstance(value, (str, bool, int)):
        return value
    if isinstance(value, float):
        return json_number(value)
    if isinstance(value, tuple) and len(value) == 3 and all(isinstance(c, int) for c in value):
        return list(value)
    if isinstance(value, tuple):
        return "<M44dData>"
    if isinstance(value, dict):
        return "<CompoundObject>"
    if value is None:
        return "<null>"
    type_name = getattr(value, "typeName", None)
    return f"<{type_name() if type_name else type(value).__name__}>"


def box_empty(box):
    """OpenVDB records an empty grid's index box as min INT_MAX, max INT_MIN."""
    low, high = box
    return any(l > h for l, h in zip(low, high))


def walk(location, out):
    path = "/" + "/".join(location.path())
    type_name = getattr(location, "typeName", None)
    entry = {
        "path": path,
        "type": type_name() if type_name else VDB_SCENE_TYPE,
        "object": None,
        "hashes": {label: location.hash(kind, 0.0) for label, kind in HASH_KINDS},
    }
    if location.hasObject():
        obj = location.readObject(0.0)
        entry["object"] = obj.typeName() if obj is not None else "null"
    out.append(entry)
    for name in location.childNames():
        walk(location.child(name), out)


def describe_grid(vdb, name):
    """What the grid's descriptor and recorded metadata say; reads nothing."""
    grid = {"name": name, "valueType": "", "voxelSize": (0.0, 0.0, 0.0), "box": None, "voxels": None}
    descriptor = vdb.descriptor(name)
    if descriptor:
        grid["valueType"] = descriptor["valueType"]
        grid["voxelSize"] = descriptor["voxelSize"]
    metadata = vdb.recordedMetadata(name) or {}
    grid["metadata"] = {key: describe_datum(value) for key, value in metadata.items()}
    low, high = metadata.get("file_bbox_min"), metadata.get("file_bbox_max")
    if isinstance(low, tuple) and isinstance(high, tuple) and len(low) == 3 and len(high) == 3:
        grid["box"] = (low, high)
    count = metadata.get("file_voxel_count")
    if isinstance(count, int) and not isinstance(count, bool):
        grid["voxels"] = count
    return grid


def load_grid(vdb, grid):
    """Reads the grid and records what it holds, or why it could not be read."""
    try:
        found = vdb.findGrid(grid["name"])
        grid["loadedVoxels"] = found.activeVoxelCount()
        grid["loadedBox"] = found.evalActiveVoxelBoundingBox()
    except Exception as error:  # a damaged grid, or a type pyopenvdb does not wrap
        grid["loadError"] = message_of(error)


def inspect(report, load, preview):
    root = Ostrel.SceneInterface.create(report["file"], Ostrel.SceneInterface.OpenMode.Read)
    walk(root, report["hierarchy"])
    try:
        report["bound"] = root.readBound(0.0)
    except Exception as error:
        # A grid written without statistics has no recorded bounds; the rest is still worth seeing.
        report["boundError"] = message_of(error)

    child = root.child("vdb", Ostrel.SceneInterface.MissingBehaviour.NullIfMissing)
    vdb = child.readObject(0.0) if child is not None else None
    if not isinstance(vdb, OstrelVDB.VDBObject):
        raise RuntimeError("the scene has no VDBObject at /vdb")
    report["object"] = {
        "type": vdb.typeName(),
        "typeId": vdb.typeId(),
        "unmodifiedFromFile": vdb.unmodifiedFromFile(),
        "memoryUsage": vdb.memoryUsage(),
        "hash": vdb.hash(),
    }
    for name in sorted(vdb.gridNames()):
        grid = describe_grid(vdb, name)
        report["grids"].append(grid)
        if load:
            load_grid(vdb, grid)
        if preview:
            preview.write(vdb, report["file"], grid)
    if load:
        report["object"]["memoryUsageLoaded"] = vdb.memoryUsage()


# Pictures


class Previews:
    """Writes each grid's picture into a folder as a PNG file, named as the C++ tool names it."""

    def __init__(self, folder, size):
        self.folder = folder
        self.size = size
        self.used = set()

    @staticmethod
    def safe_name(name):
        """Letters, digits and a few marks; anything else (a '/', a space, a byte of a multi-byte
        character) becomes '_', as does a leading '.'."""
        kept = b"-_.+=,@"
        safe = "".join(chr(c) if c < 0x80 and (chr(c).isalnum() or c in kept) else "_" for c in name.encode("utf-8", "surrogateescape")[:80])
        if not safe:
            return "_"
        return "_" + safe[1:] if safe[0] == "." else safe

    def claim(self, file, grid):
        """A new file in the folder for the file's grid, numbered when the same safe names were given before."""
        stem = os.path.splitext(os.path.basename(file))[0]
        base = f"{self.safe_name(stem)}.{self.safe_name(grid)}"
        name, n = base + ".png", 2
        while name in self.used:
            name, n = f"{base}-{n}.png", n + 1
        self.used.add(name)
        return os.path.join(self.folder, name)

    def write(self, vdb, file, grid):
        try:
            path = self.claim(file, grid["name"])
            # libpng writes the file, through the module, as the C++ tool does.
            OstrelVDB.writePreviewPng(vdb, grid["name"], path, size=self.size)
            grid["preview"] = path
        except Exception as error:
            grid["previewError"] = message_of(error)


# Output


def text_number(value):
    """A number as C++ streams print one by default (six significant digits)."""
    return "%g" % value


def text_vector(v):
    return "(" + ", ".join(text_number(c) for c in v) + ")"


def box_text(box):
    return "empty" if box_empty(box) else f"{text_vector(box[0])} to {text_vector(box[1])}"


def padded(text, width):
    """The text followed by spaces up to width (in bytes), or by one space when it is as wide already."""
    size = len(text.encode("utf-8", "replace"))
    return text + " " * (width - size if size < width else 1)


def json_text(value):
    return json.dumps(value, ensure_ascii=False)


def datum_text(value):
    """A metadata value for people: strings quoted as JSON does, numbers and vectors plain."""
    if isinstance(value, list):
        return "(" + ", ".join(datum_text(c) for c in value) + ")"
    if isinstance(value, float):
        return text_number(value)
    return json_text(value)


def print_text(r, out):
    out.write(f"== {r['file']}{'  (sample)' if r['sample'] else ''}\n")
    out.write("hierarchy\n")
    for l in r["hierarchy"]:
        out.write(f"  {padded(l['path'], 14)}{l['type']}")
        if l["object"] is not None:
            out.write(f", object {l['object']}")
        out.write("\n")
    if "boundError" in r:
        out.write(f"bound           unavailable: {r['boundError']}\n")
    elif r["bound"] is None:
        out.write("bound           empty\n")
    else:
        out.write(f"bound           {text_vector(r['bound'][0])} to {text_vector(r['bound'][1])}\n")
    o = r["object"]
    count = len(r["grids"])
    out.write(
        f"object          {o['type']} (type id {o['typeId']}), {count} {'grid' if count == 1 else 'grids'}"
        f"{', unmodified from file' if o['unmodifiedFromFile'] else ', modified'}\n"
    )
    out.write(f"memory          {o['memoryUsage']} bytes accounted")
    if "memoryUsageLoaded" in o:
        out.write(f", {o['memoryUsageLoaded']} after loading")
    out.write("\n")
    out.write(f"object hash     {o['hash']}\n")

    for g in r["grids"]:
        out.write(f"grid {json_text(g['name'])}\n")
        out.write(f"  value type      {g['valueType']}\n")
        out.write(f"  voxel size      {text_vector(g['voxelSize'])}\n")
        out.write(f"  index box       {box_text(g['box']) + ' (recorded)' if g['box'] else 'not recorded'}\n")
        if "loadedBox" in g:
            out.write(f"                  {box_text(g['loadedBox'])} (loaded)\n")
        out.write(f"  active voxels   {str(g['voxels']) + ' (recorded)' if g['voxels'] is not None else 'not recorded'}\n")
        if "loadedVoxels" in g:
            out.write(f"                  {g['loadedVoxels']} (loaded)\n")
        if "loadError" in g:
            out.write(f"  not readable    {g['loadError']}\n")
        if "preview" in g:
            out.write(f"  preview         {g['preview']}\n")
        if "previewError" in g:
            out.write(f"  no preview      {g['previewError']}\n")
        out.write("  metadata\n")
        for key, value in g["metadata"].items():
            out.write(f"    {padded(key, 24)}{datum_text(value)}\n")

    line = padded("scene hashes", 16) + "".join(padded(l["path"], 34) for l in r["hierarchy"])
    out.write(line.rstrip(" ") + "\n")
    for k, (label, _) in enumerate(HASH_KINDS):
        line = "  " + padded(label, 14) + "".join(padded(list(l["hashes"].values())[k], 34) for l in r["hierarchy"])
        out.write(line.rstrip(" ") + "\n")


def json_box(box):
    """{"empty": true} for an empty box, else {"empty": false, "min": [...], "max": [...]}."""
    if box_empty(box):
        return {"empty": True}
    return {"empty": False, "min": list(box[0]), "max": list(box[1])}


def json_report(r):
    file = {"file": r["file"], "sample": r["sample"]}
    if "error" in r:
        file["error"] = r["error"]
        return file
    file["hierarchy"] = r["hierarchy"]
    if "boundError" in r:
        file["bound"] = None
        file["boundError"] = r["boundError"]
    elif r["bound"] is None:
        file["bound"] = {"empty": True}
    else:
        low, high = r["bound"]
        file["bound"] = {"empty": False, "min": [json_number(c) for c in low], "max": [json_number(c) for c in high]}
    o = r["object"]
    obj = {key: o[key] for key in ("type", "typeId", "unmodifiedFromFile", "memoryUsage")}
    if "memoryUsageLoaded" in o:
        obj["memoryUsageLoaded"] = o["memoryUsageLoaded"]
    obj["hash"] = o["hash"]
    file["object"] = obj

    grids = []
    for g in r["grids"]:
        grid = {
            "name": g["name"],
            "valueType": g["valueType"],
            "voxelSize": [json_number(c) for c in g["voxelSize"]],
            "indexBox": json_box(g["box"]) if g["box"] else None,
            "activeVoxelCount": g["voxels"],
        }
        if "loadedVoxels" in g:
            grid["loadedActiveVoxelCount"] = g["loadedVoxels"]
            grid["loadedIndexBox"] = json_box(g["loadedBox"])
        if "loadError" in g:
            grid["loadError"] = g["loadError"]
        if "preview" in g:
            grid["preview"] = g["preview"]
        if "previewError" in g:
            grid["previewError"] = g["previewError"]
        grid["metadata"] = g["metadata"]
        grids.append(grid)
    file["grids"] = grids
    return file


# The sample


def write_sample(folder):
    """A level-set sphere "surface" and the fog volume "density" made from it."""
    surface = pyopenvdb.createLevelSetSphere(radius=1.0, center=(0, 0, 0), voxelSize=0.05)
    surface.name = "surface"
    # OpenVDB's sdfToFogVolume, which pyopenvdb lacks: 0 outside, rising to 1 at the band's
    # inner edge, 1 over the interior tiles; only what is inside stays active.
    density = surface.deepCopy()
    density.name = "density"
    band = surface.background
    for item in density.iterAllValues():
        inside = item.value < 0.0
        item.value = min(1.0, -item.value / band) if inside else 0.0
        item.active = inside
    density.background = 0.0
    density.gridClass = pyopenvdb.GridClass.FOG_VOLUME
    density.pruneInactive()
    path = os.path.join(folder, "sample.vdb")
    pyopenvdb.write(path, grids=[surface, density])
    return path


def new_report(file, sample=False):
    return {"file": file, "sample": sample, "hierarchy": [], "bound": None, "grids": []}


def main(argv):
    load = as_json = False
    preview_folder = None
    preview_size = 256
    files = []
    args = iter(argv)
    for arg in args:
        if arg in ("--help", "-h"):
            sys.stdout.write(USAGE)
            return 0
        elif arg == "--load":
            load = True
        elif arg == "--json":
            as_json = True
        elif arg in ("--preview", "--preview-size"):
            value = next(args, None)
            if value is None:
                sys.stderr.write(f"{TOOL}: {arg} needs a value (see --help)\n")
                return 2
            if arg == "--preview":
                preview_folder = value
            elif not value.isdigit() or int(value) < 1:
                sys.stderr.write(f"{TOOL}: --preview-size takes a whole number of pixels, not {clipped(value)}\n")
                return 2
            else:
                preview_size = int(value)
        elif arg == "--":
            files.extend(args)
        elif len(arg) > 1 and arg.startswith("-"):
            sys.stderr.write(f"{TOOL}: unknown option {clipped(arg)} (see --help)\n")
            return 2
        else:
            files.append(arg)

    preview = None
    if preview_folder is not None:
        if not hasattr(OstrelVDB.VDBObject, "preview"):
            sys.stderr.write(f"{TOOL}: --preview needs VDBObject.preview(), which this build of OstrelVDB does not have\n")
            return 2
        os.makedirs(preview_folder, exist_ok=True)
        preview = Previews(preview_folder, preview_size)

    with tempfile.TemporaryDirectory(prefix="ostrelvdb-inspect-") as sample_folder:
        reports = []
        if not files:
            try:
                reports.append(new_report(write_sample(sample_folder), sample=True))
            except Exception as error:
                sys.stderr.write(f"{TOOL}: cannot write the sample: {message_of(error)}\n")
                return 1
        reports.extend(new_report(file) for file in files)

        status = 0
        for r in reports:
            try:
                if not os.path.exists(r["file"]):
                    raise FileNotFoundError("no such file")
                inspect(r, load, preview)
            except Exception as error:
                r["error"] = message_of(error)
                sys.stderr.write(f"{TOOL}: {r['file']}: {r['error']}\n")
                status = 1
                continue
            for g in r["grids"]:
                for key in ("loadError", "previewError"):
                    if key in g:
                        sys.stderr.write(f"{TOOL}: {r['file']}: grid \"{clipped(g['name'])}\": {g[key]}\n")
                        status = 1

        if as_json:
            document = {"files": [json_report(r) for r in reports]}
            sys.stdout.write(json.dumps(document, indent=2, ensure_ascii=False) + "\n")
        else:
            first = True
            for r in reports:
                if "error" not in r:
                    sys.stdout.write("" if first else "\n")
                    print_text(r, sys.stdout)
                    first = False
        sys.stdout.flush()
    return status


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except BrokenPipeError:
        # The reader went (| head): end quietly, as the C++ tool does, without a traceback.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        sys.exit(1)
