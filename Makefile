# Two entry points for a fresh Debian 12 machine: `make run` and `make test`.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

FUZZ_BUILD_DIR ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= 2

.PHONY: run test soak deps build bench clean fuzz test-sanitize test-tsan

deps:
	@bash scripts/install-deps.sh

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS)

build: deps $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	@if [ -x $(BUILD_DIR)/src/service/dalu_browser_server ]; then \
	  exec $(BUILD_DIR)/src/service/dalu_browser_server; \
	else echo "dalu_browser_server is not built yet"; exit 1; fi

# Every test but the soak and fault tests, which take their own target.
test: build
	@bash scripts/test-deps.sh
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 900 -LE soak

# The soak and fault tests (ctest label `soak`): many minutes and hundreds of browser lives, so
# they run alone.
soak: build
	@bash scripts/test-deps.sh
	cd $(BUILD_DIR) && ctest --output-on-failure -L soak

bench: build
	@echo "benchmark programs are in $(BUILD_DIR)/bench"

# libFuzzer targets (clang, instrumented, in their own build folder), each run for FUZZ_SECONDS.
$(FUZZ_BUILD_DIR)/build.ninja:
	cmake -S . -B $(FUZZ_BUILD_DIR) -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 -DDALU_FUZZ=ON

fuzz: deps $(FUZZ_BUILD_DIR)/build.ninja
	cmake --build $(FUZZ_BUILD_DIR) -j $(JOBS)
	FUZZ_SECONDS=$(FUZZ_SECONDS) FUZZ_JOBS=$(FUZZ_JOBS) bash scripts/fuzz.sh $(FUZZ_BUILD_DIR)


# The whole suite again under AddressSanitizer (leaks included) and UndefinedBehaviorSanitizer,
# in its own build folder; any report fails the run. The soak test is left to its own run.
SANITIZE_DIR ?= build-sanitize
SANITIZER ?= -DDALU_SANITIZE=ON

$(SANITIZE_DIR)/build.ninja:
	cmake -S . -B $(SANITIZE_DIR) -G Ninja $(SANITIZER) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" -DDALU_BENCH=OFF $(CMAKE_FLAGS)

test-sanitize: deps $(SANITIZE_DIR)/build.ninja
	cmake --build $(SANITIZE_DIR) -j $(JOBS)
	@bash scripts/test-deps.sh
	cd $(SANITIZE_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 900 -LE soak

# The same under ThreadSanitizer, in build-tsan (by hand; not part of CI).
test-tsan:
	$(MAKE) test-sanitize SANITIZE_DIR=build-tsan SANITIZER=-DDALU_SANITIZE_THREAD=ON

clean:
	rm -rf $(BUILD_DIR) $(SANITIZE_DIR) build-tsan $(FUZZ_BUILD_DIR)
