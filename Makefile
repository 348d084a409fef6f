# The front door. CMake does the building; the README describes the commands and the settings.

BUILD := build
ROAD ?= uefi

FUZZ_SECONDS ?= 60

# How many build jobs, tests and fuzzers run at once: `make test JOBS=4`, or `make -j4 test`. Without either,
# the build takes its own default and the tests and fuzzers one job per processor.
JOBS ?= $(patsubst -j%,%,$(filter -j%,$(MAKEFLAGS)))
export JOBS

.PHONY: all run test image bench fuzzers fuzz lint format clean
.NOTPARALLEL:
.SILENT:

all:
	scripts/build.sh "$(BUILD)" all

run:
	scripts/build.sh "$(BUILD)" run-parts
	"$(BUILD)/tests/machine/run" "$(ROAD)"

test: all fuzzers
	ctest --test-dir "$(BUILD)" --parallel "$${JOBS:-$$(nproc)}" --output-on-failure --no-tests=error \
	    $(if $(LABEL),--label-regex '^$(LABEL)$$')

# The file names reach the shell through the environment, so that no character in them is special. Make would
# expand a `$` in them, so they are taken as they were given.
IMAGE_FILES := KERNEL RELOCS OUT KEY CERT
$(foreach name,$(IMAGE_FILES),$(if $(filter command line,$(origin $(name))),$(eval override $(name) := $$(value $(name)))))
export $(IMAGE_FILES)

image:
	$(if $(and $(KERNEL),$(OUT)),,$(error usage: make image KERNEL=file [RELOCS=file] OUT=file [KEY=file CERT=file]))
	scripts/build.sh "$(BUILD)" image-parts
	"$(BUILD)/image/pack-image" --parts "$(BUILD)/image/parts" --kernel "$$KERNEL" --out "$$OUT" \
	    --symbols "$$OUT.elf" $(if $(RELOCS),--relocs "$$RELOCS") $(if $(KEY),--key "$$KEY") \
	    $(if $(CERT),--cert "$$CERT")

# Fails when a figure passes its limit, after both have run.
bench: all
	status=0; \
	"$(BUILD)/bench/bench-boot" || status=1; \
	"$(BUILD)/bench/bench-transmit" "$(BUILD)/dummy.ko" || status=1; \
	exit $$status

# libFuzzer comes with clang, so the fuzzers have a build of their own.
fuzzers:
	CC=clang CXX=clang++ scripts/build.sh "$(BUILD)/fuzz" fuzzers -DFUZZING=ON

fuzz: fuzzers
	scripts/fuzz.sh "$(BUILD)/fuzz" "$(FUZZ_SECONDS)"

lint:
	scripts/build.sh "$(BUILD)" image-parts
	scripts/lint.sh "$(BUILD)"

format:
	scripts/lint.sh --format

clean:
	rm -rf "$(BUILD)"
