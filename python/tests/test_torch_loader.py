"""qt.DataLoader's own worker processes over a BatchDataset: what reaches the
loop (types, values, tensors that stay as handed out), transforms and
collate functions in the workers, persistent workers across epochs, where
workers read records from, and failures (a worker's exception, a worker
killed, a timeout, a plain torch DataLoader)."""
import functools
import gc
import os
import signal
import subprocess
import sys
import threading
import warnings
import weakref

import numpy as np
import pytest

torch = pytest.importorskip("torch")
import qorv_dtio  # noqa: E402
from qorv_dtio import _workers  # noqa: E402
from qorv_dtio import torch as qt  # noqa: E402

import torch_data  # noqa: E402
from set_data import make_set  # noqa: E402

N = 523  # 364 records in list 0: 23 batches of 16, the last one short


@pytest.fixture(scope="module")
def path(tmp_path_factory):
    p = tmp_path_factory.mktemp("loader") / "l.dio"
    torch_data.make(p, N)
    return str(p)


def _loader(ds, workers, method="fork", **options):
    if workers:
        options.setdefault("multiprocessing_context", method)
    return qt.DataLoader(ds, num_workers=workers, **options)


def _same(a, b):
    """Equal batches: the same structure, types, dtypes and bits."""
    assert type(a) is type(b)
    if isinstance(a, torch.Tensor):
        assert a.dtype == b.dtype and a.shape == b.shape and torch.equal(a, b)
    elif isinstance(a, np.ndarray):
        assert a.dtype == b.dtype and np.array_equal(a, b)
    elif isinstance(a, (tuple, list)):
        assert len(a) == len(b)
        for x, y in zip(a, b):
            _same(x, y)
    elif isinstance(a, dict):
        assert a.keys() == b.keys()
        for k in a:
            _same(a[k], b[k])
    else:
        assert a == b


def _clamped(batch):
    ids, x, y = batch
    return ids, x.clamp(0, 100), y


def _wide(batch):
    """Twenty times the inputs: more than a slot holds."""
    ids, x, y = batch
    return ids, torch.cat([x] * 20, dim=1), y


def _as_dict(batch):
    ids, x, y = batch
    return {"ids": ids.numpy(), "x": x.double(), "n": len(ids), "name": "b"}


class _Wrapped(qt.BatchDataset):
    """The pattern of a subclass that works on batches in __iter__."""

    def __iter__(self):
        for ids, x, y in super().__iter__():
            yield ids, x.clamp(0, 100), y * 2


@pytest.mark.parametrize("method", ["fork", "spawn"])
@pytest.mark.parametrize("kind", ["plain", "transform", "wide", "collate", "subclass"])
def test_batches_the_same_with_and_without_workers(path, method, kind):
    # Whatever the batches pass through, the workers hand out exactly what
    # the loop gets without them: the same types (tensors, not arrays), the
    # same values, in the same order.
    cls = _Wrapped if kind == "subclass" else qt.BatchDataset
    transform = {"transform": _clamped, "wide": _wide}.get(kind)
    ds = cls(path, batch_size=16, seed=4, input_dtype="uint32" if kind == "plain" else "float32",
             transform=transform)
    options = {"collate_fn": _as_dict} if kind == "collate" else {}
    expect = list(_loader(ds, 0, **options))
    assert len(expect) == 23
    got = list(_loader(ds, 2, method, **options))
    _same(got, expect)


def test_handed_out_tensors_stay_as_they_were(path):
    # With one slot pair per worker, every slot is reused many times over
    # the epoch; the batches held from its start must not change.
    ds = qt.BatchDataset(path, batch_size=16, seed=9)
    expect = [tuple(t.clone() for t in b) for b in _loader(ds, 0)]
    held = list(_loader(ds, 2, prefetch_factor=1))
    held[0][1][0, 0] = -1  # one's own tensor to write into
    assert float(held[1][1][0, 0]) != -1
    held[0][1][0, 0] = expect[0][1][0, 0]
    _same([tuple(b) for b in held], expect)


def _init(worker):
    os.environ["QORV_TEST_WORKER"] = str(worker)


