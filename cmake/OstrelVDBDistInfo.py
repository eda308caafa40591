"""Writes the installed distribution's record, OstrelVDB-<version>.dist-info, into a modules' folder.

With it, importlib.metadata and pip see the packages installed by CMake as the distribution
"OstrelVDB" (both packages, Ostrel and OstrelVDB, are of it): pip list shows it, and a project
that depends on OstrelVDB installs against it. RECORD lists every file of both packages with its
hash and size, as pip writes it, so that pip can also uninstall what CMake installed.

Run as the install runs: OstrelVDBDistInfo.py FOLDER VERSION SUMMARY PYTHON_REQUIRES.
"""

import base64
import hashlib
import os
import shutil
import sys

PACKAGES = ("Ostrel", "OstrelVDB")


def record_line(folder, relative):
    with open(os.path.join(folder, relative), "rb") as file:
        data = file.read()
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{relative},sha256={digest},{len(data)}"


def write(folder, version, summary, python_requires):
    name = f"OstrelVDB-{version}.dist-info"
    dist_info = os.path.join(folder, name)
    # An install of another version leaves its record behind otherwise, and two would be found.
    for entry in os.listdir(folder):
        if entry.startswith("OstrelVDB-") and entry.endswith(".dist-info") and entry != name:
            shutil.rmtree(os.path.join(folder, entry))
    os.makedirs(dist_info, exist_ok=True)
    contents = {
        "METADATA": (
            "Metadata-Version: 2.1\n"
            "Name: OstrelVDB\n"
            f"Version: {version}\n"
            f"Summary: {summary}\n"
            f"Requires-Python: {python_requires}\n"
        ),
        "INSTALLER": "cmake\n",
        "top_level.txt": "".join(f"{package}\n" for package in PACKAGES),
    }
    for file_name, text in contents.items():
        with open(os.path.join(dist_info, file_name), "w", encoding="utf-8") as file:
            file.write(text)

    lines = []
    for package in PACKAGES:
        for root, dirs, files in os.walk(os.path.join(folder, package)):
            dirs[:] = sorted(d for d in dirs if d != "__pycache__")
            for file_name in sorted(files):
                lines.append(record_line(folder, os.path.relpath(os.path.join(root, file_name), folder)))
    for file_name in sorted(contents):
        lines.append(record_line(folder, f"{name}/{file_name}"))
    lines.append(f"{name}/RECORD,,")
    with open(os.path.join(dist_info, "RECORD"), "w", encoding="utf-8") as file:
        file.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    if len(sys.argv) != 5:
        sys.exit("usage: OstrelVDBDistInfo.py FOLDER VERSION SUMMARY PYTHON_REQUIRES")
    write(*sys.argv[1:])
