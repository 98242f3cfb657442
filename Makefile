# Quick start: `make test` installs what the build needs, builds with sanitizers and runs every test;
# `make run` builds the release binary and runs examples/welcome.orv; `make serve` serves examples/
# on loopback with it.
# `make bench` times the release binary beside other interpreters (bench/README.md).
# `make fuzz` runs each fuzz target for FUZZ_SECONDS (build-fuzz/, findings under build-fuzz/findings).
BUILD ?= build
RELEASE ?= build-release
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?= request script unpack dbman

.PHONY: all deps configure build test run serve release install fuzz reference bench bench-instructions bench-served clean
PREFIX ?= /usr/local
DESTDIR ?=

all: build

deps:
	@bash scripts/install-deps.sh

configure:
	@test -f $(BUILD)/build.ninja || cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORV_SANITIZE=ON

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: deps
	@$(MAKE) --no-print-directory build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

run: release
	@$(RELEASE)/orv examples/welcome.orv

serve: release
	@ORV=$(CURDIR)/$(RELEASE)/orv bash scripts/serve.sh

release:
	@test -f $(RELEASE)/build.ninja || cmake -S . -B $(RELEASE) -G Ninja -DCMAKE_BUILD_TYPE=Release -DORV_SANITIZE=OFF
	@cmake --build $(RELEASE) -j $(JOBS)

install: release
	@bash scripts/install.sh $(RELEASE)/orv "$(PREFIX)" "$(DESTDIR)"

fuzz: deps
	@bash fuzz/run.sh $(FUZZ_SECONDS) $(FUZZ_TARGETS)

# Side by side with the other interpreters (bench/README.md); BENCH_WORKLOADS picks a subset.
bench: release
	@bash bench/run.sh $(RELEASE)/orv

bench-instructions: release
	@bash bench/instructions.sh $(RELEASE)/orv $(BENCH_WORKLOADS)

bench-served: release
	@bash bench/served.sh $(RELEASE)/orv

# Rewrites docs/reference.md from the registry's tables.
reference: build
	@$(BUILD)/orv_reference > docs/reference.md

clean:
	rm -rf $(BUILD) $(RELEASE) build-fuzz