def _where(batch):
    info = torch.utils.data.get_worker_info()
    return batch + ((info.id, info.num_workers, int(os.environ["QORV_TEST_WORKER"])),)


def test_pin_memory_and_worker_info(path):
    ds = qt.BatchDataset(path, batch_size=16, seed=2, transform=_where)
    got = list(_loader(ds, 3, pin_memory=True, worker_init_fn=_init))
    assert [tuple(b[3]) for b in got] == [(j % 3, 3, j % 3) for j in range(23)]  # pinning makes lists
    ds.transform = None
    _same([b[:3] for b in got], list(_loader(ds, 0)))


def test_persistent_workers_follow_epochs_and_states(path):
    ds = qt.BatchDataset(path, batch_size=16, seed=6, transform=lambda b: b + (os.getpid(),))
    loader = _loader(ds, 2, persistent_workers=True)
    plain = qt.BatchDataset(path, batch_size=16, seed=6)
    pids = set()
    for epoch in range(4):
        ds.set_epoch(epoch)
        plain.set_epoch(epoch)
        got = list(loader)
        pids |= {b[3] for b in got}
        _same([b[:3] for b in got], list(_loader(plain, 0)))
    assert len(pids) == 2, "the same two workers served every epoch"

    # Left in the middle of an epoch, then resumed through the same workers.
    ds.set_epoch(7)
    plain.set_epoch(7)
    whole = list(_loader(plain, 0))
    it = iter(loader)
    first = [next(it) for _ in range(5)]
    state = ds.state_dict()
    assert state["start"] == 5
    del it
    ds.set_epoch(8)
    list(loader)  # another epoch in between
    ds.load_state_dict(state)
    rest = list(loader)
    _same([b[:3] for b in first + rest], whole)
    assert {b[3] for b in rest} <= pids


def _record_sources(batch):
    work = _workers.current_run()
    return batch + (",".join(work.reader.sources),)


@pytest.mark.parametrize("method, mode, share, source", [
    ("fork", "memory", False, "block"), ("fork", "file", False, "file"),
    ("spawn", "memory", True, "shared"), ("spawn", "packed", True, "shared"),
    ("spawn", "memory", False, "file"), ("spawn", "file", False, "file"),
])
def test_workers_read_without_a_set_up_of_their_own(tmp_path, method, mode, share, source):
    # Large enough (9.6 MB) for a shareable block.
    p = tmp_path / "big.dio"
    torch_data.make(p, 120_000, n_in=19)
    inputs = [0, 3, 7] + list(range(8, 19)) if mode == "packed" else None
    ds = qt.BatchDataset(str(p), batch_size=4096, seed=1, mode=mode, inputs=inputs, share_memory=share,
                         transform=_record_sources)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        got = list(_loader(ds, 2, method))
    # Told when a block could be shared but is not.
    assert any("share_memory=True" in str(w.message) for w in caught) == (source == "file" and mode == "memory")
    assert {b[3] for b in got} == {source}
    ds.transform = None
    _same([b[:3] for b in got], list(_loader(ds, 0)))


def _fail_on(record, batch):
    if record in batch[0].tolist():
        raise ValueError(f"no record {record}, please")
    return batch


def _kill_on(record, batch):
    if record in batch[0].tolist():
        os.kill(os.getpid(), signal.SIGKILL)
    return batch


def _hang(batch):
    threading.Event().wait()


@pytest.mark.parametrize("method", ["fork", "spawn"])
def test_a_workers_failure_reaches_the_loop(path, method):
    order = qt.BatchDataset(path, batch_size=16, seed=3).dataset.epoch_order(0, seed=3)
    victim = int(order[16 * 5])  # in batch 5
    ds = qt.BatchDataset(path, batch_size=16, seed=3, transform=functools.partial(_fail_on, victim))
    got = []
    with pytest.raises(ValueError, match=f"no record {victim}") as raised:
        for b in _loader(ds, 2, method):
            got.append(b)
    assert len(got) == 5
    assert any("worker process 1" in note and "_fail_on" in note for note in raised.value.__notes__)
    ds.transform = functools.partial(_kill_on, victim)
    with pytest.raises(RuntimeError, match="exited unexpectedly by signal SIGKILL"):
        list(_loader(ds, 2, method))


