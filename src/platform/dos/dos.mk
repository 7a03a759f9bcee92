# Builds DT.COM, the real-mode DOS program, from the core sources and this backend, with the
# system g++ and binutils only. Included by the top-level Makefile; also usable on its own:
#     make -f src/platform/dos/dos.mk dos
# Every object is 16-bit real-mode code; libgcc and libstdc++ are 32-bit protected-mode code
# and never linked, so the link is refused if any symbol is left undefined.

DOS_DIR := src/platform/dos
DOS_OUT ?= build/dos
DOS_CXX ?= g++
DOS_LD ?= ld
DOS_NM ?= nm
DOS_OBJCOPY ?= objcopy

DOS_CXXFLAGS := -std=c++20 -m16 -march=i386 -Os -ffreestanding -fno-exceptions -fno-rtti \
    -fno-pic -fno-pie -fno-asynchronous-unwind-tables -fno-stack-protector \
    -fno-threadsafe-statics -fno-tree-loop-distribute-patterns -mpreferred-stack-boundary=2 \
    -ffunction-sections -fdata-sections -Wall -Wextra -Werror=format \
    -nostdinc -isystem $(shell $(DOS_CXX) -print-file-name=include) -I$(DOS_DIR)/include \
    -I$(DOS_DIR) -Isrc/platform -Isrc/run -Isrc/walk -Isrc/report -Isrc
DOS_LDFLAGS := -m elf_i386 -nostdlib --gc-sections --no-warn-rwx-segments -T $(DOS_DIR)/com.ld

DOS_CORE_SRCS := $(wildcard src/run/*.cpp src/walk/*.cpp src/report/*.cpp)
DOS_BACKEND_SRCS := $(wildcard $(DOS_DIR)/*.cpp) $(DOS_DIR)/start.S
DOS_TOOL_SRCS := $(wildcard tests/dos/tools/*.cpp)

dos_obj = $(patsubst %,$(DOS_OUT)/obj/%.o,$(1))
DOS_CORE_OBJS := $(call dos_obj,$(DOS_CORE_SRCS))
DOS_BACKEND_OBJS := $(call dos_obj,$(DOS_BACKEND_SRCS))

# The test tools: one .COM per source under tests/dos/tools, linked with the backend alone.
DOS_TOOLS := $(patsubst tests/dos/tools/%.cpp,$(DOS_OUT)/tools/%.COM,$(DOS_TOOL_SRCS))

.PHONY: dos dos-tools
.SECONDARY:
dos: $(DOS_OUT)/DT.COM
dos-tools: $(DOS_TOOLS)

$(DOS_OUT)/obj/%.cpp.o: %.cpp
	@mkdir -p $(dir $@)
	$(DOS_CXX) $(DOS_CXXFLAGS) -MMD -MP -c $< -o $@

$(DOS_OUT)/obj/%.S.o: %.S
	@mkdir -p $(dir $@)
	$(DOS_CXX) -m16 -c $< -o $@

# Links an ELF image, refuses it if anything is undefined, and keeps the flat binary.
define dos_link
	@mkdir -p $(dir $@)
	$(DOS_LD) $(DOS_LDFLAGS) -Map=$(basename $@).map -o $(basename $@).elf $(1)
	@undefined="$$($(DOS_NM) -u $(basename $@).elf)"; if [ -n "$$undefined" ]; then \
	    echo "$@: undefined symbols (nothing may come from libgcc or libstdc++):"; \
	    echo "$$undefined"; rm -f $(basename $@).elf; exit 1; fi
	$(DOS_OBJCOPY) -O binary $(basename $@).elf $@
endef

$(DOS_OUT)/DT.COM: $(DOS_CORE_OBJS) $(DOS_BACKEND_OBJS) $(DOS_DIR)/com.ld
	$(call dos_link,$(DOS_CORE_OBJS) $(DOS_BACKEND_OBJS))
	@echo "$@: $$(stat -c %s $@) bytes"

$(DOS_OUT)/tools/%.COM: $(DOS_OUT)/obj/tests/dos/tools/%.cpp.o $(DOS_BACKEND_OBJS) $(DOS_DIR)/com.ld
	$(call dos_link,$< $(DOS_BACKEND_OBJS))

-include $(wildcard $(DOS_OUT)/obj/*/*.d $(DOS_OUT)/obj/*/*/*.d $(DOS_OUT)/obj/*/*/*/*.d)
