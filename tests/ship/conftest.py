# The shipping suite: the manual page, the install rules, the Debian package, the DOS
# archive, the static check of the sources and, in the sanitizer build, the sanitizers
# themselves. The build comes from the build fixture of tests/conftest.py: its directory, its
# programs, and the cmake, cpack and version its cache records.
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
for folder in (HERE, os.path.join(HERE, "..", "host")):
    if folder not in sys.path:
        sys.path.insert(0, folder)