def test_timeout(path):
    ds = qt.BatchDataset(path, batch_size=16, transform=_hang)
    with pytest.raises(RuntimeError, match="timed out after 1 seconds"):
        next(iter(_loader(ds, 1, timeout=1)))


def test_a_plain_dataloader_with_workers_is_refused(path):
    ds = qt.BatchDataset(path, batch_size=16)
    plain = torch.utils.data.DataLoader(ds, batch_size=None, num_workers=1, multiprocessing_context="fork")
    with pytest.raises(RuntimeError, match="qorv_dtio.torch.DataLoader"):
        next(iter(plain))
    assert len(list(torch.utils.data.DataLoader(ds, batch_size=None))) == 23  # without workers it counts


def _with_no_dataset(item):
    return item, torch.utils.data.get_worker_info().dataset._src._ds is None


def test_record_dataset_workers_open_no_dataset(path):
    # A map-style dataset in torch's own workers reads by the plan as well.
    for mode in ("memory", "file"):
        ds = qt.RecordDataset(path, mode=mode)
        loader = torch.utils.data.DataLoader(ds, batch_size=None, sampler=range(0, N, 7), num_workers=2,
                                             multiprocessing_context="spawn", collate_fn=_with_no_dataset)
        got = list(loader)
        assert all(fresh for _, fresh in got)
        x, _ = ds[list(range(0, N, 7))]
        assert torch.equal(torch.stack([item[0] for item, _ in got]), x)


@pytest.mark.parametrize("method, sources", [("fork", "block,block,file,block"), ("spawn", "file,file,file,file")])
def test_a_set_past_its_budget_loads_nothing_in_the_workers(tmp_path, method, sources):
    # Set-up holds what its budget allows (shards 0, 1 and 3); the workers
    # read those shards where the parent holds them and the other from its
    # file, none setting anything up.
    data = make_set(tmp_path / "b.dioset", (200, 150, 400, 100), n_in=4, classes=False, seed=3)
    s = qorv_dtio.open(data.folder)
    s.setup("memory", memory_budget=22_000)
    assert s.shard_in_memory == (True, True, False, True)
    ds = qt.BatchDataset(s, batch_size=32, seed=5, transform=_record_sources)
    got = list(_loader(ds, 2, method))
    assert {b[3] for b in got} == {sources}
    ds.transform = None
    _same([b[:3] for b in got], list(_loader(ds, 0)))


_LEFT_MIDWAY = r"""
import sys
from qorv_dtio import torch as qt
ds = qt.BatchDataset(sys.argv[1], batch_size=16)
for persistent in (False, True):
    it = iter(qt.DataLoader(ds, num_workers=2, multiprocessing_context="fork", persistent_workers=persistent))
    next(it)
held = it  # left in the middle, held until the interpreter ends
print("done")
"""


def test_a_script_that_leaves_a_loop_midway_ends(path):
    # Workers are told to exit however the loop is left, also while the
    # interpreter ends (no thread can start then).
    out = subprocess.run([sys.executable, "-c", _LEFT_MIDWAY, path], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "done"


@pytest.mark.parametrize("method", ["fork", "spawn"])
def test_a_file_replaced_under_the_workers_is_refused(tmp_path, method):
    # Workers read the file the main process set up, or nothing.
    p = str(tmp_path / "r.dio")
    torch_data.make(p, N)
    ds = qt.BatchDataset(p, batch_size=16, mode="file")
    other = str(tmp_path / "other.dio")
    torch_data.make(other, N)
    os.replace(other, p)
    with pytest.raises(qorv_dtio.ReadError, match="replaced or changed since"):
        list(_loader(ds, 2, method))


def test_an_iterator_dropped_unfinished_is_freed_at_once(path):
    # No reference cycle keeps it (and its workers) until a garbage
    # collection: dropped, it is gone and its pool shut down.
    ds = qt.BatchDataset(path, batch_size=16)
    loader = _loader(ds, 2)
    gc.disable()
    try:
        it = iter(loader)
        next(it)
        pool = it._pool
        gone = weakref.ref(it)
        del it
        assert gone() is None
        assert pool.closed
    finally:
        gc.enable()
