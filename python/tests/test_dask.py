"""qorv_dtio.dask: sets written by a local cluster of 4 worker processes
equal the same partitions written in one process; a worker killed mid-write
or a failed partition leaves no manifest naming a partial shard, and a rerun
completes the set; read_set loads the shards lazily, one chunk each."""

import concurrent.futures
import os
import signal
import sys
import time

import numpy as np
import pytest

pytest.importorskip("dask")
import dask.array as da  # noqa: E402

import qorv_dtio  # noqa: E402
from qorv_dtio import _core  # noqa: E402
import qorv_dtio.dask as qd  # noqa: E402

# The one-process references run beside the cluster's client on purpose.
pytestmark = [pytest.mark.filterwarnings("ignore:Running on a single-machine scheduler:UserWarning"),
              pytest.mark.filterwarnings("ignore:make_current is deprecated:DeprecationWarning")]


@pytest.fixture(scope="module")
def client(tmp_path_factory):
    """One local cluster for the module: 4 worker processes, one thread
    each, on 127.0.0.1 only, their scratch (locks, spill) in the test's
    folder rather than a dask-worker-space left in the system's."""
    distributed = pytest.importorskip("distributed")
    import cloudpickle

    # The hooks below are defined here; the workers cannot import this file.
    cloudpickle.register_pickle_by_value(sys.modules[__name__])
    with distributed.LocalCluster(n_workers=4, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  dashboard_address=":0", silence_logs=40,
                                  local_directory=str(tmp_path_factory.mktemp("dask-workers"))) as cluster, \
            distributed.Client(cluster) as c:
        yield c


