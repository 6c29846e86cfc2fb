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

.PHONY: setup build demo test test-cpp test-tsan test-py bench clean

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

test: test-cpp test-tsan test-py

test-cpp: $(SETUP)
	PATH=$(abspath $(VENV))/bin:$$PATH cmake -S . -B $(CPP_BUILD) -G Ninja -DVELMORA_BUILD_MODULES=OFF -DVELMORA_BUILD_TESTS=ON >/dev/null
	PATH=$(abspath $(VENV))/bin:$$PATH cmake --build $(CPP_BUILD)
	cd $(CPP_BUILD) && PATH=$(abspath $(VENV))/bin:$$PATH ctest --output-on-failure -j2

# The swap runner's flags under ThreadSanitizer: a report fails the run. Only the test
# binaries are built this way, in their own directory. setarch -R: the sanitizer's
# fixed shadow layout does not fit a randomised address space on recent kernels.
TSAN_BUILD := build/tsan
test-tsan: $(SETUP)
	PATH=$(abspath $(VENV))/bin:$$PATH cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_BUILD_MODULES=OFF -DVELMORA_BUILD_TESTS=ON -DCMAKE_CXX_FLAGS=-fsanitize=thread -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread >/dev/null
	PATH=$(abspath $(VENV))/bin:$$PATH cmake --build $(TSAN_BUILD) --target test_swap_runner
	TSAN_OPTIONS="halt_on_error=1 exitcode=66" setarch -R $(TSAN_BUILD)/test_swap_runner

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

bench: build $(BENCH_DEPS)
	$(PY) bench/run.py

clean:
	rm -rf build $(INSTALLED)
