"""Each module's exception slot pool, seen from Python processes.

Every scenario runs in a child process: a release reaching the wrong pool or the C
library's allocator kills the process (SIGILL from the pool's stop, SIGABRT from
malloc), and that has to show as a failing test, not a dead test run.
"""

import os
import shutil
import subprocess
import sysconfig
from pathlib import Path

import pytest

import pixelswap
import velmora_py

from childproc import run
from cpp_build import run_tool

MODULES = {"velmora_py": velmora_py, "pixelswap": pixelswap}
SLOTS_IN_USE = "_ZN9throwslab12slots_in_useEv"
OWNS = "_ZN9throwslab4ownsEPKv"
PLAIN_SOURCE = Path(__file__).parent / "plain_ext" / "plainext.cpp"


@pytest.fixture(scope="session")
def plain_ext_dir(tmp_path_factory):
    """Builds the test-only extension module `plainext` (ordinary dynamic libstdc++)."""
    out_dir = tmp_path_factory.mktemp("plain_ext")
    target = out_dir / ("plainext" + sysconfig.get_config_var("EXT_SUFFIX"))
    objects = out_dir / "plainext.o"
    # Each test worker builds it. The compile and the link are two commands because
    # ccache, where the machine has it, caches only a compile: one that also links
    # is compiled again by every worker. The tools must not inherit a sanitized run's
    # preloaded run time, which slows them several times over.
    compiler = ["ccache", "g++"] if shutil.which("ccache") else ["g++"]
    include = sysconfig.get_paths()["include"]
    flags = ["-std=c++17", "-O1", "-fPIC", "-pthread"]
    run_tool(*compiler, *flags, "-I", include, "-c", PLAIN_SOURCE, "-o", objects, timeout=120)
    run_tool("g++", "-shared", "-pthread", objects, "-o", target, timeout=120)
    return out_dir


@pytest.fixture
def directory_name(shm_name):
    """A segment name that names a directory, so opening it raises RuntimeError."""
    os.mkdir(f"/dev/shm/{shm_name}")
    yield shm_name
    os.rmdir(f"/dev/shm/{shm_name}")


# Steps, run in order: "global" switches later imports to RTLD_GLOBAL, "plain" imports
# the test-only module and throws through the ordinary run time, a module name imports
# that module. After every step each module loaded so far throws and catches again.
CHILD = r"""
import ctypes, importlib, os, sys, time

plain_dir, steps, directory = sys.argv[1], sys.argv[2].split(","), sys.argv[3]
sys.path.insert(0, plain_dir)
ROUNDS = 300


class Pool:
    def __init__(self, module):
        lib = ctypes.CDLL(module.__file__)
        self.in_use = lib._ZN9throwslab12slots_in_useEv
        self.in_use.restype = ctypes.c_size_t
        self.owns = lib._ZN9throwslab4ownsEPKv
        self.owns.restype = ctypes.c_bool
        self.owns.argtypes = [ctypes.c_void_p]


def throwing_calls(module):
    if module.__name__ == "velmora_py":
        return [(lambda: module.SeqlockReaderF64("a/b"), ValueError),
                (lambda: module.SeqlockReaderF64(shm_name="."), ValueError),
                (lambda: module.SeqlockReaderF64(directory), RuntimeError)]
    return [(lambda c=getattr(module, cls): c("a/b"), ValueError)
            for cls in ("DoubleBufferShm", "ProducerConsumer") if hasattr(module, cls)]


def exercise(module, pools):
    pool = pools[module.__name__]
    for call, error in throwing_calls(module):
        for _ in range(ROUNDS):
            try:
                call()
            except error:
                pass
            else:
                raise AssertionError(f"{module.__name__}: no {error.__name__}")
            in_use = pool.in_use()
            assert in_use == 0, (module.__name__, "in use after a caught throw", in_use)


def throws_land_in_the_pool(module, pools):
    # The Python thread holds the GIL from the throw until the translated error is
    # set, so no Python code can look at the pool while an exception is alive; a
    # native thread of the test-only module samples the slot counter instead. It must
    # see one slot in use (the throws take their storage from this module's pool, not
    # from some other allocator) and never a second one.
    calls = throwing_calls(module)
    if not calls:
        return
    import plainext
    call, error = calls[0]
    plainext.watch(ctypes.cast(pools[module.__name__].in_use, ctypes.c_void_p).value)
    deadline = time.monotonic() + 5
    while plainext.peek()[0] == 0 and time.monotonic() < deadline:
        for _ in range(100):
            try:
                call()
            except error:
                pass
    highest, samples = plainext.unwatch()
    assert samples > 0
    assert highest == 1, (module.__name__, "most in use seen by the watcher", highest)
    assert pools[module.__name__].in_use() == 0


loaded, pools = [], {}
plain = None
for step in steps:
    if step == "global":
        sys.setdlopenflags(os.RTLD_GLOBAL | os.RTLD_NOW)
        continue
    if step == "plain":
        import plainext as plain
    else:
        module = importlib.import_module(step)
        loaded.append(module)
        pools[step] = Pool(module)
    for module in loaded:
        exercise(module, pools)
    if plain is not None:
        assert plain.throw_and_catch(ROUNDS) == ROUNDS
        # More than a pool slot holds, and more alive at once than the pool has slots:
        # both stop the process if the plain module's throws reach one of our pools.
        assert plain.throw_large(ROUNDS) == ROUNDS
        assert plain.keep_many(64) == 64
# Last, so that the watcher's module does not change what was loaded before.
for module in loaded:
    throws_land_in_the_pool(module, pools)
print("ok")
"""

