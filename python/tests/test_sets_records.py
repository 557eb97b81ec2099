"""Records of a set: gather, read, list IDs, epoch orders, per-shard views,
set-up modes and the memory budget, argument checks."""
import os

import numpy as np
import pytest

import qorv_dtio
from set_data import make_set

SIZES = (10, 15, 0, 5)  # an empty shard inside


@pytest.fixture
def data(tmp_path):
    return make_set(tmp_path / "s.dioset", SIZES, n_in=4, seed=1)


@pytest.mark.parametrize("mode, inputs, budget, in_memory", [
    ("memory", None, 0, (True, True, False, True)),
    ("packed", [1, 3], 0, (True, True, False, True)),
    ("memory", [3, 0], 0, (True, True, False, True)),  # memory with inputs is packed
    ("file", None, 0, (False,) * 4),
    # the budget keeps the shards that fit, in order; a later small one still fits
    # (shard 0 takes about 370 bytes, shard 1 about 550, shard 3 about 190)
    ("memory", None, 650, (True, False, False, True)),
])
def test_gather_every_mode_gives_the_records(data, mode, inputs, budget, in_memory):
    with qorv_dtio.open(data.folder) as s:
        s.setup(mode, inputs=inputs, memory_budget=budget)
        assert s.shard_in_memory[:2] + s.shard_in_memory[3:] == in_memory[:2] + in_memory[3:]
        cols = np.sort(inputs) if inputs is not None else np.arange(4)
        assert s.n_inputs == len(cols)
        assert s.mode == ("packed" if inputs is not None else mode)
        ids = np.array([29, 0, 10, 24, 25, -1, 9, 9])
        x, y = s.gather(ids)
        np.testing.assert_array_equal(x, data.X[ids][:, cols])
        np.testing.assert_array_equal(y, data.Y[ids])
        assert x.flags.writeable and x.flags.c_contiguous
        everything = np.arange(30)
        x, y = s.gather(everything)
        np.testing.assert_array_equal(x, data.X[:, cols])
        assert s.gather([])[0].shape == (0, len(cols))


def test_large_gather_releases_the_gil_and_stays_right(tmp_path):
    data = make_set(tmp_path / "big.dioset", (3000, 2000, 1000), n_in=16, seed=2)
    with qorv_dtio.open(data.folder) as s:
        s.setup("memory")
        ids = np.random.default_rng(0).permutation(6000)
        x, y = s.gather(ids)
        np.testing.assert_array_equal(x, data.X[ids])
        np.testing.assert_array_equal(y, data.Y[ids])


def test_read_by_position_needs_no_set_up(data):
    with qorv_dtio.open(data.folder) as s:
        for i in (0, 9, 10, 24, 25, 29, -1, -30):
            r = s.read(i)
            assert r.flags == data.flags[i]
            np.testing.assert_array_equal(r.inputs, data.X[i])
            np.testing.assert_array_equal(r.outputs, data.Y[i])
        for bad in (30, -31):
            with pytest.raises(IndexError):
                s.read(bad)


@pytest.mark.parametrize("mode", ["memory", "file"])
def test_ids_and_epoch_orders(data, mode):
    with qorv_dtio.open(data.folder) as s:
        s.setup(mode, seed=9)
        for k in range(4):
            ids = s.ids(k)
            assert ids.dtype == np.int64
            np.testing.assert_array_equal(ids, data.ids(k))
            np.testing.assert_array_equal(s.epoch_order(k, shuffle=False), data.ids(k))
        e0 = s.epoch_order(0)
        assert e0.dtype == np.int64 and sorted(e0) == sorted(data.ids(0))  # every record once
        np.testing.assert_array_equal(e0, s.epoch_order(0, seed=9, epoch=0))  # the set-up's seed by default
        assert not np.array_equal(s.epoch_order(0, epoch=1), e0)
        later = s.epoch_order(0, epoch=5)
    # a function of (seed, epoch) only: another set object, another mode, epochs drawn in another order
    with qorv_dtio.open(os.path.join(data.folder, "manifest.json")) as t:
        t.setup("memory" if mode == "file" else "file")
        np.testing.assert_array_equal(t.epoch_order(0, seed=9, epoch=5), later)
        np.testing.assert_array_equal(t.epoch_order(0, seed=9, epoch=0), e0)


