"""qorv_dtio.torch over sets: the datasets, the sampler and the loader take
a set's path or an open DatasetSet; worker processes (fork and spawn) give
the batches the main process gives."""
import numpy as np
import pytest

torch = pytest.importorskip("torch")
import qorv_dtio  # noqa: E402
from qorv_dtio import torch as qt  # noqa: E402
from torch.utils.data import BatchSampler  # noqa: E402

from set_data import make_set  # noqa: E402


@pytest.fixture(scope="module")
def data(tmp_path_factory):
    # regression outputs: every shard is set up into memory whatever records it holds
    return make_set(tmp_path_factory.mktemp("sets") / "t.dioset", (40, 0, 33, 27), n_in=4, classes=False, seed=8)


def _ids_and_sums(loader):
    return [(b[0].tolist(), float(b[1].double().sum()), float(b[2].double().sum())) for b in loader]


@pytest.mark.parametrize("mode, inputs", [("memory", None), ("packed", [3, 1]), ("file", None)])
def test_record_dataset_over_a_set(data, mode, inputs):
    ds = qt.RecordDataset(data.folder, mode=mode, inputs=inputs)
    cols = np.sort(inputs) if inputs is not None else np.arange(4)
    assert (len(ds), ds.n_inputs, ds.n_outputs) == (100, len(cols), 2)
    for i in (0, 39, 40, 72, 73, 99, -1):
        x, y = ds[i]
        np.testing.assert_array_equal(x.numpy(), data.X[i, cols])
        np.testing.assert_array_equal(y.numpy(), data.Y[i])
    ids = [99, 0, 45, 73, 45]
    x, y = ds[torch.tensor(ids)]
    np.testing.assert_array_equal(x.numpy(), data.X[ids][:, cols])
    with pytest.raises(IndexError):
        ds[100]
    with pytest.raises(TypeError):
        ds[1.5]


@pytest.mark.parametrize("workers, method", [(2, "fork"), (2, "spawn")])
def test_sampler_and_loader_with_workers(data, workers, method):
    ds = qt.RecordDataset(data.folder)
    sampler = qt.EpochSampler(ds, seed=3)
    sampler.set_epoch(1)
    s = qorv_dtio.open(data.folder)
    s.setup("file")
    assert list(sampler) == s.epoch_order(0, seed=3, epoch=1).tolist()
    assert list(qt.EpochSampler(s, seed=3)) == list(qt.EpochSampler(data.folder, seed=3))
    batches = BatchSampler(sampler, 8, drop_last=False)
    ids = list(batches)
    main = [(x.numpy(), y.numpy()) for x, y in qt.DataLoader(ds, batch_size=None, sampler=batches)]
    for b, (x, y) in zip(ids, main):
        np.testing.assert_array_equal(x, data.X[b])
        np.testing.assert_array_equal(y, data.Y[b])
    loader = qt.DataLoader(ds, batch_size=None, sampler=batches, num_workers=workers, multiprocessing_context=method)
    got = [(x.numpy(), y.numpy()) for x, y in loader]
    assert len(got) == len(main)
    for (x, y), (u, v) in zip(got, main):
        np.testing.assert_array_equal(x, u)
        np.testing.assert_array_equal(y, v)


@pytest.mark.parametrize("mode, workers, method", [
    ("memory", 2, "fork"), ("memory", 2, "spawn"), ("file", 2, "fork"), ("packed", 3, "spawn"),
])
def test_batch_dataset_same_batches_with_workers(data, mode, workers, method):
    inputs = [0, 2] if mode == "packed" else None
    ds = qt.BatchDataset(data.folder, batch_size=6, seed=5, mode=mode, inputs=inputs)
    ds.set_epoch(2)
    expect = _ids_and_sums(qt.DataLoader(ds))
    assert sorted(i for b in expect for i in b[0]) == data.ids(0).tolist()
    got = list(qt.DataLoader(ds, num_workers=workers, multiprocessing_context=method))
    assert got[0][0].dtype == torch.int64
    assert _ids_and_sums(got) == expect


def test_batch_dataset_from_an_open_set_resumes_across_workers(data):
    s = qorv_dtio.open(data.folder)
    s.setup("memory", seed=1)
    ds = qt.BatchDataset(s, batch_size=5, seed=4)
    assert ds.dataset is s
    ds.set_epoch(1)
    whole = _ids_and_sums(qt.DataLoader(ds))
    it = iter(qt.DataLoader(ds, num_workers=2, multiprocessing_context="fork"))
    head = [next(it) for _ in range(3)]
    state = ds.state_dict()
    del it
    again = qt.BatchDataset(data.folder, batch_size=5, seed=4, mode="file")
    again.load_state_dict(state)
    again.set_epoch(1)
    rest = _ids_and_sums(qt.DataLoader(again, num_workers=2, multiprocessing_context="spawn"))
    assert _ids_and_sums(head) + rest == whole


def test_a_set_of_one_shard_serves_as_its_file(tmp_path):
    data = make_set(tmp_path / "one.dioset", (50,), seed=2)
    shard = f"{data.folder}/{data.names[0]}"
    a, b = qt.BatchDataset(data.folder, batch_size=7, seed=2), qt.BatchDataset(shard, batch_size=7, seed=2)
    assert _ids_and_sums(qt.DataLoader(a)) == _ids_and_sums(qt.DataLoader(b))
    r, f = qt.RecordDataset(data.folder), qt.RecordDataset(shard)
    assert torch.equal(r[3][0], f[3][0]) and torch.equal(r[[1, 2]][1], f[[1, 2]][1])


def test_a_packed_set_given_open_needs_its_inputs(data):
    s = qorv_dtio.open(data.folder)
    s.setup("packed", inputs=[1])
    with pytest.raises(ValueError, match="inputs"):
        qt.BatchDataset(s)
    assert qt.BatchDataset(s, inputs=[1]).dataset is s


@pytest.mark.parametrize("budget", [1, 1500])
def test_record_dataset_over_a_set_past_its_memory_budget(data, budget):
    # shards the budget leaves in their files are read by gather, the others viewed
    s = qorv_dtio.open(data.folder)
    s.setup("memory", memory_budget=budget)
    assert not all(s.shard_in_memory)
    ds = qt.RecordDataset(s)
    for i in (0, 39, 40, 72, 73, 99):
        x, y = ds[i]
        np.testing.assert_array_equal(x.numpy(), data.X[i])
        np.testing.assert_array_equal(y.numpy(), data.Y[i])


def test_a_budgeted_set_is_set_up_within_its_budget_in_other_processes(data):
    # a spawned worker gets the dataset by pickling and sets the set up again
    import pickle
    s = qorv_dtio.open(data.folder)
    s.setup("memory", memory_budget=1500)
    assert s.memory_budget == 1500
    for make in (qt.RecordDataset, qt.BatchDataset):
        again = pickle.loads(pickle.dumps(make(s)))
        assert again.dataset is not s and again.dataset.shard_in_memory == s.shard_in_memory


def test_class_indices_over_a_set(tmp_path):
    data = make_set(tmp_path / "c.dioset", (30, 25, 20), n_in=2, n_out=3, seed=2)
    ds = qt.BatchDataset(data.folder, batch_size=7, seed=1, target="both")
    s = qorv_dtio.open(data.folder)
    s.setup("memory")
    for ids, _, outputs, classes in qt.DataLoader(ds, num_workers=2, multiprocessing_context="fork"):
        assert ids.dtype == torch.int64
        assert classes.tolist() == s.findings.class_of(ids.numpy()).tolist()
        np.testing.assert_array_equal(outputs.numpy(), data.Y[ids.numpy()])