def records(n, n_in=3, n_out=2, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((n, n_in)).astype(np.float32)
    Y = rng.random((n, n_out)).astype(np.float32)
    flags = np.array([1, 2, 4, 3, 0, 5], dtype=np.uint32)[np.arange(n) % 6]
    return X, Y, flags


def as_arrays(X, Y, flags, chunks):
    return (da.from_array(X, chunks=(chunks, -1)), da.from_array(Y, chunks=(chunks, -1))), \
        da.from_array(flags, chunks=chunks)


def as_frame(X, Y, flags, chunks):
    dd = pytest.importorskip("dask.dataframe")
    import pandas as pd

    columns = {f"x{i}": X[:, i] for i in range(X.shape[1])}
    columns.update({f"y{i}": Y[:, i] for i in range(Y.shape[1])})
    columns["flags"] = flags
    return dd.from_pandas(pd.DataFrame(columns), chunksize=chunks, sort=False)


def write(source, X, Y, flags, path, chunks, **kw):
    """write_set of the records as dask arrays or a dataframe."""
    if source == "arrays":
        data, f = as_arrays(X, Y, flags, chunks)
        return qd.write_set(data, path, flags=f, **kw)
    frame = as_frame(X, Y, flags, chunks)
    return qd.write_set(frame, path, outputs=[f"y{i}" for i in range(Y.shape[1])], flags="flags", **kw)


def folder_bytes(path):
    return {name: open(os.path.join(path, name), "rb").read() for name in sorted(os.listdir(path))}


def shard_records(written):
    """Every record of a written set, shard after shard, read file by file."""
    parts = [qorv_dtio.to_numpy(os.path.join(written.path, name), return_flags=True)
             for name, _ in written.shards]
    return tuple(np.concatenate([p[k] for p in parts]) for k in range(3))


def open_and_verify(path, n):
    """The set opens and sets up through the set API, with n records."""
    with qorv_dtio.open_set(path) as s:
        assert len(s) == n
        s.setup("file")


@pytest.mark.parametrize("source", ["arrays", "frame"])
def test_cluster_writes_what_one_process_writes(client, tmp_path, source):
    X, Y, flags = records(1000)
    on_cluster = write(source, X, Y, flags, tmp_path / "cluster.dioset", 150, shard_records=64)
    alone = write(source, X, Y, flags, tmp_path / "alone.dioset", 150, shard_records=64, scheduler="sync")
    assert on_cluster.shards == alone.shards and on_cluster.records == 1000
    assert max(n for _, n in on_cluster.shards) == 64 and len(on_cluster.shards) > 7
    assert folder_bytes(on_cluster.path) == folder_bytes(alone.path)
    got = shard_records(on_cluster)
    np.testing.assert_array_equal(got[0], X)
    np.testing.assert_array_equal(got[1], Y)
    np.testing.assert_array_equal(got[2], flags)
    open_and_verify(on_cluster.path, 1000)


def test_shards_are_the_files_from_numpy_writes(tmp_path):
    """Partition p, split at shard_records, written by from_numpy in a plain
    loop, with the manifest of the same names: the same bytes."""
    X, Y, flags = records(700)
    data, f = as_arrays(X, Y, flags, 300)
    written = qd.write_set(data, tmp_path / "set", flags=f, shard_records=128, scheduler="sync")
    loop = tmp_path / "loop"
    loop.mkdir()
    names = []
    for p, start in enumerate(range(0, 700, 300)):
        for j, a in enumerate(range(start, min(start + 300, 700), 128)):
            b = min(a + 128, start + 300, 700)
            names.append(f"part-{p:05d}-{j:03d}.dio")
            qorv_dtio.from_numpy(loop / names[-1], X[a:b], Y[a:b], flags=flags[a:b])
    _core.write_manifest(os.fsencode(loop), [n.encode() for n in names])
    assert [n for n, _ in written.shards] == names
    assert folder_bytes(written.path) == folder_bytes(loop)


# ---- Failures and reruns ----------------------------------------------------


def _install_hook(hook):
    qd._before_rename = hook


def _hold_first_write(marker, seconds):
    """A hook holding the first shard written anywhere for a while, after
    telling the test (marker: "PID TEMP") which process writes it where."""

    def hook(temp):
        try:
            os.close(os.open(marker + ".claim", os.O_CREAT | os.O_EXCL | os.O_WRONLY))
        except FileExistsError:
            return
        with open(marker + ".tmp", "w") as f:
            f.write(f"{os.getpid()} {os.fsdecode(temp)}")
        os.replace(marker + ".tmp", marker)
        time.sleep(seconds)

    return hook


def own_temporaries(path):
    return [n for n in os.listdir(path) if n.endswith(".tmp")]


def test_worker_killed_mid_write_then_rerun(client, tmp_path):
    X, Y, flags = records(2000, seed=3)
    reference = write("arrays", X, Y, flags, tmp_path / "alone", 250, shard_records=100, scheduler="sync")
    target = tmp_path / "killed.dioset"
    marker = str(tmp_path / "writing")
    client.run(_install_hook, _hold_first_write(marker, 60))
    try:
        with concurrent.futures.ThreadPoolExecutor(1) as pool:
            job = pool.submit(write, "arrays", X, Y, flags, target, 250, shard_records=100)
            deadline = time.monotonic() + 30
            while not os.path.exists(marker):
                assert time.monotonic() < deadline and not job.done(), "no write was held"
                time.sleep(0.02)
            pid, temp = open(marker).read().split(" ", 1)
            assert os.path.exists(temp) and not os.path.exists(target / "manifest.json")
            os.kill(int(pid), signal.SIGKILL)
            try:
                job.result(timeout=60)
            except Exception:
                pass  # the cluster may give up on the partition: then there is no manifest
    finally:
        client.run(_install_hook, None)
    if os.path.exists(target / "manifest.json"):  # retried elsewhere: a complete set
        open_and_verify(target, 2000)
    assert own_temporaries(target) == []
    rerun = write("arrays", X, Y, flags, target, 250, shard_records=100, overwrite=True)
    assert folder_bytes(rerun.path) == folder_bytes(reference.path)


def test_failed_partition_leaves_no_manifest_then_rerun(client, tmp_path):
    """A partition that fails (a flag word the format does not store) stops
    the set: shards of the others may be there, never a manifest.  The
    rerun, with fewer partitions, leaves none of the old shards behind."""
    X, Y, flags = records(1200, seed=5)
    reference = write("frame", X, Y, flags, tmp_path / "alone", 300, scheduler="sync")
    bad = flags.copy()
    bad[[1100, 250]] = 0x8
    target = tmp_path / "set"
    with pytest.raises(ValueError, match="not stored") as failure:
        write("frame", X, Y, bad, target, 100)
    if sys.version_info >= (3, 11):  # notes came with 3.11
        assert any("partition 2 " in note for note in failure.value.__notes__)
    assert not os.path.exists(target / "manifest.json") and own_temporaries(target) == []
    assert os.path.exists(target / "part-00010-000.dio")  # written although earlier ones failed
    write("frame", X, Y, flags, target, 300)
    assert folder_bytes(target) == folder_bytes(reference.path)


def test_a_set_is_replaced_only_with_overwrite(tmp_path):
    X, Y, flags = records(100)
    target = tmp_path / "set"
    first = write("arrays", X, Y, flags, target, 40, scheduler="sync")
    before = folder_bytes(target)
    with pytest.raises(FileExistsError, match="overwrite=True"):
        write("arrays", X[::-1], Y, flags, target, 40, scheduler="sync")
    assert folder_bytes(target) == before
    (target / "notes.txt").write_text("kept")
    again = write("arrays", X[:60], Y[:60], flags[:60], target, 25, scheduler="sync", overwrite=True)
    assert again.records == 60 and len(again.shards) == 3 < len(first.shards) + 1
    assert sorted(os.listdir(target)) == ["manifest.json", "notes.txt"] + [n for n, _ in again.shards]


def test_overwrite_removes_a_set_another_writer_made(tmp_path):
    # a set as the dtio tool names it: part-00000.dio ... and names.json
    X, Y, flags = records(50)
    target = tmp_path / "set"
    target.mkdir()
    names = []
    for k in range(2):
        names.append(f"part-{k:05d}.dio")
        qorv_dtio.from_numpy(str(target / names[-1]), X[25 * k:25 * (k + 1)], Y[25 * k:25 * (k + 1)],
                             flags=flags[25 * k:25 * (k + 1)])
    qorv_dtio._core.write_manifest(os.fsencode(target), [os.fsencode(n) for n in names])
    (target / "names.json").write_text("{}")
    again = write("arrays", X, Y, flags, target, 50, scheduler="sync", overwrite=True)
    assert sorted(os.listdir(target)) == ["manifest.json"] + [n for n, _ in again.shards]


# ---- Shard sizes and arguments --------------------------------------------------

# 3 inputs and 2 outputs: 24 bytes a record after the 44-byte header.
@pytest.mark.parametrize("limits, sizes", [
    ({}, [70, 30]),
    ({"shard_records": 25}, [25, 25, 20, 25, 5]),
    ({"shard_bytes": 44 + 24 * 30 + 23}, [30, 30, 10, 30]),
    ({"shard_records": 40, "shard_bytes": 44 + 24 * 50}, [40, 30, 30]),
    ({"shard_bytes": 44 + 24}, [1] * 100),
    ({"shard_records": 1}, [1] * 100),
])
def test_partitions_split_at_the_shard_limits(tmp_path, limits, sizes):
    X, Y, flags = records(100)
    written = write("arrays", X, Y, flags, tmp_path / "set", 70, scheduler="sync", **limits)
    assert [n for _, n in written.shards] == sizes
    for name, n in written.shards:
        assert os.path.getsize(os.path.join(written.path, name)) == 44 + 24 * n


@pytest.mark.parametrize("source", ["arrays", "frame"])
def test_partitions_smaller_than_a_shard_merge_into_one(tmp_path, source):
    """10 partitions of 10 records and a limit of 35 records: shards of 3
    partitions (the limit's multiple), each the file from_numpy writes of
    those records, and no piece left."""
    X, Y, flags = records(100)
    written = write(source, X, Y, flags, tmp_path / "set", 10, shard_records=35, scheduler="sync")
    assert written.shards == (("part-00000-000.dio", 30), ("part-00003-000.dio", 30),
                              ("part-00006-000.dio", 30), ("part-00009-000.dio", 10))
    alone = tmp_path / "alone"
    alone.mkdir()
    for name, n in written.shards:
        first = int(name[5:10]) * 10
        qorv_dtio.from_numpy(alone / name, X[first:first + n], Y[first:first + n], flags=flags[first:first + n])
        assert (alone / name).read_bytes() == (tmp_path / "set" / name).read_bytes()
    assert sorted(n for n in os.listdir(written.path) if not n.endswith(".json")) == [n for n, _ in written.shards]
    # shard_bytes the same; without a limit every partition is a shard
    by_bytes = write(source, X, Y, flags, tmp_path / "bytes", 10, shard_bytes=44 + 24 * 35, scheduler="sync")
    assert [n for _, n in by_bytes.shards] == [30, 30, 30, 10]
    assert len(write(source, X, Y, flags, tmp_path / "none", 10, scheduler="sync").shards) == 10


def test_the_cluster_merges_as_one_process_does(client, tmp_path):
    X, Y, flags = records(240)
    alone = write("arrays", X, Y, flags, tmp_path / "alone", 20, shard_records=50, scheduler="sync")
    merged = write("arrays", X, Y, flags, tmp_path / "set", 20, shard_records=50)
    assert [n for _, n in merged.shards] == [40] * 6
    assert folder_bytes(merged.path) == folder_bytes(alone.path)


def _interrupting_hook(folder, interrupt):
    """A hook that interrupts the client at the first shard written and
    holds every write until the run's stop marker appears."""
    claim = os.path.join(folder, "..", "interrupted")

    def hook(temp):
        try:
            os.close(os.open(claim, os.O_CREAT | os.O_EXCL | os.O_WRONLY))
            interrupt()
        except FileExistsError:
            pass
        with open(claim + ".calls", "a") as f:
            f.write("x")
        deadline = time.monotonic() + 60
        while not any(n.startswith(".write_set-stop-") for n in os.listdir(folder)):
            assert time.monotonic() < deadline, "the run was not stopped"
            time.sleep(0.005)

    return hook


def _own_files(folder):
    return [n for n in os.listdir(folder) if "part-" in n or n.startswith(".")]


def test_ctrl_c_stops_the_threads_and_removes_the_shards(tmp_path):
    import threading

    import dask

    X, Y, flags = records(400)
    folder = str(tmp_path / "set")
    main = threading.main_thread().ident
    qd._before_rename = _interrupting_hook(folder, lambda: signal.pthread_kill(main, signal.SIGINT))
    try:
        with dask.config.set(num_workers=2), pytest.raises(KeyboardInterrupt):
            write("arrays", X, Y, flags, folder, 10, scheduler="threads")
    finally:
        qd._before_rename = None
    # Every write held at its rename saw the marker; none of the 40 partitions after them began.
    assert 1 <= len(open(tmp_path / "interrupted.calls").read()) <= 2
    assert _own_files(folder) == [] and not os.path.exists(os.path.join(folder, "manifest.json"))
    write("arrays", X, Y, flags, folder, 10, scheduler="sync")  # and the folder takes a set again


def test_ctrl_c_stops_the_cluster_and_removes_the_shards(client, tmp_path):
    X, Y, flags = records(2000)
    folder = str(tmp_path / "set")
    client_pid = os.getpid()
    client.run(_install_hook, _interrupting_hook(folder, lambda: os.kill(client_pid, signal.SIGINT)))
    try:
        with pytest.raises(KeyboardInterrupt):
            write("arrays", X, Y, flags, folder, 10, shard_records=5)
    finally:
        client.run(_install_hook, None)
    assert 1 <= len(open(tmp_path / "interrupted.calls").read()) <= 4  # one write a worker at the most
    assert _own_files(folder) == [] and not os.path.exists(os.path.join(folder, "manifest.json"))


def test_write_set_shows_its_partitions(client, tmp_path):
    X, Y, flags = records(100)
    for scheduler in ("sync", None):
        calls = []
        write("arrays", X, Y, flags, tmp_path / f"set-{scheduler}", 10, scheduler=scheduler,
              progress=lambda done, total: calls.append((done, total)))
        assert calls[0] == (0, 10) and calls[-1] == (10, 10) and len(calls) == 11


def test_memberships_by_list_names_and_defaults(tmp_path):
    dd = pytest.importorskip("dask.dataframe")
    import pandas as pd

    frame = pd.DataFrame({"a": np.arange(6.0), "b": np.arange(6) * 3, "label": np.arange(6) % 2,
                          "split": ["train", "test", "validate", "train", "valid", "testing"]})
    written = qd.write_set(dd.from_pandas(frame, npartitions=2), tmp_path / "named", outputs="label",
                           lists="split", scheduler="sync")
    x, y, f = shard_records(written)
    np.testing.assert_array_equal(f, [1, 4, 2, 1, 2, 4])
    np.testing.assert_array_equal(x, frame[["a", "b"]].to_numpy(np.float32))  # every other column
    X, Y, _ = records(10)
    plain = qd.write_set((da.from_array(X, chunks=4), da.from_array(Y[:, 0], chunks=5)), tmp_path / "plain",
                         scheduler="sync")
    x, y, f = shard_records(plain)
    np.testing.assert_array_equal(y, Y[:, :1])
    np.testing.assert_array_equal(f, np.ones(10, np.uint32))


def test_partitions_are_converted_by_the_frame_meta(tmp_path):
    """A partition that holds only integers in a float column gives float32
    words as the others do; a float partition in an integer column is
    refused rather than cut."""
    dd = pytest.importorskip("dask.dataframe")
    import dask
    import pandas as pd

    part = dask.delayed(pd.DataFrame)
    parts = [part({"a": [1.5], "y": [0.0]}), part({"a": [2], "y": [1]})]
    floats = dd.from_delayed(parts, meta=pd.DataFrame({"a": [1.0], "y": [1.0]}).iloc[:0])
    x, y, _ = shard_records(qd.write_set(floats, tmp_path / "f", outputs="y", scheduler="sync"))
    np.testing.assert_array_equal(x[:, 0], np.float32([1.5, 2.0]))
    ints = dd.from_delayed(parts[::-1], meta=pd.DataFrame({"a": [1], "y": [1.0]}).iloc[:0])
    with pytest.raises(TypeError, match="partition 1: the inputs are float64"):
        qd.write_set(ints, tmp_path / "i", outputs="y", scheduler="sync")


def test_non_finite_outputs_fail_the_run_unless_allowed(tmp_path):
    dd = pytest.importorskip("dask.dataframe")
    import pandas as pd

    frame = pd.DataFrame({"a": [0.0, 1.0, 2.0, 3.0], "y": [0.0, 1.0, float("nan"), 1.0]})
    df = dd.from_pandas(frame, npartitions=2)
    with pytest.raises(ValueError, match=r"partition 1: outputs hold nan at record 0, column 0 \('y'\)"):
        qd.write_set(df, tmp_path / "s", outputs="y", scheduler="sync")
    assert not (tmp_path / "s" / "manifest.json").exists()
    _, y, _ = shard_records(qd.write_set(df, tmp_path / "s", outputs="y", scheduler="sync",
                                         allow_nonfinite_outputs=True))
    assert np.array_equal(y[:, 0], frame["y"].to_numpy(np.float32), equal_nan=True)
    X = np.array([[0.0], [float("inf")]], np.float32)
    with pytest.raises(ValueError, match=r"partition 0: inputs hold inf at record 1, column 0"):
        qd.write_set((da.from_array(X), da.from_array(np.zeros((2, 1), np.float32))), tmp_path / "a",
                     scheduler="sync", allow_nonfinite_inputs=False)


@pytest.mark.parametrize("kw, error, match", [
    ({"shard_records": 0}, ValueError, "shard_records"),
    ({"shard_records": 2**31}, ValueError, "shard_records"),
    ({"shard_records": 1.5}, TypeError, "shard_records"),
    ({"shard_bytes": 44 + 23}, ValueError, "shard_bytes"),
    ({"lists": 0, "flags": 1}, TypeError, "not both"),
    ({"lists": 7}, ValueError, "list index"),
    ({"outputs": ["y0"]}, TypeError, "dataframe"),
    ({"overwrite": 1}, TypeError, "overwrite"),
    ({"tag": 2**31}, ValueError, "tag"),
])
def test_array_arguments_refused_before_writing(tmp_path, kw, error, match):
    X, Y, _ = records(10)
    with pytest.raises(error, match=match):
        qd.write_set((da.from_array(X, chunks=4), da.from_array(Y, chunks=4)), tmp_path / "set",
                     scheduler="sync", **kw)
    assert not os.path.exists(tmp_path / "set")


@pytest.mark.parametrize("data, error, match", [
    (lambda X, Y: (X,), TypeError, "pair"),
    (lambda X, Y: (X[:, 0], Y), TypeError, "2-D"),
    (lambda X, Y: (X, Y[:9]), ValueError, "rows"),
    (lambda X, Y: (X.astype(bool), Y), TypeError, "booleans"),
    (lambda X, Y: (X, Y.compute()), TypeError, "dask array"),
    (lambda X, Y: X.compute(), TypeError, "dask dataframe"),
])
def test_bad_data_refused_before_writing(tmp_path, data, error, match):
    X, Y, _ = records(10)
    with pytest.raises(error, match=match):
        qd.write_set(data(da.from_array(X, chunks=4), da.from_array(Y, chunks=4)), tmp_path / "set",
                     scheduler="sync")
    assert not os.path.exists(tmp_path / "set")


@pytest.mark.parametrize("kw, error, match", [
    ({}, TypeError, "outputs="),
    ({"outputs": "nope"}, ValueError, "no column 'nope'"),
    ({"outputs": "y0", "inputs": ["x0", "name"]}, TypeError, "numbers"),
    ({"outputs": "y0", "lists": "flags", "flags": "flags"}, TypeError, "not both"),
    ({"outputs": ["y0", "y1"], "inputs": []}, ValueError, "at least one input column"),
])
def test_frame_arguments_refused_before_writing(tmp_path, kw, error, match):
    X, Y, flags = records(10)
    frame = as_frame(X, Y, flags, 5).assign(name="a")
    with pytest.raises(error, match=match):
        qd.write_set(frame, tmp_path / "set", scheduler="sync", **kw)
    assert not os.path.exists(tmp_path / "set")


def test_a_file_at_the_path_is_refused(tmp_path):
    X, Y, flags = records(10)
    (tmp_path / "set").write_text("")
    with pytest.raises(FileExistsError, match="not a folder"):
        write("arrays", X, Y, flags, tmp_path / "set", 5, scheduler="sync")


# ---- Reading ---------------------------------------------------------------------


@pytest.fixture
def written_set(tmp_path):
    X, Y, flags = records(500, seed=9)
    X[:, 1] = np.arange(500, dtype=np.int32).view(np.float32)  # input words that are integers
    return write("arrays", X, Y, flags, tmp_path / "read.dioset", 200, shard_records=90, scheduler="sync")


def test_read_set_on_the_cluster_equals_the_shards(client, written_set):
    arrays = qd.read_set(written_set.path)
    assert arrays.inputs.chunks[0] == tuple(n for _, n in written_set.shards)
    assert (arrays.inputs.dtype, arrays.outputs.dtype, arrays.flags.dtype) == (np.float32, np.float32, np.uint32)
    x, y, f = client.compute(list(arrays), sync=True)
    for got, want in zip((x, y, f), shard_records(written_set)):
        np.testing.assert_array_equal(got, want)
    ints = qd.read_set(os.path.join(written_set.path, "manifest.json"), input_dtype=np.int32)
    np.testing.assert_array_equal(ints.inputs[:, 1].compute(scheduler="sync"), np.arange(500))
    train = (arrays.flags & 1).astype(bool)
    np.testing.assert_array_equal(arrays.outputs[train].compute(), y[(f & 1) == 1])


def test_read_set_of_one_file(make_dataset):
    data = make_dataset(n=30)
    arrays = qd.read_set(data.path)
    assert arrays.inputs.chunks[0] == (30,)
    np.testing.assert_array_equal(arrays.inputs.compute(scheduler="sync"), data.X)
    np.testing.assert_array_equal(arrays.flags.compute(scheduler="sync"), data.flags)


def test_read_set_frame(written_set):
    pytest.importorskip("dask.dataframe")
    frame = qd.read_set_frame(written_set.path)
    firsts = np.cumsum([0] + [n for _, n in written_set.shards])
    assert frame.divisions == tuple(firsts[:-1]) + (499,)
    got = frame.compute(scheduler="sync")
    x, y, f = shard_records(written_set)
    assert list(got.columns) == ["in0", "in1", "in2", "out0", "out1", "flags"]
    np.testing.assert_array_equal(got.index, np.arange(500))
    np.testing.assert_array_equal(got[["in0", "in1", "in2"]].to_numpy(), x)
    np.testing.assert_array_equal(got[["out0", "out1"]].to_numpy(), y)
    np.testing.assert_array_equal(got["flags"].to_numpy(), f)


def test_read_refuses_a_changed_shard(written_set):
    arrays = qd.read_set(written_set.path)
    name, n = written_set.shards[1]
    X, Y, flags = records(n + 1)
    qorv_dtio.from_numpy(os.path.join(written_set.path, name), X, Y, flags=flags)
    with pytest.raises(ValueError, match=name):
        arrays.inputs.compute(scheduler="sync")
    with pytest.raises(ValueError, match="input_dtype"):
        qd.read_set(written_set.path, input_dtype=np.float64)
