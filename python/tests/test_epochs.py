"""Epoch orders, batches split over ranks and workers, and resumption."""

import subprocess
import sys

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st

import qorv_dtio as q

MASK = 2**64 - 1


def fmix(z):
    z ^= z >> 30
    z = (z * 0xBF58476D1CE4E5B9) & MASK
    z ^= z >> 27
    z = (z * 0x94D049BB133111EB) & MASK
    return z ^ (z >> 31)


def epoch_word(seed, epoch):
    return fmix(seed ^ fmix(epoch + 1))


def swap_loop(ids, word):
    """The forward swap loop, drawing as the random-number service does."""
    a = list(ids)
    n = len(a)
    for i in range(n):
        word = (word + 0x9E3779B97F4A7C15) & MASK
        j = i + (fmix(word) >> 33) % (n - i)
        a[i], a[j] = a[j], a[i]
    return a


# 60 records: list 0 has 40, list 1 10, list 2 15, list 3 50 (some in two lists, some in none).
N = 60
FLAGS = np.array([1, 1, 2, 1, 4, 1, 3, 0, 1, 5, 1, 4] * 5, dtype=np.uint32)


@pytest.fixture(scope="module")
def data(tmp_path_factory):
    rng = np.random.default_rng(11)
    X = rng.standard_normal((N, 4)).astype(np.float32)
    Y = rng.standard_normal((N, 2)).astype(np.float32)
    path = str(tmp_path_factory.mktemp("epochs") / "e.dio")
    q.from_numpy(path, X, Y, flags=FLAGS)
    return path, X, Y


@pytest.fixture(scope="module")
def ds(data):
    d = q.open(data[0])
    d.setup(seed=5)
    return d


def file_order(k):
    if k == 3:
        return list(file_order(0)) + list(file_order(1))
    return list(np.flatnonzero(FLAGS & (1 << k)))


@pytest.mark.parametrize("k", [0, 1, 2, 3])
@pytest.mark.parametrize("seed,epoch", [(0, 0), (5, 1), (2**64 - 1, 7)])
def test_order_is_the_swap_loop_on_file_order(ds, k, seed, epoch):
    got = ds.epoch_order(k, seed=seed, epoch=epoch)
    assert got.dtype == np.int32
    assert got.tolist() == swap_loop(file_order(k), epoch_word(seed, epoch))
    assert ds.epoch_order(k, seed=seed, epoch=epoch, shuffle=False).tolist() == file_order(k)


