# The ctest entry windows.setup (the fixture every other entry of the suite requires): builds
# dt.exe and the probes and makes the template prefix, once, before the entries that copy it
# run side by side. Not a test file of its own (pytest collects it only when named); a hand
# run of the suite does the same through conftest.py's fixtures.
import os

from wine import prepare, require_wine


def test_build_and_template(build):
    require_wine()
    exe, probes = prepare(build.source, os.path.join(build.dir, "windows"), build.cmake)
    for program in [exe, *probes.values()]:
        assert os.path.exists(program), program
