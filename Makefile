# The commands of the README: `make demo`, `make test` (before every commit) and
# `make check` (everything; what CI runs). Everything else is a step they take. Set-up
# and builds are incremental: a second run does nothing new.

VENV      := .venv
PY        := $(VENV)/bin/python
SETUP     := $(VENV)/.setup-done
INSTALLED := $(VENV)/.velmora-installed
BENCH_DEPS := $(VENV)/.bench-deps
BENCH_PKGS := iceoryx2 posix_ipc faster-fifo pyzmq
# Every C++ build of a run goes through ccache (installed by the set-up), with paths taken
# relative to the checkout, so that a fresh clone reuses what another one compiled.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
SOURCES   := $(shell find shm throwslab include python cmake -type f 2>/dev/null) CMakeLists.txt pyproject.toml
# The .venv's cmake, ninja and tools come first.
TOOLS     := PATH=$(abspath $(VENV))/bin:$$PATH

.PHONY: setup build demo test check test-cpp test-tsan test-asan test-asan-rest test-py test-pythons \
        test-packaging dist bench clean format lint lint-all demo-bridge

setup: $(SETUP)
$(SETUP): scripts/setup.sh
	bash scripts/setup.sh
	touch $@

build: $(INSTALLED)
# The modules' only build in a run: the tests import them from the .venv. Their warnings
# are errors here, as the C++ build's are.
$(INSTALLED): $(SETUP) $(SOURCES)
	$(PY) -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps \
	    -C cmake.define.VELMORA_WERROR=ON -C cmake.define.VELMORA_USE_CCACHE=ON .
	touch $@

demo: build
	$(PY) examples/demo.py

# The bridge's optional dependencies: the `bridge` extra of pyproject.toml, read from there.
BRIDGE_DEPS := $(VENV)/.bridge-deps
$(BRIDGE_DEPS): $(SETUP) pyproject.toml
	$(PY) -c 'import subprocess, sys, tomllib; \
	    deps = tomllib.load(open("pyproject.toml", "rb"))["project"]["optional-dependencies"]["bridge"]; \
	    sys.exit(subprocess.call([sys.executable, "-m", "pip", "install", "-q", "--disable-pip-version-check", *deps]))'
	touch $@

# Two network namespaces (two "hosts" joined by a veth pair) exchanging a pose stream
# and 4K frames through two bridges; over loopback where namespaces cannot be made.
demo-bridge: build $(BRIDGE_DEPS)
	$(PY) examples/bridge_demo.py

# The two tiers; each prints the time of every step and the total at its end.
# `make test`, before every commit: lint (clang-tidy on what changed since the merge base
# with main), the C++ tests, the C++ concurrency tests under ThreadSanitizer, the whole
# Python suite but the packaging tests once on the .venv's Python, and under ASan+UBSan
# the C++ tests and the Python tests of native code.
# `make check`, everything (CI): the same with clang-tidy on the whole tree, plus the
# long dying-peer, stress and leak runs and the command's and examples' tests under the
# sanitizers, the binding tests on every other supported Python, and the packaging tests.
# The lint step comes first: a finding fails the run before the long builds start.
TEST_STEPS  := setup lint test-cpp test-tsan build typecheck test-py test-asan
CHECK_STEPS := setup lint-all test-cpp test-tsan build typecheck test-py test-asan test-asan-rest \
               test-pythons test-packaging docs
test:
	@bash scripts/steps.sh "make test" $(TEST_STEPS)
check:
	@bash scripts/steps.sh "make check" $(CHECK_STEPS)

# Test files by what they exercise. Packaging: they build the wheel, the sdist and the
# C++ package and use them from outside (make check). Pure Python over the modules: the
# bridge's. Tooling: the type check and the documentation site, which run no code of
# ours that the other tests do not. Long runs: the dying-peer, stress and leak tests,
# whose short versions still take the most time of any. Front ends: the command and the
# examples, which reach the modules only through calls the modules' own tests make, and
# spend their time starting interpreters. The sanitized run of make test leaves the
# long runs and front ends to make check; the bridge (pure Python over the modules,
# whose timed stops and restarts the sanitizers only slow down) and the tooling run in
# the plain run alone.
PACKAGING_TESTS := tests/test_wheel.py tests/test_cpp_package.py
BRIDGE_TESTS    := $(wildcard tests/test_bridge*.py)
TOOLING_TESTS   := tests/test_typecheck.py tests/test_docs.py
LONG_TESTS      := tests/test_dying_peers.py tests/test_stress.py tests/test_leaks.py
FRONT_END_TESTS := tests/test_cli.py tests/test_examples.py tests/test_cpp_examples.py
ignore           = $(foreach f,$(1),--ignore=$(f))
# Most tests wait on other processes rather than compute, so pytest runs them in four
# worker processes (pytest-xdist) even on two cores; PYTEST_JOBS=0 runs them in one.
PYTEST_JOBS ?= 4
export PYTEST_JOBS
PYTEST      := $(VENV)/bin/pytest -q -n $(PYTEST_JOBS) --dist loadgroup

