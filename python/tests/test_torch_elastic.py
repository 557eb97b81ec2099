"""Resumption on another number of ranks and workers: a state saved by any
rank of a job of W1 ranks, loaded into the ranks of a job of W2, serves the
epoch's remaining global batches once over the new ranks (with the
documented padding or, with drop_last, the documented cut), and nothing the
old job consumed.  The ranks here are BatchDatasets with explicit rank and
world_size in one process; test_torchrun.py does the same under torchrun."""
import itertools
from collections import Counter

import pytest

torch = pytest.importorskip("torch")
from hypothesis import given, settings, strategies as st  # noqa: E402

from qorv_dtio import torch as qt  # noqa: E402

import torch_data  # noqa: E402

N = 523  # 364 records in list 0
B = 16   # 23 global batches, the last one of 12 records


@pytest.fixture(scope="module")
def path(tmp_path_factory):
    p = tmp_path_factory.mktemp("elastic") / "e.dio"
    torch_data.make(p, N)
    return str(p)


def _ranks(path, world, drop_last, **kw):
    return [qt.BatchDataset(path, batch_size=B, seed=3, rank=r, world_size=world, drop_last=drop_last, **kw)
            for r in range(world)]


def _take(ds, count, workers=0):
    """IDs of the next count batches of ds (all with count None)."""
    loader = qt.DataLoader(ds, num_workers=workers, multiprocessing_context="fork" if workers else None)
    return [b[0].tolist() for b in itertools.islice(loader, count)]


def _job(path, w1, stop, w2, drop_last, workers=(0, 0), epoch=2, saver=0):
    """Every batch the old job (w1 ranks, stop batches each) and the new
    one (w2 ranks, the rest) served in the epoch, and the list's order."""
    old = _ranks(path, w1, drop_last)
    served = []
    for ds in old:
        ds.set_epoch(epoch)
        served += _take(ds, stop, workers[0])
    state = old[saver % w1].state_dict()
    new = _ranks(path, w2, drop_last)
    counts = []
    for ds in new:
        ds.load_state_dict(state)
        ds.set_epoch(epoch)  # the loop of a training script: keeps the loaded place
        got = _take(ds, None, workers[1])
        counts.append(len(got))
        served += got
    assert len(set(counts)) == 1, "every new rank serves as many batches"
    order = old[0].dataset.epoch_order(0, seed=3, epoch=epoch)
    return served, order


def _check(served, order, drop_last):
    nb = len(order) // B if drop_last else -(-len(order) // B)
    batches = [tuple(order[g * B:(g + 1) * B]) for g in range(nb)]
    got = Counter(tuple(b) for b in served)
    if drop_last:
        assert max(got.values()) == 1, "no batch twice"
        assert set(got) <= set(batches)
        return set(batches) - set(got)
    assert set(got) == set(batches), "every global batch served"
    # Served again only as padding: the epoch's first batches.
    again = [b for b in batches if got[b] > 1]
    assert again == batches[:len(again)]
    return set()


@pytest.mark.parametrize("w1, stop, w2", [(4, 2, 2), (2, 3, 3), (3, 4, 1), (1, 5, 4), (2, 11, 5), (5, 0, 2),
                                          (3, 8, 2)])
@pytest.mark.parametrize("drop_last", [False, True])
def test_the_rest_of_the_epoch_once_over_the_new_ranks(path, w1, stop, w2, drop_last):
    served, order = _job(path, w1, stop, w2, drop_last)
    cut = _check(served, order, drop_last)
    if drop_last:
        # Only whole batches (22); each old rank took at most its share of
        # them, and of the ones left those past a multiple of the new world
        # size are not served.
        left = 22 - min(stop, 22 // w1) * w1
        assert len(cut) == left % w2


@settings(max_examples=40, deadline=None)
@given(w1=st.integers(1, 6), w2=st.integers(1, 6), stop=st.integers(0, 24), saver=st.integers(0, 5),
       drop_last=st.booleans())
def test_any_topology_any_rank_saves(path, w1, w2, stop, saver, drop_last):
    per_rank = (22 // w1) if drop_last else -(-23 // w1)
    served, order = _job(path, w1, min(stop, per_rank), w2, drop_last, saver=saver)
    _check(served, order, drop_last)


def test_through_workers(path):
    served, order = _job(path, 4, 2, 3, False, workers=(2, 2))
    _check(served, order, False)


def test_same_topology_is_bit_identical(path):
    # The same world size resumes each rank at its next local batch: the
    # uninterrupted run's batches, whichever rank saved the state.
    for w in (1, 3):
        whole = [_take(ds, None) for ds in _ranks(path, w, False)]
        cut = _ranks(path, w, False)
        part = [_take(ds, 4) for ds in cut]
        state = cut[-1].state_dict()
        for r, ds in enumerate(_ranks(path, w, False)):
            ds.load_state_dict(state)
            assert part[r] + _take(ds, None, workers=2) == whole[r]


def test_a_state_after_a_resumption(path):
    # A state saved by a job that itself resumed on another world size
    # (global_start > 0) resumes again, on yet another.
    first = _ranks(path, 4, False)
    served = []
    for ds in first:
        served += _take(ds, 1)
    second = _ranks(path, 2, False)
    for ds in second:
        ds.load_state_dict(first[0].state_dict())
        served += _take(ds, 3)
    state = second[1].state_dict()
    assert state["global_start"] == 4 and state["start"] == 3
    for ds in _ranks(path, 3, False):
        ds.load_state_dict(state)
        assert len(ds) == -(-(23 - 10) // 3)
        served += _take(ds, None)
    _check(served, first[0].dataset.epoch_order(0, seed=3, epoch=0), False)


def test_states_that_do_not_fit_are_refused(path):
    ds = qt.BatchDataset(path, batch_size=B, seed=3)
    state = ds.state_dict()
    for bad, match in [
        (dict(state, batch_size=8), "batch_size"), (dict(state, seed=4), "seed"), (dict(state, list=1), "list"),
        (dict(state, shuffle=False), "shuffle"), (dict(state, records=100), "changed"),
        (dict(state, shuffle=None), "bool"), (dict(state, start=True), "int"), (dict(state, start=-1), "negative"),
        (dict(state, epoch=1.0), "int"), (dict(state, extra=1), "keys"), ({k: state[k] for k in state
                                                                            if k != "seed"}, "lacks seed"),
        (dict(state, start=24), "past"), (dict(state, rank=3), "rank"), (dict(state, version=3), "version"),
    ]:
        with pytest.raises(ValueError, match=match):
            ds.load_state_dict(bad)
    with pytest.raises(TypeError):
        ds.load_state_dict([1])
    # A state of the first version (no global_start) still loads.
    old = {k: v for k, v in dict(state, version=1, start=3).items() if k != "global_start"}
    ds.load_state_dict(old)
    assert ds.state_dict()["start"] == 3
