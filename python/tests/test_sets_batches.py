"""Batches of a set: a set of one shard yields its file's batches; over
several shards every record of the list once per epoch, in an order that
depends on (seed, epoch) only, split over ranks and workers, resumable."""
import os

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st

import qorv_dtio
from set_data import make_set, mixed_flags, write_set


def run(it):
    return [(i.copy(), x.copy(), y.copy()) for i, x, y in it]


SPLITS = [
    dict(),
    dict(list=1, batch_size=3),
    dict(batch_size=4, drop_last=True, epoch=2),
    dict(batch_size=5, shuffle=False),
    dict(list=3, batch_size=4, rank=1, world_size=3),
    dict(batch_size=2, worker=1, num_workers=3, seed=11),
    dict(list=2, batch_size=100, shuffle=False),
]


@pytest.mark.parametrize("mode, inputs", [("memory", None), ("packed", [0, 2]), ("file", None)])
@pytest.mark.parametrize("kw", SPLITS)
def test_one_shard_set_yields_its_files_batches(tmp_path, mode, inputs, kw):
    data = make_set(tmp_path / "one.dioset", (47,), seed=3)
    with qorv_dtio.open(data.folder) as s, qorv_dtio.open(os.path.join(data.folder, data.names[0])) as d:
        s.setup(mode, inputs=inputs, seed=6)
        d.setup(mode, inputs=inputs, seed=6)
        a, b = s.batches(**kw), d.batches(**kw)
        assert len(a) == len(b) and a.state_dict() == b.state_dict()
        got, want = run(a), run(b)
        assert len(got) == len(want)
        for (i, x, y), (j, u, v) in zip(got, want):
            assert i.dtype == np.int64
            np.testing.assert_array_equal(i, j)
            assert x.tobytes() == u.tobytes() and y.tobytes() == v.tobytes()


@pytest.fixture
def many(tmp_path):
    return make_set(tmp_path / "m.dioset", (9, 0, 14, 1, 20), seed=4, classes=False)


@pytest.mark.parametrize("mode", ["memory", "file"])
@pytest.mark.parametrize("batch_size, world, drop_last", [(4, 1, False), (3, 2, False), (5, 3, True), (50, 2, False)])
def test_every_record_once_per_epoch_over_ranks(many, mode, batch_size, world, drop_last):
    with qorv_dtio.open(many.folder) as s:
        s.setup(mode, seed=2)
        order = s.epoch_order(0)
        per_rank = [run(s.batches(batch_size=batch_size, rank=r, world_size=world, drop_last=drop_last))
                    for r in range(world)]
        assert len({len(p) for p in per_rank}) == 1  # every rank yields as many
        # the global batches, rank r taking r, r + world, ...: in turn they are the order
        rounds = [per_rank[r][j] for j in range(len(per_rank[0])) for r in range(world)]
        ids = np.concatenate([b[0] for b in rounds])
        # drop_last: whole batches only, as many for every rank
        n = len(order) // batch_size // world * world * batch_size if drop_last else len(order)
        if not drop_last:
            assert set(ids.tolist()) == set(many.ids(0).tolist())
        np.testing.assert_array_equal(ids[:n], order[:n])
        for i, x, y in rounds:
            np.testing.assert_array_equal(x, many.X[i])
            np.testing.assert_array_equal(y, many.Y[i])


@settings(max_examples=15, deadline=None, database=None)
@given(cuts=st.lists(st.integers(0, 40), min_size=0, max_size=4), seed=st.integers(0, 2 ** 64 - 1),
       epoch=st.integers(0, 1000))