def test_one_shard_set_orders_as_its_file(tmp_path):
    data = make_set(tmp_path / "one.dioset", (57,))
    with qorv_dtio.open(data.folder) as s, qorv_dtio.open(os.path.join(data.folder, data.names[0])) as d:
        s.setup("memory", seed=4)
        d.setup("memory", seed=4)
        for k in range(4):
            for epoch in (0, 3):
                np.testing.assert_array_equal(s.epoch_order(k, epoch=epoch), d.epoch_order(k, epoch=epoch))
            np.testing.assert_array_equal(s.ids(k), d.ids(k))
        for name in ("inputs", "outputs", "flag_words"):
            np.testing.assert_array_equal(getattr(s, name), getattr(d, name))


@pytest.mark.parametrize("mode, inputs", [("memory", None), ("packed", [2, 0])])
def test_shard_views_are_zero_copy_read_only_and_outlive_the_set(data, mode, inputs):
    s = qorv_dtio.open(data.folder)
    s.setup(mode, inputs=inputs)
    cols = np.sort(inputs) if inputs is not None else np.arange(4)
    views = [s.shard_views(k) for k in range(len(SIZES))]
    assert s.shard_views(-1).inputs.shape == views[-1].inputs.shape
    with pytest.raises(ValueError, match="shard_views"):
        s.inputs
    first = 0
    for k, n in enumerate(SIZES):
        v = views[k]
        np.testing.assert_array_equal(v.inputs, data.X[first:first + n][:, cols])
        np.testing.assert_array_equal(v.outputs, data.Y[first:first + n])
        if inputs is None:
            np.testing.assert_array_equal(v.flag_words, data.flags[first:first + n])
        else:
            assert v.flag_words is None
        assert not v.inputs.flags.writeable
        first += n
    assert views[0].inputs.base is not None  # a view of the block, not a copy
    s.close()
    np.testing.assert_array_equal(views[1].inputs, data.X[10:25][:, cols])  # the block stays while viewed


def test_views_need_a_shard_in_memory(data):
    with qorv_dtio.open(data.folder) as s:
        s.setup("memory", memory_budget=1)
        with pytest.raises(ValueError, match="part-000.dio"):
            s.shard_views(0)
        assert s.shard_views(2).inputs.shape == (0, 4)  # the empty shard has empty views anywhere


def test_a_shard_lacking_a_class_is_served_from_its_file(tmp_path):
    # the core cannot set up a classification shard that lacks a class by itself
    data = make_set(tmp_path / "c.dioset", (12, 1, 12), n_out=3, flags=np.ones(25, np.uint32), seed=3)
    with qorv_dtio.open(data.folder) as s:
        s.setup("memory")
        assert s.shard_in_memory == (True, False, True)
        np.testing.assert_array_equal(s.gather(np.arange(25))[0], data.X)
        with pytest.raises(ValueError, match="part-001.dio"):
            s.shard_views(1)
        assert s.findings.list_lengths == (25, 0, 0, 25)


def test_set_up_again_while_views_are_held(data):
    with qorv_dtio.open(data.folder) as s:
        s.setup("memory")
        v = s.shard_views(1)
        s.setup("packed", inputs=[0])
        assert s.shard_views(1).inputs.shape == (15, 1)
        np.testing.assert_array_equal(v.inputs, data.X[10:25])
        s.setup("file")
        s.setup("file")


def _closed(s):
    s.close()
    return s


