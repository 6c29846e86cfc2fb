# The two commands of the README: `make demo` and `make test`. Everything else is a
# step they take. Set-up and builds are incremental: a second run does nothing new.

VENV      := .venv
PY        := $(VENV)/bin/python
SETUP     := $(VENV)/.setup-done
INSTALLED := $(VENV)/.velmora-installed
BENCH_DEPS := $(VENV)/.bench-deps
BENCH_PKGS := iceoryx2 posix_ipc faster-fifo pyzmq matplotlib
CPP_BUILD := build/cpp
SOURCES   := $(shell find shm throwslab include python -type f 2>/dev/null) CMakeLists.txt pyproject.toml

.PHONY: setup build demo test test-cpp test-tsan test-asan test-py bench clean

setup: $(SETUP)
$(SETUP): scripts/setup.sh
	bash scripts/setup.sh
	touch $@

build: $(INSTALLED)
$(INSTALLED): $(SETUP) $(SOURCES)
	$(PY) -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps .
	touch $@

demo: build
	$(PY) examples/demo.py

test: test-cpp test-tsan test-asan test-py

test-cpp: $(SETUP)
	PATH=$(abspath $(VENV))/bin:$$PATH cmake -S . -B $(CPP_BUILD) -G Ninja -DVELMORA_BUILD_MODULES=OFF -DVELMORA_BUILD_TESTS=ON >/dev/null
	PATH=$(abspath $(VENV))/bin:$$PATH cmake --build $(CPP_BUILD)
	cd $(CPP_BUILD) && PATH=$(abspath $(VENV))/bin:$$PATH ctest --output-on-failure -j2

# The C++ tests whose threads race on purpose, under ThreadSanitizer: a report fails the
# run. Only these binaries are built this way, in their own directory. setarch -R: the
# sanitizer's fixed shadow layout does not fit a randomised address space on recent
# kernels.
TSAN_BUILD := build/tsan
TSAN_TESTS := test_swap_runner test_throwslab test_seqlock_stress
test-tsan: $(SETUP)
	PATH=$(abspath $(VENV))/bin:$$PATH cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_BUILD_MODULES=OFF -DVELMORA_BUILD_TESTS=ON -DVELMORA_SANITIZE=thread >/dev/null
	PATH=$(abspath $(VENV))/bin:$$PATH cmake --build $(TSAN_BUILD) --target $(TSAN_TESTS)
	set -e; for t in $(TSAN_TESTS); do \
	    TSAN_OPTIONS="halt_on_error=1 exitcode=66" setarch -R $(TSAN_BUILD)/$$t; \
	done

# Both modules and the C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer,
# then every test against them. The modules go into a directory of their own that
# PYTHONPATH puts ahead of the .venv's copies, so child processes started with the
# same interpreter import them too.
#
# The interpreter is not instrumented, so the ASan run time has to be preloaded: it
# must come first in the process. The ordinary libstdc++ comes right after it: ASan's
# __cxa_throw interceptor looks up the real function once, at start-up, and without
# libstdc++ already loaded it stays unset, so the first throw through the ordinary run
# time (the test-only plain module) would stop the process. Our own modules never go
# through that interceptor; their run time is private to each of them, and the
# compiler clears the stack's poisoning itself before each of their throws.
# LeakSanitizer is off in Python processes: the interpreter keeps most of what it
# allocates until exit by design, so its reports would bury anything of ours. The C++
# tests keep it.
ASAN_BUILD := build/asan
ASAN_SITE  := build/asan-site
ASAN_CPP   := build/asan-cpp
ASAN_STAMP := $(ASAN_SITE)/.velmora-installed
ASAN_ENV    = LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libstdc++.so.6)" \
              ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
              PYTHONPATH=$(abspath $(ASAN_SITE)) VELMORA_SANITIZED=address,undefined
$(ASAN_STAMP): $(SETUP) $(SOURCES)
	$(PY) -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps --upgrade \
	    --target $(ASAN_SITE) -C build-dir=$(ASAN_BUILD) -C cmake.build-type=RelWithDebInfo \
	    -C cmake.define.VELMORA_SANITIZE=address,undefined .
	touch $@

test-asan: $(ASAN_STAMP)
	PATH=$(abspath $(VENV))/bin:$$PATH cmake -S . -B $(ASAN_CPP) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_BUILD_MODULES=OFF -DVELMORA_BUILD_TESTS=ON -DVELMORA_SANITIZE=address,undefined >/dev/null
	PATH=$(abspath $(VENV))/bin:$$PATH cmake --build $(ASAN_CPP)
	cd $(ASAN_CPP) && PATH=$(abspath $(VENV))/bin:$$PATH UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j2
	$(ASAN_ENV) $(PY) -c 'import sys, velmora_py, pixelswap; \
	    paths = [m.__file__ for m in (velmora_py, pixelswap)]; print("sanitized modules:", *paths); \
	    sys.exit(any(not p.startswith("$(abspath $(ASAN_SITE))/") for p in paths))'
	$(ASAN_ENV) $(VENV)/bin/pytest -q tests

test-py: build
	$(VENV)/bin/pytest -q tests

# The long versions of the dying-peer, stress and leak tests; VELMORA_SOAK_SECONDS sets
# how long each timed run lasts (default 120).
.PHONY: soak
soak: build
	$(VENV)/bin/pytest -q -m soak tests

# The peers that bench/bench_peers.py compares against. Each is installed on its own so
# that one that cannot be had here costs only its rows (they say so); the stamp is left
# only when all of them installed, so a later run tries the missing ones again.
$(BENCH_DEPS): $(SETUP)
	@ok=1; for p in $(BENCH_PKGS); do \
		$(PY) -m pip install -q --disable-pip-version-check $$p 2>/dev/null || { ok=0; echo "bench: could not install $$p; its rows will say so"; }; \
	done; [ $$ok = 1 ] && touch $@ || true

# Results go to build/bench/; `make bench UPDATE_RESULTS=1` replaces the committed ones.
bench: build $(BENCH_DEPS)
	$(PY) bench/run.py $(if $(UPDATE_RESULTS),--update-results)

clean:
	rm -rf build $(INSTALLED)
