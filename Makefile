# Front end: set-up, build, boot on the emulated board, tests.
#   make run [KERNEL=raw.bin | KERNEL_LZMA=stream.lzma]   build an image and boot it
#   make image KERNEL=raw.bin | KERNEL_LZMA=stream.lzma   write build/loader.elf
#   make test                                             every test, host and board
#   make bench / make fuzz
# The image build's checks and refusals all live in image/build-image.sh and
# mkimage; this file only hands the values on.

# Paths are taken as written: a $ in one is part of its name, not a make
# variable.
$(foreach v,BUILD IMAGE KERNEL KERNEL_LZMA,\
  $(if $(filter command environment,$(firstword $(origin $(v)))),\
    $(eval override $(v) := $$(value $(v)))))

BUILD ?= build
CROSS_COMPILE ?= mips-linux-gnu-
JOBS ?= $(shell nproc)
IMAGE ?= $(BUILD)/loader.elf
BOARD_ARGS ?=

# Paths reach the recipes through the environment and are quoted there, so
# that a path with spaces stays one word.
export BUILD CROSS_COMPILE JOBS IMAGE KERNEL KERNEL_LZMA BOARD_ARGS

# Both given, both go on, and the script refuses the pair.
image_input = $(if $(KERNEL),--kernel "$$KERNEL") $(if $(KERNEL_LZMA),--stream "$$KERNEL_LZMA")
ifeq ($(KERNEL)$(KERNEL_LZMA),)
image_input = --kernel "$$BUILD/demo/demo_kernel.bin"
endif

# What a boot needs; the tests are left to make test.
image_targets = mkimage loader_target demo_kernel

configure = cmake -S . -B "$$BUILD" -DCROSS_COMPILE="$$CROSS_COMPILE" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# Progress, warnings and errors only: no directory changes, no per-target lines.
compile = cmake --build "$$BUILD" -j"$$JOBS"

# Prerequisites run in the order written: the toolchain is checked before
# CMake compiles anything with it.
.NOTPARALLEL:
.PHONY: all deps toolchain build image run test bench fuzz clean

all: build

deps:
	@scripts/install-deps

toolchain: deps
	@image/build-image.sh --toolchain

build: deps toolchain
	@$(configure)
	@$(compile) -- --no-print-directory

# The preparation refuses what it can before the build and removes the
# earlier image, so that a failed build leaves none behind.
image: deps
	@mkdir -p -- "$$BUILD"
	@image/build-image.sh --prepare "$$IMAGE" $(image_input)
	@$(configure)
	@$(compile) --target $(image_targets) -- --no-print-directory
	@image/build-image.sh "$$IMAGE" $(image_input)

run: image
	@$(compile) --target board-run -- --no-print-directory
	@"$$BUILD/bin/board-run" "$$IMAGE" $$BOARD_ARGS

test: build
	@cd "$$BUILD" && ctest --output-on-failure -j"$$JOBS"

bench: deps toolchain
	@cmake -S . -B "$$BUILD-bench" -DCROSS_COMPILE="$$CROSS_COMPILE" -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build "$$BUILD-bench" -j"$$JOBS" -- --no-print-directory
	@bench/run-bench.sh "$$BUILD-bench"

fuzz: deps
	@fuzz/run-fuzz.sh "$$BUILD-fuzz"

clean:
	rm -rf -- "$$BUILD" "$$BUILD-bench" "$$BUILD-fuzz"
