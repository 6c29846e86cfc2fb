"""The type stubs shipped with the modules match the reviewed references, so an
unintended change to the Python surface fails here. When a change is intended, replace
the .pyi.ref file with the new stub."""

import difflib
import importlib.util
import pathlib

import pytest

REFERENCES = pathlib.Path(__file__).resolve().parent / "stubs"


@pytest.mark.parametrize("module", ["velmora_py", "pixelswap"])
def test_shipped_stub_matches_reference(module):
    found = importlib.util.find_spec(f"{module}-stubs")
    assert found is not None and found.submodule_search_locations, f"{module}-stubs is not installed"
    shipped = pathlib.Path(list(found.submodule_search_locations)[0]) / "__init__.pyi"
    assert (shipped.parent / "py.typed").exists()
    reference = REFERENCES / f"{module}.pyi.ref"
    diff = list(
        difflib.unified_diff(
            reference.read_text().splitlines(),
            shipped.read_text().splitlines(),
            str(reference),
            str(shipped),
            lineterm="",
        )
    )
    assert not diff, "\n".join(diff) + f"\nIf this change is intended, replace {reference}."
