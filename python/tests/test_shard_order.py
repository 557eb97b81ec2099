"""order="shards": the shards permuted and the records shuffled within
windows of consecutive shards of that permutation, on local sets, through
epoch_order, batches (ranks, workers, states) and BatchDataset."""
import numpy as np
import pytest

import qorv_dtio
import set_data

SIZES = [40, 0, 25, 33, 18, 50, 7]


@pytest.fixture
def s(tmp_path):
    data = set_data.make_set(str(tmp_path / "o.dioset"), SIZES)
    ds = qorv_dtio.open(data.folder)
    ds.setup(mode="memory")
    yield data, ds
    ds.close()


def test_windows_hold_the_permuted_shards(s):
    data, ds = s
    firsts = np.concatenate([[0], np.cumsum(SIZES)])
    for window in (1, 2, 3, 10):
        order = ds.epoch_order(0, seed=3, epoch=2, order="shards", window=window)
        assert sorted(order.tolist()) == data.ids(0).tolist()
        np.testing.assert_array_equal(order, ds.epoch_order(0, seed=3, epoch=2, order="shards", window=window))
        perm = ds.shard_order(seed=3, epoch=2)
        assert sorted(perm.tolist()) == list(range(len(SIZES)))
        # Each window's records are exactly its shards' (in some order).
        at = 0
        for j in range(0, len(SIZES), window):
            shards = perm[j:j + window]
            mine = [i for i in data.ids(0) if any(firsts[k] <= i < firsts[k + 1] for k in shards)]
            assert sorted(order[at:at + len(mine)].tolist()) == mine
            at += len(mine)
    assert not np.array_equal(ds.epoch_order(0, seed=3, epoch=2, order="shards", window=2),
                              ds.epoch_order(0, seed=3, epoch=3, order="shards", window=2))
    np.testing.assert_array_equal(ds.epoch_order(1, shuffle=False, order="shards", window=2), data.ids(1))
    for bad in ({"order": "rows"}, {"order": "shards", "window": 0}, {"window": 2}):
        with pytest.raises(ValueError):
            ds.epoch_order(0, **bad)


def test_batches_split_the_windowed_order_and_resume(s):
    data, ds = s
    order = ds.epoch_order(0, seed=1, epoch=0, order="shards", window=2)
    kw = dict(batch_size=5, seed=1, epoch=0, order="shards", window=2)
    ranks = [[b[0] for b in ds.batches(0, rank=r, world_size=3, **kw)] for r in range(3)]
    glob = [ranks[g % 3][g // 3] for g in range(3 * len(ranks[0]))]
    np.testing.assert_array_equal(np.concatenate(glob)[:len(order)], order)
    it = ds.batches(0, rank=1, world_size=3, num_workers=2, worker=1, **kw)
    next(it)
    st = it.state_dict()
    assert st["order"] == "shards" and st["window"] == 2
    np.testing.assert_array_equal(np.concatenate([b[0] for b in ds.batches(0, state=st)]),
                                  np.concatenate(ranks[1][3:]))
    with pytest.raises(ValueError, match="disagree"):
        ds.batches(0, state=st, window=3)
    full = ds.batches(0, batch_size=5).state_dict()
    assert "order" not in full
    with pytest.raises(ValueError, match="disagree"):
        ds.batches(0, state=full, order="shards", window=2)
    one = qorv_dtio.open(data.folder + "/" + data.names[0])
    one.setup()
    with pytest.raises(ValueError, match="one file"):
        one.batches(0, order="shards")


def test_batch_dataset_in_windows_with_workers(s):
    torch = pytest.importorskip("torch")
    from qorv_dtio import torch as qt
    data, ds = s
    order = ds.epoch_order(0, seed=4, epoch=1, order="shards", window=3)
    b = qt.BatchDataset(data.folder, batch_size=6, seed=4, order="shards", window=3)
    b.set_epoch(1)
    got = torch.cat([x[0] for x in qt.DataLoader(b, num_workers=2)])
    np.testing.assert_array_equal(got.numpy(), order)
    st = b.state_dict()
    assert st["order"] == "shards" and st["window"] == 3
    plain = qt.BatchDataset(data.folder, batch_size=6, seed=4)
    with pytest.raises(ValueError, match="order"):
        plain.load_state_dict(st)
    with pytest.raises(ValueError, match="window"):
        qt.BatchDataset(data.folder, window=2)
