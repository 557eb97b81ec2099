"""qorv_dtio.torch in one process: the map-style dataset, the sampler, the
iterable dataset of batches and its resumption."""
import itertools
import subprocess
import sys

import numpy as np
import pytest

torch = pytest.importorskip("torch")
import qorv_dtio  # noqa: E402
from qorv_dtio import torch as qt  # noqa: E402
from torch.utils.data import BatchSampler  # noqa: E402

import torch_data  # noqa: E402

N = 137  # 98 records in list 0


@pytest.fixture(scope="module")
def data(tmp_path_factory):
    path = tmp_path_factory.mktemp("torch") / "d.dio"
    x, y, lists = torch_data.make(path, N)
    return str(path), x, y, lists


def test_import_alone_does_not_import_torch():
    code = "import sys, qorv_dtio; assert 'torch' not in sys.modules, 'torch imported'"
    subprocess.run([sys.executable, "-c", code], check=True)


@pytest.mark.parametrize("mode, inputs", [("memory", None), ("memory", [3, 0]), ("packed", [3, 0]),
                                          ("file", None), ("file", [3, 0])])
def test_record_dataset_items_and_gathers(data, mode, inputs):
    path, x, y, _ = data
    cols = [0, 3] if inputs else slice(None)
    ds = qt.RecordDataset(path, mode=mode, inputs=inputs)
    assert len(ds) == N
    xi, yi = ds[5]
    np.testing.assert_array_equal(xi.numpy(), x[5, cols])
    np.testing.assert_array_equal(yi.numpy(), y[5])
    np.testing.assert_array_equal(ds[-1][0].numpy(), x[-1, cols])
    ids = [7, 0, 7, N - 1]
    for index in (ids, np.array(ids), torch.tensor(ids)):
        xb, yb = ds[index]
        np.testing.assert_array_equal(xb.numpy(), x[ids][:, cols])
        np.testing.assert_array_equal(yb.numpy(), y[ids])
    if mode != "file":
        # Items are copies: an in-place transform changes nothing served.
        ds[0][0].mul_(-2)
        np.testing.assert_array_equal(ds[0][0].numpy(), x[0, cols])
        views = qt.RecordDataset(path, mode=mode, inputs=inputs, copy=False)
        a, b = views[0][0], views[9][0]
        assert a.storage().data_ptr() == b.storage().data_ptr()  # views of the one block when asked


def test_record_dataset_of_one_list(data):
    path, x, y, lists = data
    members = np.flatnonzero(lists == 1)
    ds = qt.RecordDataset(path, 1)
    assert len(ds) == len(members) and ds.ids.tolist() == members.tolist()
    np.testing.assert_array_equal(ds[2][0].numpy(), x[members[2]])
    xb, yb = ds[1:7:2]  # slices, as TensorDataset takes them
    np.testing.assert_array_equal(xb.numpy(), x[members[1:7:2]])
    np.testing.assert_array_equal(ds[-3:][1].numpy(), y[members[-3:]])
    assert ds.targets.dtype == torch.int64 and ds.targets.tolist() == (members % 3).tolist()
    assert ds.classes == ["0", "1", "2"]
    # torch's tools see the list only.
    a, b = torch.utils.data.random_split(ds, [10, len(ds) - 10], generator=torch.Generator().manual_seed(1))
    assert sorted(int(ds.ids[i]) for i in a.indices + b.indices) == members.tolist()
    seen = [i for r in range(3) for i in torch.utils.data.DistributedSampler(ds, 3, r, shuffle=False)]
    assert sorted(set(seen)) == list(range(len(ds)))
    # The epoch sampler over it gives item indices of the list's epoch order.
    sampler = qt.EpochSampler(ds, seed=5)
    order = ds.dataset.epoch_order(1, seed=5)
    assert ds.ids[list(sampler)].tolist() == order.tolist()
    with pytest.raises(ValueError):
        qt.EpochSampler(ds, 0)
    with pytest.raises(IndexError):
        ds[len(ds)]
    with pytest.raises(ValueError):
        qt.RecordDataset(path, 4)