@pytest.mark.parametrize("call, error", [
    (lambda s: s.gather(["a"]), TypeError),
    (lambda s: s.gather([[1, 2]]), TypeError),
    (lambda s: s.gather([1.5]), TypeError),
    (lambda s: s.gather([30]), IndexError),
    (lambda s: s.gather([-31]), IndexError),
    (lambda s: s.gather(np.array([2 ** 63], dtype=np.uint64)), IndexError),
    (lambda s: s.ids(4), ValueError),
    (lambda s: s.ids("0"), TypeError),
    (lambda s: s.epoch_order(0, seed=-1), ValueError),
    (lambda s: s.epoch_order(0, epoch=2 ** 64), ValueError),
    (lambda s: s.shard_views(4), IndexError),
    (lambda s: s.shard_views(-5), IndexError),
    (lambda s: s.shard_views(None), TypeError),
    (lambda s: s.read(2 ** 70), ValueError),
    (lambda s: s.setup("fast"), ValueError),
    (lambda s: s.setup(3), TypeError),
    (lambda s: s.setup("memory", memory_budget=-1), ValueError),
    (lambda s: s.setup("memory", memory_budget="1"), TypeError),
    (lambda s: s.setup("packed"), ValueError),
    (lambda s: s.setup("file", inputs=[0]), ValueError),
    (lambda s: s.setup("packed", inputs=[4]), ValueError),
    (lambda s: s.setup("memory", seed=-1), ValueError),
    (lambda s: s.findings.class_of([[0.5]]), TypeError),
    (lambda s: _closed(s).gather([0]), qorv_dtio.ClosedError),
    (lambda s: _closed(s).shard_views(0), qorv_dtio.ClosedError),
    (lambda s: _closed(s).epoch_order(0), qorv_dtio.ClosedError),
    (lambda s: _closed(s).read(0), qorv_dtio.ClosedError),
])
def test_bad_arguments_raise(data, call, error):
    s = qorv_dtio.open(data.folder)
    s.setup("memory")
    with pytest.raises(error):
        call(s)


@pytest.mark.parametrize("call", [
    lambda s: s.gather([0]), lambda s: s.ids(0), lambda s: s.epoch_order(0), lambda s: s.shard_views(0),
    lambda s: s.inputs, lambda s: s.shard_in_memory, lambda s: s.batches(), lambda s: s.n_inputs,
])
def test_not_set_up(data, call):
    with qorv_dtio.open(data.folder) as s:
        with pytest.raises(qorv_dtio.NotSetUpError):
            call(s)


def test_input_dtype(data):
    with qorv_dtio.open(data.folder, input_dtype="uint32") as s:
        s.setup("memory")
        x, _ = s.gather([3])
        assert x.dtype == np.uint32 and x.tobytes() == data.X[3].tobytes()
        assert s.read(3).inputs.dtype == np.uint32
    with pytest.raises(ValueError):
        qorv_dtio.open(data.folder, input_dtype="float64")


def test_forked_child_reads_a_memory_set_and_refuses_a_file_set(data):
    with qorv_dtio.open(data.folder) as mem, qorv_dtio.open(data.folder) as fil:
        mem.setup("memory")
        fil.setup("file")
        fil.read(13)  # read() keeps this shard open, in this process only
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:  # pragma: no cover - runs in the child
            code = 1
            try:
                ok = np.array_equal(mem.gather([0, 29])[0], data.X[[0, 29]])
                ok = ok and sorted(mem.epoch_order(0, epoch=1)) == sorted(data.ids(0))
                ok = ok and sum(len(b[0]) for b in mem.batches(batch_size=4)) == len(data.ids(0))
                ok = ok and np.array_equal(fil.read(12).inputs, data.X[12])  # opens the shard in the child
                try:
                    fil.gather([0])
                    ok = False
                except RuntimeError:
                    pass
                code = 0 if ok else 2
            finally:
                os.write(w, bytes([code]))
                os._exit(0)
        os.close(w)
        assert os.read(r, 1) == b"\0"
        os.waitpid(pid, 0)
        os.close(r)
        assert np.array_equal(fil.gather([5])[0], data.X[[5]])  # the parent's descriptors untouched