# The C++ builds are the presets of CMakePresets.json (cpp, asan, tsan). The cpp build
# compiles the libraries, tests and examples with warnings as errors (the modules are
# the .venv's build above); the sanitized ones do not, since instrumented code draws the
# compiler's flow-based warnings where there is nothing to fix.
test-cpp: $(SETUP)
	$(TOOLS) cmake --preset cpp >/dev/null
	$(TOOLS) cmake --build --preset cpp
	$(TOOLS) ctest --preset cpp

# The C++ tests whose threads race on purpose, under ThreadSanitizer: a report fails the
# run. Only these binaries are built (the preset names them). setarch -R: the
# sanitizer's fixed shadow layout does not fit a randomised address space on recent
# kernels.
TSAN_TESTS := test_swap_runner test_throwslab test_seqlock_stress test_wait test_batch_insert test_shared_reader \
              test_wait_set test_typed_threads test_lossless_ring
test-tsan: $(SETUP)
	$(TOOLS) cmake --preset tsan >/dev/null
	$(TOOLS) cmake --build --preset tsan
	set -e; for t in $(TSAN_TESTS); do \
	    TSAN_OPTIONS="halt_on_error=1 exitcode=66" setarch -R build/tsan/$$t; \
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
ASAN_MODULES := build/asan-modules
ASAN_SITE  := build/asan-site
ASAN_STAMP := $(ASAN_SITE)/.velmora-installed
ASAN_ENV    = LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libstdc++.so.6)" \
              ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
              PYTHONPATH=$(abspath $(ASAN_SITE)) VELMORA_SANITIZED=address,undefined
$(ASAN_STAMP): $(SETUP) $(SOURCES)
	$(PY) -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps --upgrade \
	    --target $(ASAN_SITE) -C build-dir=$(ASAN_MODULES) -C cmake.build-type=RelWithDebInfo \
	    -C cmake.define.VELMORA_SANITIZE=address,undefined -C cmake.define.VELMORA_USE_CCACHE=ON .
	touch $@

test-asan: $(ASAN_STAMP) $(BRIDGE_DEPS)
	$(TOOLS) cmake --preset asan >/dev/null
	$(TOOLS) cmake --build --preset asan
	$(TOOLS) ctest --preset asan
	$(ASAN_ENV) $(PY) -c 'import sys, velmora_py, pixelswap; \
	    paths = [m.__file__ for m in (velmora_py, pixelswap)]; print("sanitized modules:", *paths); \
	    sys.exit(any(not p.startswith("$(abspath $(ASAN_SITE))/") for p in paths))'
	$(ASAN_ENV) $(PYTEST) tests \
	    $(call ignore,$(PACKAGING_TESTS) $(BRIDGE_TESTS) $(LONG_TESTS) $(FRONT_END_TESTS) $(TOOLING_TESTS))

# The sanitized tests that make test leaves out (make check).
test-asan-rest: $(ASAN_STAMP) $(BRIDGE_DEPS)
	$(ASAN_ENV) $(PYTEST) $(LONG_TESTS) $(FRONT_END_TESTS)

test-py: build $(BRIDGE_DEPS)
	$(TOOLS) $(PYTEST) tests $(call ignore,$(PACKAGING_TESTS))

# The wheel, the sdist and the C++ package, built and used from outside the tree.
test-packaging: build
	$(TOOLS) $(VENV)/bin/pytest -q $(PACKAGING_TESTS)

# The other supported Pythons (3.10 to 3.12) that this machine has, each in its own
# environment under build/pythons/: the functional tests, without the long dying-peer,
# stress and leak runs, which the 3.13 runs above cover. Says which it skipped and why.
test-pythons: $(SETUP)
	bash scripts/test_pythons.sh

# The long versions of the dying-peer, stress and leak tests; VELMORA_SOAK_SECONDS sets
# how long each timed run lasts (default 120).
.PHONY: soak
soak: build
	$(VENV)/bin/pytest -q -m soak tests

