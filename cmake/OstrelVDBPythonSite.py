"""Prints the folder, relative to the prefix given, where this interpreter's compiled modules go.

A folder under the prefix that this interpreter searches, as one of its own sysconfig install
schemes names it, is taken first, the shortest when several are (Debian's Python searches both
/usr/local/lib/python3.11/dist-packages and /usr/lib/python3/dist-packages, and a prefix of /usr
must not pick the first). Otherwise the interpreter's standard layout under the prefix
(lib/python3.11/site-packages), which a venv made at that prefix searches, and which PYTHONPATH
can name elsewhere.

Run by CMake at configure time and again as the install runs, for the prefix given then.
"""

import os
import site
import sys
import sysconfig


def searched_folders():
    # The site folders only: PYTHONPATH and the script's own folder are searched by this run, not
    # by the interpreter in general.
    return {os.path.normpath(os.path.abspath(f)) for f in site.getsitepackages()}


def candidates(prefix):
    """Each scheme's folder for compiled modules, with its own defaults and with the prefix."""
    own = {"base": sys.prefix, "platbase": sys.exec_prefix}
    at_prefix = {"base": prefix, "platbase": prefix, "installed_base": prefix, "installed_platbase": prefix}
    for scheme in sysconfig.get_scheme_names():
        if scheme.startswith("nt") or scheme.endswith("_user") or scheme == "osx_framework_library":
            continue
        for config_vars in (own, at_prefix):
            try:
                yield os.path.normpath(sysconfig.get_path("platlib", scheme, vars=config_vars))
            except KeyError:
                continue


def folder_for(prefix):
    prefix = os.path.normpath(os.path.abspath(prefix))
    searched = searched_folders()
    inside = [
        os.path.relpath(folder, prefix)
        for folder in candidates(prefix)
        if folder in searched and folder.startswith(prefix.rstrip("/") + "/")
    ]
    if inside:
        return min(inside, key=lambda relative: (relative.count("/"), relative))
    scheme = "venv" if "venv" in sysconfig.get_scheme_names() else "posix_prefix"
    standard = sysconfig.get_path("platlib", scheme, vars={"base": prefix, "platbase": prefix})
    return os.path.relpath(os.path.normpath(standard), prefix)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: OstrelVDBPythonSite.py PREFIX")
    print(folder_for(sys.argv[1]))