def test_regression_outputs_have_no_targets(tmp_path):
    path = str(tmp_path / "r.dio")
    qorv_dtio.from_numpy(path, np.ones((20, 2), np.float32), np.linspace(0, 1, 20, dtype=np.float32))
    ds = qt.RecordDataset(path)
    with pytest.raises(AttributeError, match="no classes"):
        ds.targets
    with pytest.raises(AttributeError, match="no classes"):
        ds.classes


def test_loader_defaults_follow_the_dataset(data):
    path = data[0]
    # torch's batching for a map-style dataset; whole batches for BatchDataset.
    batch = next(iter(qt.DataLoader(qt.RecordDataset(path))))
    assert batch[0].shape == (1, 5)
    batches = qt.BatchDataset(path, batch_size=10)
    assert next(iter(qt.DataLoader(batches)))[0].shape == (10,)
    with pytest.warns(UserWarning, match="batch_size=None"):
        stacked = next(iter(torch.utils.data.DataLoader(batches)))
    assert stacked[0].shape == (1, 10)


@pytest.mark.parametrize("mode", ["memory", "file"])
def test_record_dataset_uint32_words_as_int32(data, mode):
    path, x = data[:2]
    ds = qt.RecordDataset(path, mode=mode, input_dtype="uint32")
    for got, rows in ((ds[3][0], x[3]), (ds[[3, 4]][0], x[[3, 4]])):
        assert got.dtype == torch.int32
        np.testing.assert_array_equal(got.numpy().view(np.uint32), rows.view(np.uint32))


@pytest.mark.parametrize("index, error", [
    (N, IndexError), (-N - 1, IndexError), ([0, N], IndexError), (True, TypeError), (1.5, TypeError),
    ([[1, 2]], TypeError), (["a"], TypeError),
])
def test_record_dataset_bad_index(data, index, error):
    ds = qt.RecordDataset(data[0])
    with pytest.raises(error):
        ds[index]


