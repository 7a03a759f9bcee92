"""Every text DT writes on standard error, for every suite: the one copy that the simulated
cases, the DOSBox runs, the host suites and the Wine suite check DT's failure table
(src/run/failures.cpp) against, so that the same condition reads the same on every platform.

Texts are str with "\\n" line ends, as the host and Windows write them to a file or a pipe;
dos() gives the bytes DOS writes (CP437, CR LF). The banner and the usage text are cases.py's.
"""

import re

import cases

BANNER = "".join(line + "\n" for line in cases.BANNER)
USAGE = "".join(line + "\n" for line in cases.USAGE)


def invalid_argument(arg):
    return f"Invalid argument: {arg}\n\n" + USAGE


def invalid_start(path):
    """A start that does not exist, is no directory, or whose search pattern does not fit."""
    return f"Invalid start directory: {path}\n\n" + USAGE


def start_not_readable(path):
    """A start directory that exists but cannot be searched at all: no report, status 1."""
    return f"Start directory not readable: {path}\n\n"


def start_not_searchable(path):
    """A start directory whose names can be listed but not looked up: no report, status 1."""
    return f"Start directory not searchable: {path}\n\n"


def dir_not_readable(path):
    """A directory below the start that cannot be listed; it counts as empty."""
    return f"Directory not readable, counted as empty: {path}\n"


def dir_not_searchable(path):
    """A directory below the start listed but not searched; it counts as empty."""
    return f"Directory not searchable, counted as empty: {path}\n"


def path_too_long(path):
    """A directory whose search pattern would not fit; it is left out, the run goes on."""
    return f"Path too long, not walked: {path}\n"


OUT_OF_MEMORY = "\nOut of memory.  Aborting...\n\n"
WRITE_FAILURE = "\nWrite failure on standard output.  Aborting...\n\n"
NUMBER_FORMAT = "\nNumber format failure.  Aborting...\n\n"
SEARCH_ORDER = "\nDirectory searches out of order.  Aborting...\n\n"
# A directory found again by name on a way back down is no longer the one the walk entered.
TREE_CHANGED = "\nDirectory changed during the walk.  Aborting...\n\n"

# The closing notice of a redirected run: padded over the progress line and ending in a CR,
# to a file or a pipe and on DOS; on a host or Windows terminal without the padding, ending in
# a line end, so that the shell's prompt starts on a line of its own.
NOTICE_TEXT = "Done! Output re-directed."
NOTICE = NOTICE_TEXT.ljust(79) + "\r"
NOTICE_ON_TERMINAL = NOTICE_TEXT + "\n"

# Every text above, with a placeholder where it names something.
_NAMED = (invalid_argument, invalid_start, start_not_readable, start_not_searchable,
          dir_not_readable, dir_not_searchable, path_too_long)
_FIXED = (OUT_OF_MEMORY, WRITE_FAILURE, NUMBER_FORMAT, SEARCH_ORDER, TREE_CHANGED, NOTICE)
_SLOT = "\0"


def line_forms():
    """Each line that one of the texts can give, as a regular expression (a named thing
    matches anything): for checking that expected texts kept elsewhere are these."""
    texts = [f(_SLOT) for f in _NAMED] + list(_FIXED)
    forms = set()
    for text in texts:
        for line in text.replace("\r", "\n").split("\n"):
            if line:
                forms.add(re.escape(line).replace(re.escape(_SLOT), ".*"))
    return [re.compile(f) for f in sorted(forms)]


def dos(text):
    """`text` as DOS writes it: CP437 bytes, each "\\n" as CR LF."""
    return cases.encode_cp437(text.replace("\n", "\r\n").replace("\r\r\n", "\r\n"))
