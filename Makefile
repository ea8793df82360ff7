# Thin wrapper: install what is missing, configure, build, run or test.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CCACHE_DIR ?= $(HOME)/.cache/ccache
export CCACHE_DIR
export CCACHE_BASEDIR := $(CURDIR)

.PHONY: deps configure build run test clean

deps:
	@bash scripts/install-deps.sh

configure: deps
	@if [ ! -f $(BUILD_DIR)/build.ninja ]; then \
	  cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo; \
	fi

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	@$(BUILD_DIR)/kelno

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD_DIR)
