#!/usr/bin/env bash
# End-to-end tests: the built window program driven through WebKitWebDriver
# under a virtual X display, with its data in a temporary folder.
#
#   scripts/run-e2e.sh <build dir> [file]
#
# Without a file every test file runs, one after another. With a test file
# (*.test.mjs) that file runs; any other file (a benchmark) is run by node as
# it is. Each run has a display, data folders and ports of its own, so runs
# may go side by side (ctest starts one per test file).
#
# Screenshots go to <build dir>/e2e-artifacts (a run of every file empties it
# first). Exit code 77 (skipped) when
# the driver, Xvfb or Node is missing. Every process the run starts is ended
# when it finishes, however it finishes.
set -euo pipefail

build_dir=${1:?usage: run-e2e.sh <build dir> [file]}
script=${2:-}
build_dir=$(cd "$build_dir" && pwd)
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

for tool in xvfb-run xauth WebKitWebDriver node; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "e2e: skipped: $tool is not installed (scripts/install-deps.sh installs it)"
    exit 77
  fi
done
if [ ! -x "$build_dir/kelno" ]; then
  echo "e2e: $build_dir/kelno is not built" >&2
  exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/kelno-e2e.XXXXXX")
# Every process of the run inherits this variable (the script itself does not
# carry it): the driver, Xvfb, the program and WebKit's helper processes are
# found by it in /proc even when their parents have gone.
marker="KELNO_E2E_RUN=$(basename "$work")"

# The process ids of this run: one grep reads every process's environment
# (a grep per process would be hundreds of programs started for each pass).
marked() {
  local environ pid
  for environ in $(grep -lszxF -- "$marker" /proc/[0-9]*/environ); do
    pid=${environ#/proc/}
    echo "${pid%/environ}"
  done
}

signal_marked() {
  local pid
  for pid in $(marked); do kill "-$1" "$pid" 2>/dev/null || true; done
}

cleanup() {
  local status=$?
  trap - EXIT INT TERM
  signal_marked TERM
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    sleep 0.2
    [ -z "$(marked)" ] && break
  done
  signal_marked KILL
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# node's time limit holds for each test and for each file as a whole; a run
# of one file beside others may take longer than one test alone would.
case "$script" in
  "") run=(node --test --test-concurrency=1 --test-timeout=60000 "$repo/tests/e2e/") ;;
  *.test.mjs) run=(node --test --test-timeout=240000 "$script") ;;
  *) run=(node "$script") ;;
esac

# A run of one file ends itself after E2E_TIME_LIMIT seconds (default 540),
# before ctest's limit, so that its processes are ended here (on the way out)
# and not left behind by ctest's kill.
limit=()
[[ "$script" == *.test.mjs ]] && limit=(timeout "${E2E_TIME_LIMIT:-540}")

mkdir -p "$work"/{appdata,home,config,data,cache,tmp} "$work/runtime"
chmod 700 "$work/runtime"
artifacts="$build_dir/e2e-artifacts"
# A run of one file (or a benchmark) leaves the other screenshots alone.
[ -z "$script" ] && rm -rf "$artifacts"
mkdir -p "$artifacts"
# The files that run side by side start their programs one at a time (see
# tests/e2e/webdriver.mjs); the lock lives beside the build's artifacts.
launch_lock="$build_dir/e2e-launch.lock"

# -noreset: by default the X server resets itself when its last client goes,
# and a client connecting during the reset is dropped before it is answered
# ("cannot open display"). Here that is every program started right after the
# previous one ended.
env "$marker" \
  APPDATA="$work/appdata" HOME="$work/home" \
  XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache" \
  XDG_RUNTIME_DIR="$work/runtime" TMPDIR="$work/tmp" \
  NO_AT_BRIDGE=1 DBUS_SESSION_BUS_ADDRESS=disabled: \
  KELNO_BIN="$build_dir/kelno" KELNO_E2E_ARTIFACTS="$artifacts" KELNO_E2E_LAUNCH_LOCK="$launch_lock" \
  "${limit[@]}" xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp -noreset" \
  "${run[@]}" &
# In the background so that a signal to this script is handled at once.
status=0
wait $! || status=$?
[ "$status" = 124 ] && [ ${#limit[@]} -gt 0 ] &&
  echo "e2e: $(basename "$script") took longer than ${limit[1]} s" >&2
exit "$status"