# The source distribution and a wheel repaired to a manylinux tag (auditwheel grafts
# nothing: the modules carry their own C++ run time and use fmt header-only), in dist/.
dist: $(SETUP) $(SOURCES)
	rm -rf dist
	$(TOOLS) $(PY) -m build --no-isolation --sdist --wheel --outdir dist/unrepaired .
	$(TOOLS) auditwheel repair --wheel-dir dist dist/unrepaired/*.whl
	mv dist/unrepaired/*.tar.gz dist/
	rm -rf dist/unrepaired

# Formatting and static checks for both languages (clang-format, clang-tidy, ruff, all
# from the set-up's PyPI packages). `make lint` fails on any finding; `make format`
# rewrites the files in place.
CXX_FILES = $(shell git ls-files '*.cpp' '*.hpp')
PY_FILES  = $(shell git ls-files '*.py')
format: $(SETUP)
	$(TOOLS) clang-format -i $(CXX_FILES)
	$(TOOLS) ruff format $(PY_FILES)
	$(TOOLS) ruff check --fix $(PY_FILES)

# clang-tidy reads the compile commands of a configure-only build with every target on
# (modules, tests, examples): nothing is compiled for it.
LINT_BUILD := build/lint
lint: TIDY_SCOPE := --changed
lint-all: TIDY_SCOPE :=
lint lint-all: $(SETUP)
	$(TOOLS) clang-format --dry-run --Werror $(CXX_FILES)
	$(TOOLS) ruff check $(PY_FILES)
	$(TOOLS) ruff format --check $(PY_FILES)
	$(TOOLS) cmake -S . -B $(LINT_BUILD) -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
	    -DVELMORA_BUILD_MODULES=ON -DVELMORA_BUILD_TESTS=ON -DVELMORA_BUILD_EXAMPLES=ON \
	    -DPython_EXECUTABLE=$(abspath $(PY)) >/dev/null
	$(TOOLS) $(PY) scripts/run_clang_tidy.py $(LINT_BUILD) $(TIDY_SCOPE)

# The peers that bench/run.py compares against. Each is installed on its own so
# that one that cannot be had here costs only its rows (they say so); the stamp is left
# only when all of them installed, so a later run tries the missing ones again.
$(BENCH_DEPS): $(SETUP)
	@ok=1; for p in $(BENCH_PKGS); do \
		$(PY) -m pip install -q --disable-pip-version-check $$p 2>/dev/null || { ok=0; echo "bench: could not install $$p; its rows will say so"; }; \
	done; [ $$ok = 1 ] && touch $@ || true

# Results go to build/bench/; `make bench UPDATE_RESULTS=1` replaces the committed ones.
# `make bench QUICK=1` is a one-round look; `make bench ROUNDS=5` takes more rounds.
bench: build $(BENCH_DEPS) $(BRIDGE_DEPS)
	$(TOOLS) cmake --preset cpp >/dev/null
	$(TOOLS) cmake --build --preset cpp --target velmora_example_many_cells_reader
	$(PY) bench/run.py $(if $(UPDATE_RESULTS),--update-results) $(if $(QUICK),--quick) \
	    $(if $(ROUNDS),--rounds $(ROUNDS))

clean:
	rm -rf build dist $(INSTALLED)

# The documentation site (mkdocs.yml, docs/): the API reference is read from the stubs the
# build installs, so it follows `build`. Warnings are errors.
DOCS_DEPS := $(VENV)/.docs-deps
$(DOCS_DEPS): $(SETUP) pyproject.toml
	$(PY) -c 'import subprocess, sys, tomllib; \
	    deps = tomllib.load(open("pyproject.toml", "rb"))["project"]["optional-dependencies"]["docs"]; \
	    sys.exit(subprocess.call([sys.executable, "-m", "pip", "install", "-q", "--disable-pip-version-check", *deps]))'
	touch $@

.PHONY: docs
docs: build $(DOCS_DEPS)
	$(PY) -m mkdocs build --strict --site-dir build/site

# mypy --strict over the bridge's and the command's packages (pyproject.toml), against the
# stubs the build installs. The examples and every Python block of the README and docs/
# are checked with mypy and pyright by tests/test_typecheck.py, in the suite.
.PHONY: typecheck
typecheck: build $(BRIDGE_DEPS) $(DOCS_DEPS)
	$(TOOLS) mypy
