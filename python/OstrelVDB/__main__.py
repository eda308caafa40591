"""python3 -m OstrelVDB: the inspect report of .vdb files, for those without the C++ tool.

Runs the command line of ostrelvdb-inspect (see --help) with the report the C++ tool builds and
prints, through OstrelVDB.inspectCommandLine(): the same text, JSON and pictures.
"""

import os
import sys

# By module, so that the names are not this module's own (to stubtest among others).
import OstrelVDB


def main(argv):
    status, out, err = OstrelVDB.inspectCommandLine(argv, "python3 -m OstrelVDB")
    # As bytes: names from files need not be UTF-8, and they are printed as the tool prints them.
    sys.stderr.buffer.write(os.fsencode(err))
    sys.stderr.flush()
    sys.stdout.buffer.write(os.fsencode(out))
    sys.stdout.flush()
    return status


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except BrokenPipeError:
        # The reader went (| head): end quietly, as the C++ tool does, without a traceback.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        sys.exit(1)