def test_map_style_loader_with_batch_sampler(data):
    path = data[0]
    ds = qt.RecordDataset(path)
    sampler = qt.EpochSampler(ds, list=0, seed=11)
    loader = torch.utils.data.DataLoader(ds, batch_size=None, sampler=BatchSampler(sampler, 16, False))
    for epoch in (0, 1):
        sampler.set_epoch(epoch)
        order = ds.dataset.epoch_order(0, seed=11, epoch=epoch)
        got = np.concatenate([b[0][:, 0].numpy() for b in loader]).astype(np.int64)
        np.testing.assert_array_equal(got, order)
        assert len(loader) == -(-len(order) // 16)


@pytest.mark.parametrize("lst, world, drop_last", [
    (0, 1, False), (0, 5, False), (0, 5, True), (1, 4, False), (1, 4, True), (2, 3, False), (3, 7, True),
    (2, 20, False),  # more ranks than records: padding repeats the list
])
def test_sampler_split_over_ranks(data, lst, world, drop_last):
    path, _, _, lists = data
    members = np.flatnonzero(lists == lst) if lst < 3 else np.flatnonzero(lists < 2)
    n = len(members)
    parts = [list(qt.EpochSampler(path, lst, seed=3, rank=r, world_size=world, drop_last=drop_last))
             for r in range(world)]
    sizes = {len(p) for p in parts}
    assert sizes == {n // world if drop_last else -(-n // world)}
    seen = [i for p in parts for i in p]
    if drop_last:
        assert len(set(seen)) == len(seen) == (n // world) * world
    else:
        assert set(seen) == set(members.tolist())
        # Padding: the order's first IDs again, as DistributedSampler does.
        interleaved = [parts[k % world][k // world] for k in range(len(seen))]
        ds = qorv_dtio.open(path)
        ds.setup(mode="file")
        assert interleaved[:n] == ds.epoch_order(lst, seed=3).tolist()
        assert interleaved[n:] == (interleaved[:n] * (1 + len(seen) // n))[:len(seen) - n]


def test_sampler_epochs_and_arguments(data):
    path = data[0]
    s = qt.EpochSampler(path, seed=3)
    first = list(s)
    assert list(s) == first
    s.set_epoch(1)
    second = list(s)
    assert second != first and sorted(second) == sorted(first)
    s.set_epoch(0)
    assert list(s) == first
    assert list(qt.EpochSampler(path, shuffle=False)) == sorted(first)
    with pytest.raises(ValueError):
        qt.EpochSampler(path, rank=2, world_size=2)
    with pytest.raises(ValueError):
        qt.EpochSampler(path, list=4)
    with pytest.raises(TypeError):
        qt.EpochSampler(42)
    with pytest.raises(ValueError):
        s.set_epoch(-1)
    for seed, error in ((-1, ValueError), (2**64, ValueError), ("3", TypeError), (True, TypeError)):
        with pytest.raises(error):
            qt.EpochSampler(path, seed=seed)
    # A generator, as torch's samplers take, draws the seed once.
    a = list(qt.EpochSampler(path, generator=torch.Generator().manual_seed(8)))
    assert a == list(qt.EpochSampler(path, generator=torch.Generator().manual_seed(8))) != first
    with pytest.raises(ValueError):
        qt.EpochSampler(path, seed=1, generator=torch.Generator())


def _all(ds, **loader_args):
    return list(qt.DataLoader(ds, **loader_args))


@pytest.mark.parametrize("drop_last", [False, True])
def test_batch_dataset_global_sequence_over_ranks(data, drop_last):
    path = data[0]
    # 98 records in batches of 10: 10 global batches, the last one short.
    one = torch_data.batch_ids(_all(qt.BatchDataset(path, batch_size=10, seed=4, drop_last=drop_last)))
    assert len(one) == (9 if drop_last else 10)
    order = qorv_dtio.open(path)
    order.setup()
    expect = order.epoch_order(0, seed=4, epoch=0).tolist()
    assert [i for b in one for i in b] == expect[:len(one) * 10]
    for world in (2, 3, 4):
        ranks = [torch_data.batch_ids(_all(qt.BatchDataset(path, batch_size=10, seed=4, drop_last=drop_last,
                                                           rank=r, world_size=world)))
                 for r in range(world)]
        assert len({len(b) for b in ranks}) == 1  # every rank steps alike
        merged = [ranks[g % world][g // world] for g in range(world * len(ranks[0]))]
        nb = len(one)
        assert merged[:min(nb, len(merged))] == one[:len(merged)]
        # Padding batches stand for the first global batches again.
        assert merged[nb:] == [one[g % nb] for g in range(nb, len(merged))]


def test_batch_dataset_contents_and_epochs(data):
    path, x, y, _ = data
    ds = qt.BatchDataset(path, batch_size=32, seed=9, inputs=[4, 0], mode="packed")
    assert len(ds) == 4
    first = _all(ds)
    for ids, xb, yb in first:
        assert ids.dtype == torch.int32 and xb.shape == (len(ids), 2)
        np.testing.assert_array_equal(xb.numpy(), x[ids.numpy()][:, [0, 4]])
        np.testing.assert_array_equal(yb.numpy(), y[ids.numpy()])
    assert torch_data.batch_ids(_all(ds)) == torch_data.batch_ids(first)  # same epoch again
    ds.set_epoch(1)
    assert torch_data.batch_ids(_all(ds)) != torch_data.batch_ids(first)


@pytest.mark.parametrize("stop", [0, 1, 5, 9, 10])
def test_batch_dataset_resumes_mid_epoch(data, stop):
    path = data[0]
    args = dict(batch_size=10, seed=21)
    whole = qt.BatchDataset(path, **args)
    whole.set_epoch(3)
    expect = torch_data.batch_ids(_all(whole))

    ds = qt.BatchDataset(path, **args)
    ds.set_epoch(3)
    got = torch_data.batch_ids(itertools.islice(qt.DataLoader(ds), stop))
    state = ds.state_dict()
    assert state["epoch"] == 3 and state["start"] == stop

    again = qt.BatchDataset(path, **args)
    again.load_state_dict(dict(state))
    again.set_epoch(3)  # the loop's usual call keeps the position
    got += torch_data.batch_ids(_all(again))
    assert got == expect
    assert again.state_dict()["start"] == len(expect)
    again.set_epoch(4)
    assert again.state_dict()["start"] == 0 and len(_all(again)) == len(expect)
    again.load_state_dict(state)
    again.set_epoch(2)  # another epoch: from its start
    assert len(_all(again)) == len(expect)


def test_batch_dataset_refuses_a_foreign_state(data, tmp_path):
    path = data[0]
    state = qt.BatchDataset(path, batch_size=10).state_dict()
    with pytest.raises(ValueError, match="batch_size"):
        qt.BatchDataset(path, batch_size=8).load_state_dict(state)
    other = tmp_path / "other.dio"
    torch_data.make(other, N + 10)
    with pytest.raises(ValueError, match="dataset changed"):
        qt.BatchDataset(str(other), batch_size=10).load_state_dict(state)
    with pytest.raises(ValueError):
        qt.BatchDataset(path, batch_size=10).load_state_dict({"epoch": 0})
    with pytest.raises(ValueError, match="past"):
        qt.BatchDataset(path, batch_size=10).load_state_dict(dict(state, start=11))
    with pytest.raises(TypeError):
        qt.BatchDataset(path, batch_size=10).load_state_dict([1, 2])
    with pytest.raises(ValueError):
        qt.BatchDataset(path, mode="disk")


@pytest.mark.parametrize("args, error", [
    (dict(rank=True), TypeError), (dict(world_size=2.0), TypeError), (dict(world_size=True), TypeError),
    (dict(rank=-1), ValueError), (dict(world_size=0), ValueError), (dict(rank=2, world_size=2), ValueError),
])
def test_ranks_checked_at_construction(data, args, error):
    for make in (qt.BatchDataset, qt.EpochSampler):
        with pytest.raises(error):
            make(data[0], **args)
    assert qt.BatchDataset(data[0], rank=0).rank == 0  # alone, with no process group: one of one


@pytest.mark.parametrize("workers", [0, 2])
def test_class_indices_in_place_of_or_beside_the_outputs(data, workers):
    path, _, y, _ = data  # record i is of class i % 3
    both = list(qt.DataLoader(qt.BatchDataset(path, batch_size=16, seed=2, target="both"), num_workers=workers,
                              multiprocessing_context="fork" if workers else None))
    plain = list(qt.DataLoader(qt.BatchDataset(path, batch_size=16, seed=2)))
    only = list(qt.DataLoader(qt.BatchDataset(path, batch_size=16, seed=2, target="class")))
    for b, p, c in zip(both, plain, only):
        assert b[3].dtype == torch.int64 and b[3].tolist() == (b[0] % 3).tolist()
        assert torch.equal(b[2], p[2]) and torch.equal(c[2], b[3]) and len(c) == 3
    item = qt.RecordDataset(path, target="class")[4]
    assert item[1].dtype == torch.int64 and int(item[1]) == 1
    assert qt.RecordDataset(path, target="both")[[4, 5]][2].tolist() == [1, 2]
    ds = qorv_dtio.open(path)
    ds.setup("file")
    ids, _, classes = next(ds.batches(batch_size=5, target="class"))
    assert classes.tolist() == (ids % 3).tolist()


def test_class_indices_need_classes(tmp_path):
    path = str(tmp_path / "r.dio")
    qorv_dtio.from_numpy(path, np.ones((20, 2), np.float32), np.linspace(0, 1, 20, dtype=np.float32))
    for make in (qt.BatchDataset, qt.RecordDataset):
        with pytest.raises(ValueError, match="classes"):
            make(path, target="class")
    with pytest.raises(ValueError, match="target"):
        qt.BatchDataset(path, target="labels")