def test_order_does_not_depend_on_what_ran_before(data, ds):
    reference = ds.epoch_order(0, seed=9, epoch=2).tolist()
    for seed, epoch in [(1, 0), (9, 3), (4, 2)]:  # each leaves the library's list 0 shuffled
        ds.epoch_order(0, seed=seed, epoch=epoch)
        list(ds.batches(seed=seed, epoch=epoch, batch_size=7))
    assert ds.epoch_order(0, seed=9, epoch=2).tolist() == reference
    assert ds.epoch_order(0, epoch=2).tolist() == ds.epoch_order(0, seed=5, epoch=2).tolist()  # set-up's seed
    script = ("import qorv_dtio as q, sys; d = q.open(sys.argv[1]); d.setup('file');"
              "print(d.epoch_order(0, seed=9, epoch=2).tolist())")
    out = subprocess.run([sys.executable, "-c", script, data[0]], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == str(reference)


def test_batches_cover_the_epoch(data, ds):
    _, X, Y = data
    order = ds.epoch_order(0, epoch=3)
    batches = list(ds.batches(epoch=3, batch_size=12))
    assert [len(b[0]) for b in batches] == [12, 12, 12, 4]
    ids = np.concatenate([b[0] for b in batches])
    np.testing.assert_array_equal(ids, order)
    np.testing.assert_array_equal(np.concatenate([b[1] for b in batches]), X[ids])
    np.testing.assert_array_equal(np.concatenate([b[2] for b in batches]), Y[ids])
    assert len(ds.batches(batch_size=12, drop_last=True)) == 3
    assert [len(b[0]) for b in ds.batches(batch_size=12, drop_last=True)] == [12, 12, 12]


def run(it):
    return [tuple(a.copy() for a in b) for b in it]


def assert_same(a, b):
    assert len(a) == len(b)
    for x, y in zip(a, b):
        for u, v in zip(x, y):
            assert u.dtype == v.dtype and u.shape == v.shape
            assert u.tobytes() == v.tobytes()


@pytest.mark.parametrize("mode", ["memory", "file"])
@pytest.mark.parametrize("world,rank,taken", [(1, 0, 0), (1, 0, 2), (3, 2, 1), (2, 0, 5)])
def test_resumption_continues_bit_identically(data, mode, world, rank, taken):
    d = q.open(data[0])
    d.setup(mode, seed=21)
    args = dict(list=3, batch_size=4, epoch=6, rank=rank, world_size=world)
    whole = run(d.batches(**args))
    it = d.batches(**args)
    for _ in range(taken):
        next(it)
    state = it.state_dict()
    assert state["start"] == taken and state["records"] == 50 and state["version"] == 2
    assert all(type(v) in (int, bool) for v in state.values())
    d.epoch_order(3, seed=1, epoch=1)  # anything in between
    fresh = q.open(data[0])
    fresh.setup(mode)
    resumed = fresh.batches(state=state)
    assert len(resumed) == len(whole) - taken
    assert_same(run(resumed), whole[taken:])
    # the remaining batches split over workers
    parts = [run(fresh.batches(state=state, worker=w, num_workers=2)) for w in range(2)]
    assert_same([b for pair in zip(*parts) for b in pair] + parts[0][len(parts[1]):], whole[taken:])


@pytest.mark.parametrize("change,error", [
    (dict(epoch=7), ValueError),
    (dict(seed=1), ValueError),
    (dict(world_size=2), ValueError),
    (dict(batch_size=5), ValueError),
    (dict(start=0), ValueError),
    (dict(list=1), ValueError),
])
def test_a_state_and_a_disagreeing_argument(ds, change, error):
    state = ds.batches(list=3, batch_size=4, epoch=6, start=2).state_dict()
    same = {k: state[k] for k in ("list", "batch_size", "epoch", "seed", "world_size", "start")}
    ds.batches(state=state, **same)  # agreeing arguments are fine
    with pytest.raises(error):
        ds.batches(state=state, **change)


def test_a_state_for_another_dataset(ds, make_dataset):
    state = ds.batches(batch_size=4).state_dict()
    other = q.open(make_dataset(n=30).path)
    other.setup()
    with pytest.raises(ValueError, match="changed"):
        other.batches(state=state)
    with pytest.raises(TypeError):
        ds.batches(state=[1, 2])
    del state["seed"]
    with pytest.raises(ValueError, match="seed"):
        ds.batches(state=state)


@pytest.mark.parametrize("kwargs", [
    dict(batch_size=0), dict(rank=2, world_size=2), dict(world_size=0), dict(worker=1),
    dict(num_workers=0), dict(start=-1), dict(list=4), dict(epoch=-1),
])
def test_batch_argument_errors(ds, kwargs):
    with pytest.raises(ValueError):
        ds.batches(**kwargs)


def global_batches(d, k, b, world, workers, drop_last, epoch=0):
    """Every rank's and worker's batches, interleaved back into one sequence
    (local batch j of rank r is global batch r + world * j)."""
    per_rank = []
    for r in range(world):
        parts = [run(d.batches(k, b, epoch=epoch, drop_last=drop_last, rank=r, world_size=world,
                               worker=w, num_workers=workers)) for w in range(workers)]
        counts = [len(p) for p in parts]
        assert max(counts) - min(counts) <= 1
        local = [None] * sum(counts)
        for w, p in enumerate(parts):
            local[w::workers] = p
        assert len(local) == len(d.batches(k, b, epoch=epoch, drop_last=drop_last, rank=r, world_size=world))
        per_rank.append(local)
    assert len({len(p) for p in per_rank}) == 1  # every rank yields as many batches
    return [per_rank[r][j] for j in range(len(per_rank[0])) for r in range(world)]


@settings(max_examples=60, deadline=None, database=None)
@given(k=st.integers(0, 3), b=st.integers(1, 50), world=st.integers(1, 5), workers=st.integers(1, 4),
       drop_last=st.booleans(), epoch=st.integers(0, 3))
def test_splits_give_the_one_process_sequence(ds, k, b, world, workers, drop_last, epoch):
    single = run(ds.batches(k, b, epoch=epoch, drop_last=drop_last))
    split = global_batches(ds, k, b, world, workers, drop_last, epoch)
    if drop_last:
        # a prefix: the tail that does not fill a batch for every rank is dropped
        assert len(split) == len(single) // world * world
        assert_same(split, single[: len(split)])
    else:
        # the whole sequence, padded from its start to a multiple of the world size
        assert len(split) == -(-len(single) // world) * world
        padding = [single[i % len(single)] for i in range(len(single), len(split))] if single else []
        assert_same(split, single + padding)
    if not drop_last and world == 1 and single:
        seen = np.concatenate([s[0] for s in split])
        assert sorted(seen.tolist()) == sorted(file_order(k))  # each record once


def test_padding_and_drop_last_by_hand(ds):
    order = ds.epoch_order(1)  # 10 records: 4 batches of 3
    got = [b[0].tolist() for b in ds.batches(1, 3, rank=1, world_size=3)]  # global batches 1 and 4 -> 0
    assert got == [order[3:6].tolist(), order[0:3].tolist()]
    got = [b[0].tolist() for b in ds.batches(1, 3, rank=1, world_size=3, drop_last=True)]
    assert got == [order[3:6].tolist()]
    assert list(ds.batches(1, 11, drop_last=True)) == []


def test_a_batch_whose_read_failed_is_served_again(tmp_path):
    # File mode reads each batch when it is asked for: a file cut short
    # fails the second batch, and once the bytes are back the next call
    # serves that batch, not the one after (nothing is lost on resume).
    path = tmp_path / "d.dio"
    q.from_numpy(path, np.arange(40, dtype=np.float32).reshape(20, 2), np.full((20, 1), 0.5))
    data = path.read_bytes()
    d = q.open(path)
    d.setup("file")
    it = d.batches(batch_size=4, shuffle=False)
    assert next(it)[0].tolist() == [0, 1, 2, 3]
    with open(path, "r+b") as f:
        f.truncate(44 + 12 * 6)
    with pytest.raises(q.ReadError, match="reading record"):
        next(it)
    assert it.state_dict()["start"] == 1 and len(it) == 4
    with open(path, "r+b") as f:
        f.write(data)
    assert next(it)[0].tolist() == [4, 5, 6, 7]
    assert [b[0][0] for b in it] == [8, 12, 16]


def test_an_exhausted_worker_iterator(ds):
    # 10 records in batches of 2: 5 local batches; worker 0 of 2 yields 0, 2, 4.
    for worker, taken in [(0, [0, 2, 4]), (1, [1, 3])]:
        whole = [b[0].tolist() for b in ds.batches(1, 2, shuffle=False)]
        it = ds.batches(1, 2, shuffle=False, worker=worker, num_workers=2)
        got, starts = [], []
        while True:
            try:
                got.append(it.__next__()[0].tolist())  # called as a method, as some loops do
            except StopIteration:
                break
            starts.append(it.state_dict()["start"])
        assert got == [whole[j] for j in taken]
        assert starts == [min(j + 2, 5) for j in taken]
        # Past its length the iterator stands at the end of the rank's
        # batches, which a resumption takes as done, whatever the worker.
        assert len(it) == 0 and it.state_dict()["start"] == 5
        with pytest.raises(StopIteration):
            it.__next__()
        assert list(ds.batches(state=it.state_dict())) == []

def test_views_and_copies(data, ds):
    _, X, _ = data
    inputs = ds.inputs
    # list 0 unshuffled: consecutive IDs 0, 1 give views, the batch after (3, 5) copies
    ids, x, y = next(ds.batches(0, 2, shuffle=False))
    assert ids.tolist() == [0, 1] and not x.flags.owndata and np.shares_memory(x, inputs)
    assert not x.flags.writeable and not y.flags.writeable and ids.flags.owndata
    ids, x, _ = list(ds.batches(0, 2, shuffle=False))[1]
    assert ids.tolist() == [3, 5] and x.flags.owndata
    np.testing.assert_array_equal(x, X[[3, 5]])
    for it in (ds.batches(0, 2, shuffle=True), ds.batches(0, 1, shuffle=True)):
        for _, x, y in it:
            assert x.flags.owndata and x.flags.writeable and y.flags.owndata
    f = q.open(data[0])
    f.setup("file")
    _, x, _ = next(f.batches(0, 2, shuffle=False))
    assert x.flags.owndata


def test_threads_share_a_file_mode_dataset(tmp_path):
    # batches big enough to gather without the GIL, all through one descriptor
    rng = np.random.default_rng(2)
    X = rng.standard_normal((3000, 64)).astype(np.float32)
    Y = rng.standard_normal((3000, 3)).astype(np.float32)
    path = str(tmp_path / "t.dio")
    q.from_numpy(path, X, Y)
    d = q.open(path)
    d.setup("file")
    results = {}

    def work(epoch):
        got = run(d.batches(batch_size=128, epoch=epoch))
        results[epoch] = all(np.array_equal(x, X[i]) and np.array_equal(y, Y[i]) for i, x, y in got)

    import threading
    threads = [threading.Thread(target=work, args=(e,)) for e in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == {e: True for e in range(4)}
