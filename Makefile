# Two entry points for a fresh Debian 12 machine: `make run` and `make test`.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: run test deps build bench clean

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

test: build
	@bash scripts/test-deps.sh
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 900

bench: build
	@echo "benchmark programs are in $(BUILD_DIR)/bench"

clean:
	rm -rf $(BUILD_DIR)
