"""Disk storage registry: directories, lookups, and child paths that must stay inside."""

import os

import pytest

from engine_scenario import run, write_config

# child path -> what get_path("up", child) must do; "outside" is a sibling of the
# storage directory, "link" a symbolic link to it, "inlink" a link to a place inside.
CHILD_CASES = {
    "user/123/avatar": "user/123/avatar",
    "a/../b": "b",
    "..hidden": "..hidden",
    "inlink/sub": "real/sub",
    "../escaped": ValueError,
    "a/../../escaped": ValueError,
    "ABSOLUTE": ValueError,
    "link/sub": ValueError,
    "link": ValueError,
}


@pytest.fixture(scope="module")
def store(tmp_path_factory):
    root = tmp_path_factory.mktemp("store") / "project"
    (root / "data" / "up" / "real").mkdir(parents=True)
    (root / "data" / "up" / "keep.txt").write_text("kept", encoding="utf-8")
    (root / "data" / "outside").mkdir()
    (root / "data" / "up" / "link").symlink_to(root / "data" / "outside")
    (root / "data" / "up" / "inlink").symlink_to(root / "data" / "up" / "real")
    absolute = root.parent / "absolute-store"
    write_config(root, disk=[
        {"name": "up", "path": "data/up"},
        {"name": "off", "enabled": False, "path": "data/off"},
        {"name": "dup", "path": "data/first"},
        {"name": "dup", "path": "data/second"},
        {"name": "abs", "path": str(absolute)},
        {"name": "gone", "path": "data/gone"},
    ])
    cases = {child: (str(absolute / "x") if child == "ABSOLUTE" else child) for child in CHILD_CASES}
    result = run(root, f"""
        import os
        from pathlib import Path
        from varnolt_core.engine.file_store import FileStore
        store = FileStore()

        def tree():
            return sorted(str(p) for p in Path({str(root.parent)!r}).rglob("*"))

        outcomes = {{}}
        for key, child in {cases!r}.items():
            before = tree()
            try:
                path = store.get_path("up", child)
                outcomes[key] = ["ok", str(path), path.is_dir(), str(store.get_path("up", child))]
            except ValueError as e:
                outcomes[key] = ["ValueError", sorted(set(tree()) - set(before))]
        emit(outcomes=outcomes)

        gone = store.get_path("gone")
        os.rmdir(gone)
        emit(same=FileStore() is store, names=list(store._pools),
             up=str(store.get_path("up")), up_type=type(store.get_path("up")).__name__,
             dup=str(store.get_path(name="dup")), abs=str(store.get_path("abs")),
             gone=[str(store.get_path("gone")), store.get_path("gone").exists()],
             first_exists=Path({str(root)!r}, "data/first").is_dir())
        try:
            store.get_path("off")
        except KeyError as e:
            emit(message=e.args[0], context=repr(e.__context__))
        errors = []
        for call in (lambda: store.get_path(None), lambda: store.get_path("up", None),
                     lambda: FileStore(1), lambda: store.get_path("up", child_path=Path("x"))):
            try:
                call()
            except TypeError as e:
                errors.append(str(e))
        emit(type_errors=len(errors), off_created=Path({str(root)!r}, "data/off").exists())
        print("-- destructor --", file=sys.stderr, flush=True)
        emit(del_returned=store.__del__(), pools=store._pools)
    """).check()
    return root, absolute, result


@pytest.mark.parametrize("child", list(CHILD_CASES))
def test_child_paths(store, child):
    root, _, result = store
    up = root / "data" / "up"
    outcome = result.data["outcomes"][child]
    expected = CHILD_CASES[child]
    if expected is ValueError:
        assert outcome == ["ValueError", []]
    else:
        kind, path, is_dir, again = outcome
        assert kind == "ok" and is_dir and again == path
        assert path == str(up / child)
        assert os.path.realpath(path) == str(up / expected)


def test_load_and_lookups(store):
    root, absolute, result = store
    d = result.data
    assert d["same"] is True
    assert d["names"] == ["up", "dup", "abs", "gone"]
    assert d["up"] == str(root / "data" / "up") and d["up_type"] in {"PosixPath", "Path"}
    assert d["dup"] == str(root / "data" / "second") and d["first_exists"] is True
    assert d["abs"] == str(absolute) and absolute.is_dir()
    assert d["gone"] == [str(root / "data" / "gone"), False]
    assert (root / "data" / "up" / "keep.txt").read_text(encoding="utf-8") == "kept"
    assert d["message"] == "磁盘存储配置 'off' 未启用或不存在，请检查 host_config.yaml"
    assert d["context"] == "KeyError('off')"
    assert d["type_errors"] == 4 and d["off_created"] is False


def test_log_lines_and_destructor(store):
    root, absolute, result = store
    sep = "Ambervale:DEBUG  : " + "-" * 60
    assert result.log == [
        sep, "Ambervale:DEBUG  : 加载: .yaml - storage - disk", sep,
        f"Ambervale:DEBUG  : disk 载入 name: up -> {root / 'data' / 'up'}",
        "Ambervale:WARNING: [WARN] disk 禁用 name: off 如需启用，请设置 enabled: true",
        f"Ambervale:DEBUG  : disk 载入 name: dup -> {root / 'data' / 'first'}",
        f"Ambervale:DEBUG  : disk 载入 name: dup -> {root / 'data' / 'second'}",
        f"Ambervale:DEBUG  : disk 载入 name: abs -> {absolute}",
        f"Ambervale:DEBUG  : disk 载入 name: gone -> {root / 'data' / 'gone'}",
    ]
    assert result.data["del_returned"] is None and result.data["pools"] is None
    assert result.stderr.split("-- destructor --")[1].strip() == ""
