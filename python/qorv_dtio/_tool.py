"""The dtio command-line tool installed with the package: pip install
./python puts the tool of the same tree beside the package's libraries and
a dtio command into the environment that runs it."""

import os
import sys
from typing import NoReturn, Optional


def tool_path() -> Optional[str]:
    """The package's dtio, or None where the package came without it (a
    CMake build tree: its bin/dtio is the tool)."""
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "dtio")
    return path if os.access(path, os.X_OK) else None


def main() -> NoReturn:
    """The dtio console script: the tool with this command's arguments."""
    tool = tool_path()
    if tool is None:
        sys.exit("dtio: this qorv_dtio package holds no dtio tool (pip install ./python installs both)")
    os.execv(tool, [tool] + sys.argv[1:])