def test_order_depends_on_seed_and_epoch_only_not_on_the_split(tmp_path_factory, cuts, seed, epoch):
    # the same 40 records split into shards anywhere give the same epoch and batches
    rng = np.random.default_rng(0)
    X = rng.standard_normal((40, 2)).astype(np.float32)
    Y = rng.random((40, 2)).astype(np.float32)
    edges = [0] + sorted(cuts) + [40]
    sizes = tuple(b - a for a, b in zip(edges, edges[1:]))
    results = []
    for k, split in enumerate(((40,), sizes)):
        folder = tmp_path_factory.mktemp("split") / "s.dioset"
        data = write_set(folder, X, Y, mixed_flags(40), split)
        with qorv_dtio.open(data.folder) as s:
            s.setup("memory")
            results.append((s.epoch_order(0, seed=seed, epoch=epoch),
                            [b[0] for b in s.batches(batch_size=7, seed=seed, epoch=epoch)]))
    np.testing.assert_array_equal(results[0][0], results[1][0])
    for a, b in zip(results[0][1], results[1][1]):
        np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("kw, taken", [
    (dict(batch_size=3), 2),
    (dict(batch_size=2, rank=1, world_size=2, epoch=3), 4),
    (dict(batch_size=4, shuffle=False, list=3), 1),
    (dict(batch_size=5, drop_last=True), 0),
    (dict(batch_size=3), 100),  # at the end: nothing follows
])
def test_resumption_yields_exactly_the_next_batches(many, kw, taken):
    with qorv_dtio.open(many.folder) as s:
        s.setup("memory")
        whole = run(s.batches(**kw))
        it = s.batches(**kw)
        for _ in range(min(taken, len(whole))):
            next(it)
        state = it.state_dict()
    with qorv_dtio.open(many.folder) as t:  # another process would open it again
        t.setup("file")
        rest = run(t.batches(state=state))
        assert len(rest) == len(whole) - min(taken, len(whole))
        for (i, x, _), (j, u, _) in zip(rest, whole[min(taken, len(whole)):]):
            np.testing.assert_array_equal(i, j)
            np.testing.assert_array_equal(x, u)
        # and split over workers, the same batches between them
        parts = [run(t.batches(state=state, worker=w, num_workers=3)) for w in range(3)]
        merged = [parts[j % 3][j // 3] for j in range(len(rest))]
        for (i, _, _), (j, _, _) in zip(merged, rest):
            np.testing.assert_array_equal(i, j)


def test_state_from_another_set_or_setting_is_refused(tmp_path, many):
    other = make_set(tmp_path / "o.dioset", (5, 5))
    with qorv_dtio.open(many.folder) as s, qorv_dtio.open(other.folder) as o:
        s.setup("memory")
        o.setup("memory")
        state = s.batches(batch_size=3).state_dict()
        with pytest.raises(ValueError, match="changed"):
            o.batches(state=state)
        with pytest.raises(ValueError, match="disagrees"):
            s.batches(batch_size=4, state=state)
        for bad in ({}, dict(state, version=3), dict(state, rank=5), dict(state, global_start=-1)):
            with pytest.raises(ValueError):
                s.batches(state=bad)
        with pytest.raises(TypeError):
            s.batches(state=[1])


@pytest.mark.parametrize("kw, error", [
    (dict(batch_size=0), ValueError), (dict(batch_size="2"), TypeError), (dict(list=4), ValueError),
    (dict(rank=2, world_size=2), ValueError), (dict(world_size=0), ValueError), (dict(seed=-1), ValueError),
    (dict(worker=3, num_workers=3), ValueError), (dict(num_workers=0), ValueError), (dict(start=-1), ValueError),
])
def test_bad_batch_arguments(many, kw, error):
    with qorv_dtio.open(many.folder) as s:
        s.setup("memory")
        with pytest.raises(error):
            s.batches(**kw)


def test_in_order_batches_are_views_within_a_shard_and_copies_across(tmp_path):
    data = make_set(tmp_path / "v.dioset", (6, 6), flags=np.ones(12, np.uint32))
    with qorv_dtio.open(data.folder) as s:
        s.setup("memory")
        batches = list(s.batches(batch_size=4, shuffle=False))
        kinds = [x.base is not None and not x.flags.writeable for _, x, _ in batches]
        assert kinds == [True, False, True]  # 0-3 in shard 0; 4-7 spans both; 8-11 in shard 1
        for i, x, y in batches:
            np.testing.assert_array_equal(x, data.X[i])
            np.testing.assert_array_equal(y, data.Y[i])
        s.setup("file")
        assert all(x.flags.writeable for _, x, _ in s.batches(batch_size=4, shuffle=False))
