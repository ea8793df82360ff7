# Thin wrapper: install what is missing, configure, build, run or test.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CCACHE_DIR ?= $(HOME)/.cache/ccache
export CCACHE_DIR
export CCACHE_BASEDIR := $(CURDIR)

.PHONY: deps configure build run lint test tsan bench-chat bench-download bench-start fuzz-gguf clean

deps:
	@bash scripts/install-deps.sh

configure: deps
	@if [ ! -f $(BUILD_DIR)/build.ninja ]; then \
	  cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELNO_COMPILE_JOBS=$(JOBS); \
	fi

# Compilations run in a pool of JOBS (KELNO_COMPILE_JOBS); the one job more
# lets the frontend's build start at once and run beside them.
build: configure
	@cmake --build $(BUILD_DIR) -j $$(($(JOBS) + 1))

run: build
	@$(BUILD_DIR)/kelno

# The C++ sources must read as clang-format writes them (.clang-format); the
# frontend must pass ESLint and the TypeScript compiler (scripts/lint.sh runs
# the three side by side).
lint: build
	@bash scripts/lint.sh

# The lint checks run beside the tests, yielding the processors to them as
# the unit tests do to the end-to-end files; either failing fails the target.
# test-resources.json (written by cmake) says how many end-to-end files may
# run at once.
test: build
	@nice -n 10 bash scripts/lint.sh & lint=$$!; \
	  (cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --resource-spec-file test-resources.json); tests=$$?; \
	  wait $$lint; lint=$$?; \
	  [ $$tests -eq 0 ] && [ $$lint -eq 0 ]

# The C++ unit tests under ThreadSanitizer, in a build folder of their own
# without the window program (no GTK, no frontend, no end-to-end tests).
# die_after_fork=0: a forked child of the program starts its own process
# spawner thread (and a test checks that it does). TSan of gcc 12 cannot lay
# out its memory when the kernel randomises mmap with many bits, so the tests
# run with address randomisation off when setarch can do that here.
# The hostile-payload tests call every command thousands of times on one
# thread: they run in `make test`, and under TSan they would only take a
# quarter of an hour without looking at any thread.
TSAN_BUILD_DIR ?= build-tsan
TSAN_OPTIONS ?= halt_on_error=1 second_deadlock_stack=1 die_after_fork=0 \
  suppressions=$(CURDIR)/tests/tsan.supp
TSAN_NO_ASLR = $(shell setarch "$$(uname -m)" -R true >/dev/null 2>&1 && echo setarch "$$(uname -m)" -R)

tsan: deps
	@if [ ! -f $(TSAN_BUILD_DIR)/build.ninja ]; then \
	  cmake -S . -B $(TSAN_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	    -DKELNO_SANITIZE=thread -DKELNO_BUILD_SHELL=OFF; \
	fi
	@cmake --build $(TSAN_BUILD_DIR) -j $(JOBS)
	@cd $(TSAN_BUILD_DIR) && TSAN_OPTIONS="$(TSAN_OPTIONS)" \
	  $(TSAN_NO_ASLR) ctest --output-on-failure -j $(JOBS) -E 'HostilePayload'

# Streaming speed of a chat answer (not a test): the same stream read directly
# and through Kelno's chat turn, then through the window program into the page.
# BENCH_TOKENS, BENCH_RATE (tokens/s of the fake server; 0: full speed),
# BENCH_RUNS; KELNO_LLAMA_SERVER and KELNO_BENCH_MODEL for a real server.
BENCH_TOKENS ?= 4096
BENCH_RATE ?= 0
BENCH_RUNS ?= 15
export BENCH_TOKENS BENCH_RATE BENCH_RUNS

bench-chat: build
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target chat_bench
	@$(BUILD_DIR)/chat_bench --tokens $(BENCH_TOKENS) --rate $(BENCH_RATE) --runs $(BENCH_RUNS)
	@bash scripts/run-e2e.sh $(BUILD_DIR) $(CURDIR)/benchmarks/chat_page_bench.mjs

# A model file from the fake hub through download_model vs curl -o, and
# Kelno's SHA-256 vs sha256sum (not a test). BENCH_MIB (default 2048),
# BENCH_DOWNLOAD_RUNS (default 3).
BENCH_MIB ?= 2048
BENCH_DOWNLOAD_RUNS ?= 3

bench-download: build
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target download_bench
	@$(BUILD_DIR)/download_bench --mib $(BENCH_MIB) --runs $(BENCH_DOWNLOAD_RUNS)

# Cold start to the first painted frame of the start page and of a remembered
# account's workspace, and idle memory (PSS, USS) signed out and signed in,
# each against the least WebKitGTK program showing a trivial page, under Xvfb
# (not a test). BENCH_START_RUNS (default 7), BENCH_START_IDLE_MS (default 8000).
bench-start: build
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target minimal_webview
	@MINIMAL_WEBVIEW_BIN=$(abspath $(BUILD_DIR))/minimal_webview \
	  bash scripts/run-e2e.sh $(BUILD_DIR) $(CURDIR)/benchmarks/start_bench.mjs

# The GGUF header reader and the model summary against mutated files under
# AddressSanitizer and UBSan (not a test). FUZZ_SECONDS (default 60).
FUZZ_SECONDS ?= 60

fuzz-gguf: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target gguf_fuzz
	@$(BUILD_DIR)/gguf_fuzz --seconds $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD_DIR) $(TSAN_BUILD_DIR)
