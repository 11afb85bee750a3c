"""ClassScanner: module-level instances of a class across a package's modules."""

import sys
import textwrap
import uuid

import pytest

from varnolt_core.tools.class_scaner import ClassScanner


class Marker:
    def __init__(self, label):
        self.label = label


@pytest.fixture
def package(tmp_path, monkeypatch):
    """Writes a package (relative path -> source) under a unique name and imports nothing."""
    name = f"scan_pkg_{uuid.uuid4().hex[:8]}"
    monkeypatch.syspath_prepend(str(tmp_path))
    monkeypatch.setattr(sys.modules[__name__], "Marker", Marker)

    def write(files):
        for rel, source in files.items():
            path = tmp_path / name / rel
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(textwrap.dedent(source), encoding="utf-8")
        return name

    yield write
    for module in [m for m in sys.modules if m == name or m.startswith(name + ".")]:
        del sys.modules[module]


IMPORT = f"from {__name__} import Marker\n"


def labels(found):
    return {key: value.label for key, value in found.items()}


def test_walks_package_depth_first_in_name_order_and_skips_private(package):
    name = package({
        "__init__.py": IMPORT + "top = Marker('init')\n",
        "b_mod.py": IMPORT + "second = Marker('b')\nnot_a_marker = 3\n",
        "a_mod.py": IMPORT + "first = Marker('a')\n",
        "sub/__init__.py": "",
        "sub/inner.py": IMPORT + "deep = Marker('deep')\n",
        "_private.py": IMPORT + "hidden = Marker('hidden')\n",
        "c_mod.py": IMPORT + "last = Marker('c')\n",
    })
    found = ClassScanner.find_classes_instances(package_name=name, base_class=Marker, predicate=None)
    assert list(labels(found).items()) == [
        (f"{name}.top", "init"), (f"{name}.a_mod.first", "a"), (f"{name}.b_mod.second", "b"),
        (f"{name}.c_mod.last", "c"), (f"{name}.sub.inner.deep", "deep"),
    ]
    assert f"{name}._private" not in sys.modules


def test_same_name_in_two_modules_kept_and_reexport_listed_once(package):
    name = package({
        "__init__.py": "",
        "one.py": IMPORT + "router = Marker('one')\n",
        "two.py": IMPORT + "router = Marker('two')\nfrom .one import router as again\n",
    })
    found = ClassScanner.find_classes_instances(package_name=name, base_class=Marker, predicate=None)
    assert labels(found) == {f"{name}.one.router": "one", f"{name}.two.router": "two"}


def test_predicate_filters_and_plain_module_is_scanned(package):
    name = package({"__init__.py": "", "mod.py": IMPORT + "x = Marker('keep')\ny = Marker('drop')\n"})
    found = ClassScanner.find_classes_instances(
        package_name=f"{name}.mod", base_class=Marker, predicate=lambda obj: obj.label == "keep")
    assert labels(found) == {f"{name}.mod.x": "keep"}


@pytest.mark.parametrize("files, error", [
    ({"__init__.py": "", "broken.py": "raise RuntimeError('boom')\n"}, RuntimeError),
    (None, ModuleNotFoundError),
])
def test_import_failures_propagate(package, files, error):
    name = package(files) if files else "no_such_package_" + uuid.uuid4().hex[:8]
    with pytest.raises(error):
        ClassScanner.find_classes_instances(package_name=name, base_class=Marker, predicate=None)


def test_arguments_are_keyword_only():
    with pytest.raises(TypeError):
        ClassScanner.find_classes_instances("json", Marker, None)
