"""Every native module is written in the same forms: one module entry, one way of
importing other modules of the package, one include form for the interop library."""

import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

SRC = Path(__file__).resolve().parents[1] / "src"
MODULE_SOURCES = sorted(p for p in (SRC / "varnolt_core").rglob("*.cpp") if "." not in p.stem)
# More sources of a module split by concern: "record_keeper.writes.cpp" builds into record_keeper.
MODULE_PARTS = sorted(p for p in (SRC / "varnolt_core").rglob("*.cpp") if "." in p.stem)
# The interop library's own sources follow the include form too.
LIBRARY_SOURCES = sorted(p for p in (SRC / "interop").rglob("*.[ch]pp"))


def ids(paths):
    return [str(p.relative_to(SRC)) for p in paths]


@pytest.mark.parametrize("path", MODULE_SOURCES, ids=ids(MODULE_SOURCES))
def test_module_entry(path):
    text = path.read_text(encoding="utf-8")
    assert re.findall(r"^VARNOLT_MODULE\((\w+), \w+\) \{", text, re.M) == [path.stem]
    assert "PYBIND11_MODULE" not in text and "PyInit_" not in text


@pytest.mark.parametrize("path", MODULE_SOURCES, ids=ids(MODULE_SOURCES))
def test_package_imports_are_listed_at_the_top_of_init(path):
    text = path.read_text(encoding="utf-8")
    assert "import_relative" not in text
    # package modules are imported only through PackageImports
    assert not re.search(r'import(_module)?\w*\s*[({]\s*"varnolt_core\.', text)
    assert not re.search(r'Cached\s*\w*\s*\{\s*"varnolt_core\.', text)
    body = text.split("VARNOLT_MODULE(", 1)[1].split("{", 1)[1]
    if "PackageImports" in body:
        first = body.strip().splitlines()[0]
        assert first.startswith("interop::PackageImports uses({"), first
        listed = re.search(r"PackageImports uses\(\{(.*?)\}\);", body, re.S).group(1)
        names = re.findall(r'"([\w.]+)"', listed)
        assert all(n.startswith("varnolt_core.") for n in names)
        for used in re.findall(r'uses\("([\w.]+)"', body):
            assert used in names, used
    assert body.count("PackageImports") <= 1


@pytest.mark.parametrize("path", MODULE_PARTS, ids=ids(MODULE_PARTS))
def test_module_part(path):
    text = path.read_text(encoding="utf-8")
    assert (path.parent / (path.stem.split(".")[0] + ".cpp")).is_file()
    # the module's entry and its imports of the package are in its main source
    assert "VARNOLT_MODULE(" not in text and "PackageImports" not in text and "import_relative" not in text
    assert not re.search(r'import(_module)?\w*\s*[({]\s*"varnolt_core\.', text)
    assert not re.search(r'Cached\s*\w*\s*\{\s*"varnolt_core\.', text)


@pytest.mark.parametrize("path", MODULE_SOURCES + MODULE_PARTS + LIBRARY_SOURCES,
                         ids=ids(MODULE_SOURCES + MODULE_PARTS + LIBRARY_SOURCES))
def test_include_form(path):
    text = path.read_text(encoding="utf-8")
    assert not re.search(r'#\s*include\s*"interop/', text)


def test_library_is_clang_formatted():
    # The library is kept in the repository's clang-format style (.clang-format); module
    # files are formatted when they are next rewritten.
    # the test extras install it beside this interpreter
    clang_format = shutil.which("clang-format", path=str(Path(sys.executable).parent)) or shutil.which("clang-format")
    if clang_format is None:
        pytest.skip("clang-format is not installed (it comes with the test extras)")
    result = subprocess.run([clang_format, "--dry-run", "-Werror", *map(str, LIBRARY_SOURCES)],
                            capture_output=True, text=True, cwd=SRC.parent)
    assert result.returncode == 0, result.stderr[-3000:]
