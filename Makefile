# Front end: set-up, build, boot on the emulated board, tests.
#   make run [KERNEL=raw.bin | KERNEL_LZMA=stream.lzma]   build an image and boot it
#   make image KERNEL=raw.bin | KERNEL_LZMA=stream.lzma   write build/loader.elf
#   make test                                             every test, host and board
#   make bench / make fuzz
BUILD ?= build
CROSS_COMPILE ?= mips-linux-gnu-
JOBS ?= $(shell nproc)
IMAGE ?= $(BUILD)/loader.elf
BOARD_ARGS ?=

# Paths reach the recipes through the environment and are quoted there, so
# that a path with spaces stays one word.
export BUILD CROSS_COMPILE JOBS IMAGE KERNEL KERNEL_LZMA BOARD_ARGS

ifneq ($(KERNEL),)
image_input = --kernel "$$KERNEL"
else ifneq ($(KERNEL_LZMA),)
image_input = --stream "$$KERNEL_LZMA"
else
image_input = --kernel "$$BUILD/demo/demo_kernel.bin"
endif

# Prerequisites run in the order written: the old image goes first, and the
# toolchain is checked before CMake compiles anything with it.
.NOTPARALLEL:
.PHONY: all deps toolchain build forget-image image run test bench fuzz clean

all: build

deps:
	@scripts/install-deps

toolchain: deps
	@image/build-image.sh --toolchain

# Progress, warnings and errors only: no directory changes, no per-target lines.
build: deps toolchain
	@cmake -S . -B "$$BUILD" -DCROSS_COMPILE="$$CROSS_COMPILE" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build "$$BUILD" -j"$$JOBS" -- --no-print-directory

forget-image:
	@rm -f -- "$$IMAGE" "$$IMAGE.linked"

image: forget-image build
	@image/build-image.sh "$$IMAGE" $(image_input)

run: image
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
