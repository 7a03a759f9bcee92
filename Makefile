# DT: make builds build/dt; make run tallies a directory; make test builds and runs every test;
# make dos builds build/dos/DT.COM; make bench compares dt with its peers.
BUILD ?= build
DIR ?= .
ARGS ?=
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all configure run test clean

all: configure
	cmake --build $(BUILD) -j $(JOBS)

configure:
	@test -f $(BUILD)/CMakeCache.txt || cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release

run: all
	./$(BUILD)/dt $(ARGS) $(DIR)

test: all
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD)

# Times dt against a floor walk and du, ncdu and gdu on synthetic sparse trees (bench/README.md).
# Not part of make test.
.PHONY: bench
bench: all
	bash bench/run.sh

# The real DOS program, built with plain make and the system g++ and binutils.
DOS_OUT := $(BUILD)/dos
include src/platform/dos/dos.mk
