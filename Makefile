# Front door of the project. Everything goes through CMake + Ninja in build/.
BUILD    ?= build
SANBUILD ?= build-sanitize
JOBS     ?= $(shell nproc)
CMAKE_ARGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: all deps configure build test demo bench install fuzz test-sanitize test-wide-lanes test-memcheck conformance clean

all: build

deps:
	@scripts/install-deps.sh

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_ARGS)

configure: deps $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

demo: build
	scripts/demo.sh $(BUILD)

bench: build
	@scripts/install-deps.sh bench
	scripts/bench.sh $(BUILD)

# The whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer.
test-sanitize: deps
	cmake -S . -B $(SANBUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUADFX_SANITIZE=ON
	cmake --build $(SANBUILD) -j $(JOBS)
	LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp:print_suppressions=0 \
	    ctest --test-dir $(SANBUILD) --output-on-failure -j $(JOBS)
	@# Instrumented deliverables (and the plug-in bundles' copies of them) load
	@# only into instrumented programs: another host that finds them fails. The
	@# build goes once its suite has passed; KEEP_SANITIZE=1 keeps it.
	$(if $(KEEP_SANITIZE),,rm -rf $(SANBUILD))

# The whole suite with the eight-lane (AVX-512) forms built for AVX2 and run
# as the widest path: their bits checked on a machine without AVX-512.
WIDEBUILD ?= build-wide-lanes
test-wide-lanes: deps
	cmake -S . -B $(WIDEBUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUADFX_WIDE_LANES_ON_AVX2=ON
	cmake --build $(WIDEBUILD) -j $(JOBS)
	ctest --test-dir $(WIDEBUILD) --output-on-failure -j $(JOBS)

# Every deliverable once through valgrind's memcheck on a real file.
test-memcheck: build
	@scripts/install-deps.sh memcheck
	scripts/memcheck.sh $(BUILD)

# libFuzzer targets (clang), FUZZ_SECONDS each (default 600).
fuzz: deps
	@scripts/install-deps.sh fuzz
	scripts/fuzz.sh

install: build
	cmake --install $(BUILD) $(if $(PREFIX),--prefix $(PREFIX))

clean:
	rm -rf $(BUILD) $(SANBUILD) $(WIDEBUILD)

# Every deliverable through the outside test host in ../shared/conformance.
conformance: build
	@scripts/install-deps.sh bench
	scripts/conformance.sh $(BUILD)
