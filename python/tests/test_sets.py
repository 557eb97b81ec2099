"""Sets from Python: opening, shape, shards, closing, refusals."""
import os

import numpy as np
import pytest

import qorv_dtio
from set_data import make_set


@pytest.fixture
def three(tmp_path):
    return make_set(tmp_path / "s.dioset", (10, 15, 5))


def test_open_folder_and_manifest_give_the_same_set(three):
    for path in (three.folder, os.path.join(three.folder, "manifest.json")):
        with qorv_dtio.open(path) as s:
            assert isinstance(s, qorv_dtio.DatasetSet)
            assert s.path == path
            assert (len(s), s.n_in, s.n_out) == (30, 3, 2)
            assert s.shards == (qorv_dtio.Shard("part-000.dio", 0, 10), qorv_dtio.Shard("part-001.dio", 10, 15),
                                qorv_dtio.Shard("part-002.dio", 25, 5))
            lengths = tuple(len(three.ids(k)) for k in range(4))
            assert s.list_lengths == lengths
            assert s.mode is None


def test_open_keeps_files_as_datasets_and_open_set_takes_one(three):
    shard = os.path.join(three.folder, "part-001.dio")
    assert isinstance(qorv_dtio.open(shard), qorv_dtio.Dataset)
    with qorv_dtio.open_set(shard) as s:
        assert s.shards == (qorv_dtio.Shard(shard, 0, 15),)
        assert (len(s), s.n_in, s.n_out) == (15, 3, 2)
    assert isinstance(qorv_dtio.open_set(three.folder), qorv_dtio.DatasetSet)


def test_closed_set_refuses_everything(three):
    s = qorv_dtio.open(three.folder)
    s.close()
    s.close()  # twice is fine
    assert s.closed and "closed" in repr(s)
    for use in (len, lambda s: s.shards, lambda s: s.n_in, lambda s: s.setup(), lambda s: s.list_lengths,
                lambda s: s.__enter__()):
        with pytest.raises(qorv_dtio.ClosedError):
            use(s)


def _truncate(folder):
    with open(os.path.join(folder, "part-001.dio"), "r+b") as f:
        f.truncate(100)


def _remove(folder):
    os.remove(os.path.join(folder, "part-002.dio"))


def _replace(folder):
    # the same size, one header byte changed
    data = bytearray(open(os.path.join(folder, "part-000.dio"), "rb").read())
    data[40] ^= 1
    open(os.path.join(folder, "part-000.dio"), "wb").write(bytes(data))


def _bad_manifest(folder):
    with open(os.path.join(folder, "manifest.json"), "w") as f:
        f.write('{"format": 1, "shards": [')


@pytest.mark.parametrize("damage, error, named", [
    (_truncate, qorv_dtio.ReadError, "part-001.dio"),
    (_remove, qorv_dtio.OpenError, "part-002.dio"),
    (_replace, qorv_dtio.ReadError, "part-000.dio"),
    (_bad_manifest, qorv_dtio.ReadError, "manifest.json"),
])
def test_broken_sets_are_refused_naming_the_shard(three, damage, error, named):
    damage(three.folder)
    with pytest.raises(error, match=named):
        qorv_dtio.open(three.folder)


@pytest.mark.parametrize("path, error", [
    (3, TypeError), (None, TypeError), ("a\0b", ValueError), ("/nonexistent/x.dioset", qorv_dtio.OpenError),
])
def test_bad_paths(path, error):
    with pytest.raises(error):
        qorv_dtio.open_set(path)
    if error is not qorv_dtio.OpenError:
        with pytest.raises(error):
            qorv_dtio.open(path)


def test_empty_folder_is_refused(tmp_path):
    with pytest.raises(qorv_dtio.OpenError):
        qorv_dtio.open(tmp_path)


def test_bytes_and_pathlike_paths(three):
    import pathlib
    for p in (os.fsencode(three.folder), pathlib.Path(three.folder)):
        with qorv_dtio.open(p) as s:
            assert len(s) == 30
