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

export CROSS_COMPILE

.PHONY: all deps build image run test bench fuzz clean

all: build

deps:
	@scripts/install-deps

build: deps
	@cmake -S . -B $(BUILD) -DCROSS_COMPILE=$(CROSS_COMPILE) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j$(JOBS)

image: build
ifneq ($(KERNEL),)
	@BUILD=$(abspath $(BUILD)) image/build-image.sh $(IMAGE) --kernel $(KERNEL)
else ifneq ($(KERNEL_LZMA),)
	@BUILD=$(abspath $(BUILD)) image/build-image.sh $(IMAGE) --stream $(KERNEL_LZMA)
else
	@BUILD=$(abspath $(BUILD)) image/build-image.sh $(IMAGE) --kernel $(BUILD)/demo/demo_kernel.bin
endif
	@echo "wrote $(IMAGE)"

run: image
	@$(BUILD)/bin/board-run $(IMAGE) $(BOARD_ARGS)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j$(JOBS)

bench: deps
	@cmake -S . -B $(BUILD)-bench -DCROSS_COMPILE=$(CROSS_COMPILE) -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(BUILD)-bench -j$(JOBS)
	@bench/run-bench.sh $(BUILD)-bench

fuzz: deps
	@fuzz/run-fuzz.sh $(BUILD)-fuzz

clean:
	rm -rf $(BUILD) $(BUILD)-bench $(BUILD)-fuzz