SCENARIOS = {
    "velmora_py alone": "velmora_py",
    "pixelswap alone": "pixelswap",
    "velmora_py then pixelswap": "velmora_py,pixelswap",
    "pixelswap then velmora_py": "pixelswap,velmora_py",
    "plain C++ module first": "plain,velmora_py,pixelswap",
    "plain C++ module between": "pixelswap,plain,velmora_py",
    "everything RTLD_GLOBAL": "global,plain,pixelswap,velmora_py",
    "plain C++ module after both, RTLD_GLOBAL": "global,velmora_py,pixelswap,plain",
}


@pytest.mark.parametrize("steps", SCENARIOS.values(), ids=SCENARIOS.keys())
def test_every_release_returns_to_the_pool_that_allocated(steps, plain_ext_dir, directory_name):
    assert run(CHILD, plain_ext_dir, steps, directory_name).strip() == "ok"


def test_preloaded_libstdcxx_changes_nothing(plain_ext_dir, directory_name, monkeypatch):
    libstdcxx = subprocess.run(
        ["g++", "-print-file-name=libstdc++.so.6"], check=True, capture_output=True, text=True
    ).stdout.strip()
    assert os.path.isabs(libstdcxx), libstdcxx
    # After whatever is preloaded already: a sanitizer run time has to stay first.
    preload = " ".join(filter(None, [os.environ.get("LD_PRELOAD"), libstdcxx]))
    monkeypatch.setenv("LD_PRELOAD", preload)
    steps = "velmora_py,plain,pixelswap"
    assert run(CHILD, plain_ext_dir, steps, directory_name).strip() == "ok"


def _exported(module):
    out = subprocess.run(
        ["nm", "-DC", "--defined-only", module.__file__], check=True, capture_output=True, text=True
    ).stdout
    return {line.split(" ", 2)[2] for line in out.splitlines() if line.strip()}


@pytest.mark.parametrize("name", MODULES)
def test_exports_only_the_entry_point_the_pool_counters_and_the_core(name):
    # The allocation pair stays inside: exported, it would take over the exceptions of
    # every C++ library loaded after the module with RTLD_GLOBAL.
    module = MODULES[name]
    expected = {f"PyInit_{name}", "throwslab::slots_in_use()", "throwslab::owns(void const*)"}
    exported = _exported(module)
    assert expected <= exported
    assert {s for s in exported - expected if not s.startswith("shm::")} == set()


def test_core_functions_are_exported_where_used():
    assert any(s.startswith("shm::path(") for s in _exported(velmora_py))


@pytest.mark.parametrize("name", MODULES)
def test_modules_carry_their_own_cxx_run_time(name):
    dynamic = subprocess.run(
        ["readelf", "-d", MODULES[name].__file__], check=True, capture_output=True, text=True
    ).stdout
    assert "libstdc++" not in dynamic
