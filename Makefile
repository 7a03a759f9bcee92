# DT: make builds build/dt; make run tallies a directory; make test builds and runs every test;
# make dos builds build/dos/DT.COM; make bench compares dt with its peers.
BUILD ?= build
SANITIZE_BUILD ?= build-asan
THREAD_BUILD ?= build-tsan
DIR ?= .
ARGS ?=
PREFIX ?= /usr/local
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all configure run test install package dos-dist test-sanitize test-tsan clean

all: configure
	cmake --build $(BUILD) -j $(JOBS)

configure:
	@test -f $(BUILD)/CMakeCache.txt || cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release

run: all
	./$(BUILD)/dt $(ARGS) $(DIR)

test: all
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# bin/dt and share/man/man1/dt.1 under PREFIX (DESTDIR, when set, is put in front).
install: all
	cmake --install $(BUILD) --prefix $(PREFIX)

# $(BUILD)/dt_<version>_<arch>.deb
package: all
	cd $(BUILD) && cpack -G DEB

# DT.COM and its DT.TXT (code page 437, CR LF) in one archive for DOS.
dos-dist: dos
	tools/dos-dist.sh zip $(BUILD)/dos/DT.COM doc/DT.TXT $(BUILD)/dos/dt-dos.zip

# The tests of the programs the sanitizers build (dt, dt-serial, dt-sim: the ctest label
# "sanitize") again, with AddressSanitizer and UBSan in them; DT.COM and dt.exe are built by
# other compilers, so their suites are left out. A sanitizer report fails the run even when
# the test around it passed.
test-sanitize:
	@test -f $(SANITIZE_BUILD)/CMakeCache.txt || cmake -S . -B $(SANITIZE_BUILD) \
	    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDT_SANITIZE=ON
	cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	rm -rf $(SANITIZE_BUILD)/sanitizer-reports && mkdir -p $(SANITIZE_BUILD)/sanitizer-reports
	@cd $(SANITIZE_BUILD) && ctest -L sanitize --output-on-failure -j $(JOBS); status=$$?; \
	if [ -n "$$(ls -A sanitizer-reports)" ]; then \
	    echo "Sanitizer reports:"; for f in sanitizer-reports/*; do echo "== $$f"; cat "$$f"; done; \
	    exit 1; \
	fi; exit $$status

# The host suites again with ThreadSanitizer in dt and dt-serial: the read-ahead is the only
# code that runs on several threads. A report fails the run even when the test passed.
test-tsan:
	@test -f $(THREAD_BUILD)/CMakeCache.txt || cmake -S . -B $(THREAD_BUILD) \
	    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS=-fsanitize=thread \
	    -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread
	cmake --build $(THREAD_BUILD) -j $(JOBS) --target dt dt-serial dt_fault_shim dt_policy_probe
	rm -rf $(THREAD_BUILD)/tsan-reports && mkdir -p $(THREAD_BUILD)/tsan-reports
	@cd $(THREAD_BUILD) && TSAN_OPTIONS="halt_on_error=1 exitcode=66 log_path=$$PWD/tsan-reports/tsan" \
	    ctest -R '^host\.' --output-on-failure -j $(JOBS); status=$$?; \
	if [ -n "$$(ls -A tsan-reports)" ]; then \
	    echo "ThreadSanitizer reports:"; for f in tsan-reports/*; do echo "== $$f"; cat "$$f"; done; \
	    exit 1; \
	fi; exit $$status

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD) $(THREAD_BUILD)

# Times dt against a one-thread and a parallel floor walk and du, ncdu and gdu on synthetic
# sparse trees, tree shapes and a slow FUSE file system (bench/README.md): a few minutes;
# QUICK=0 for the full bench, BIG=1 for the big shapes. Not part of make test.
.PHONY: bench
bench: all
	bash bench/run.sh

# The real DOS program, $(BUILD)/dos/DT.COM: a target of the same CMake build as dt.
.PHONY: dos
dos: configure
	cmake --build $(BUILD) -j $(JOBS) --target dos

# dt.exe for Windows, cross-built with MinGW-w64 through cmake/mingw-w64-x86_64.cmake into
# $(BUILD)/windows; windows-dist packs it with DT-WINDOWS.TXT (CR LF) in dt-windows.zip.
WINDOWS_OUT := $(BUILD)/windows
.PHONY: windows windows-dist
windows:
	@test -f $(WINDOWS_OUT)/CMakeCache.txt || cmake -S . -B $(WINDOWS_OUT) -DCMAKE_BUILD_TYPE=Release \
	    -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-w64-x86_64.cmake
	cmake --build $(WINDOWS_OUT) -j $(JOBS)
	@echo "$(WINDOWS_OUT)/dt.exe: $$(stat -c %s $(WINDOWS_OUT)/dt.exe) bytes"

windows-dist: windows
	@rm -rf $(WINDOWS_OUT)/dist && mkdir -p $(WINDOWS_OUT)/dist
	cp $(WINDOWS_OUT)/dt.exe $(WINDOWS_OUT)/dist/dt.exe
	sed -e 's/$$/\r/' doc/DT-WINDOWS.TXT >$(WINDOWS_OUT)/dist/DT-WINDOWS.TXT
	rm -f $(WINDOWS_OUT)/dt-windows.zip
	cd $(WINDOWS_OUT)/dist && cmake -E tar cf ../dt-windows.zip --format=zip dt.exe DT-WINDOWS.TXT
	@echo "$(WINDOWS_OUT)/dt-windows.zip"
