"""Opening and reading datasets, set-up in its modes, and the findings."""

import numpy as np
import pytest

import qorv_dtio as q


def test_header_len_and_read(small_dataset):
    d = small_dataset
    with q.open(d.path) as ds:
        h = ds.header
        assert (h.n_records, h.n_in, h.n_out, h.rec_words) == (12, 3, 2, 6)
        assert h.n_set == tuple(len(d.ids(k)) for k in range(4))
        assert len(ds) == 12 and ds.path == d.path and not ds.closed
        for i in range(-12, 12):
            r = ds.read(i)
            assert r.flags == d.flags[i]
            np.testing.assert_array_equal(r.inputs, d.X[i])
            np.testing.assert_array_equal(r.outputs, d.Y[i])
            assert r.inputs.dtype == np.float32 and r.inputs.flags.writeable
        for bad in (12, -13, 2**40):
            with pytest.raises(IndexError):
                ds.read(bad)
        with pytest.raises(TypeError):
            ds.read(1.0)
    assert ds.closed


@pytest.mark.parametrize("dtype", ["int32", "uint32", np.float32])
def test_input_dtype_shows_the_words(small_dataset, dtype):
    ds = q.open(small_dataset.path, input_dtype=dtype)
    expected = small_dataset.X.view(np.dtype(dtype))
    np.testing.assert_array_equal(ds.read(3).inputs, expected[3])
    ds.setup()
    np.testing.assert_array_equal(ds.inputs, expected)
    _, x, _ = next(ds.batches(shuffle=True, batch_size=5))
    assert x.dtype == np.dtype(dtype)


def test_open_errors(tmp_path):
    missing = str(tmp_path / "missing.dio")
    with pytest.raises(q.OpenError, match="missing.dio"):
        q.open(missing)
    short = tmp_path / "short.dio"
    short.write_bytes(b"0123456789")
    with pytest.raises(q.ReadError):
        q.open(str(short))
    with pytest.raises(ValueError):
        q.open(missing, input_dtype="float64")
    with pytest.raises(TypeError):
        q.open(12)


def test_a_foreign_file_opens_but_neither_reads_nor_sets_up(tmp_path):
    path = tmp_path / "foreign.bin"
    path.write_bytes(bytes(range(256)) * 4)
    ds = q.open(str(path))
    assert not ds.header.is_dataset
    with pytest.raises(q.ReadError):
        ds.setup()


CLOSED_USES = [
    lambda ds: len(ds),
    lambda ds: ds.read(0),
    lambda ds: ds.setup(),
    lambda ds: ds.inputs,
    lambda ds: ds.ids(0),
    lambda ds: ds.epoch_order(),
    lambda ds: ds.batches(),
    lambda ds: ds.findings,
    lambda ds: ds.__enter__(),
]


@pytest.mark.parametrize("use", CLOSED_USES)
def test_use_after_close(small_dataset, use):
    ds = q.open(small_dataset.path)
    ds.setup()
    ds.close()
    ds.close()  # a second close is a no-op
    with pytest.raises(q.ClosedError):
        use(ds)


class Closing:
    """An argument whose conversion closes the dataset it is passed to."""

    def __init__(self, value):
        self.ds, self.value = None, value

    def __index__(self):
        self.ds.close()
        return self.value

    def __array__(self, dtype=None):
        self.ds.close()
        return np.asarray(self.value)


@pytest.mark.parametrize("use", [
    lambda ds, c: ds.batches(batch_size=c(4)),
    lambda ds, c: ds.epoch_order(0, seed=c(1)),
    lambda ds, c: ds.gather(c([0, 1])),
    lambda ds, c: ds.setup(inputs=c([0, 1])),
])
def test_an_argument_that_closes_the_dataset(small_dataset, use):
    # The call goes on with the set-up it started with, or finds the
    # dataset closed; it must never use the dropped one.
    ds = q.open(small_dataset.path)
    ds.setup()

    def closing(value):
        c = Closing(value)
        c.ds = ds
        return c

    try:
        use(ds, closing)
    except q.ClosedError:
        pass
    assert ds.closed


def test_close_while_another_thread_gathers(make_dataset):
    import threading
    import time

    d = make_dataset(n=20000, n_in=64)
    ds = q.open(d.path)
    ds.setup()
    ids = np.arange(20000)
    started, seen = threading.Event(), []

    def gather():
        try:
            while True:
                started.set()
                x, _ = ds.gather(ids)
                seen.append(np.array_equal(x[-1], d.X[-1]))
        except q.ClosedError:
            pass

    t = threading.Thread(target=gather)
    t.start()
    started.wait()
    time.sleep(0.02)
    ds.close()
    t.join()
    assert all(seen)


@pytest.mark.parametrize("use", [lambda ds: ds.inputs, lambda ds: ds.ids(0), lambda ds: ds.batches(),
                                 lambda ds: ds.epoch_order(), lambda ds: ds.n_inputs])
def test_use_before_setup(small_dataset, use):
    ds = q.open(small_dataset.path)
    assert ds.findings is None and ds.mode is None
    with pytest.raises(q.NotSetUpError):
        use(ds)


# (mode, inputs, delivered input indices, mode reported)
SETUPS = [
    ("memory", None, [0, 1, 2], "memory"),
    ("memory", [2, 0], [0, 2], "packed"),
    ("packed", np.array([1]), [1], "packed"),
    ("memory", [True, False, True], [0, 2], "packed"),
    ("file", None, [0, 1, 2], "file"),
    ("file", (2, 1), [1, 2], "file"),
    ("file", np.array([False, True, False]), [1], "file"),
]


@pytest.mark.parametrize("mode,inputs,selected,reported", SETUPS)
def test_setup_modes_and_inputs(small_dataset, mode, inputs, selected, reported):
    d = small_dataset
    ds = q.open(d.path)
    ds.setup(mode, inputs=inputs)
    assert ds.mode == reported and ds.n_inputs == len(selected)
    ids, x, y = next(ds.batches(batch_size=100, shuffle=True, seed=3))
    np.testing.assert_array_equal(x, d.X[ids][:, selected])
    np.testing.assert_array_equal(y, d.Y[ids])
    if mode == "file":
        with pytest.raises(ValueError, match="memory"):
            ds.inputs
    else:
        np.testing.assert_array_equal(ds.inputs, d.X[:, selected])
        np.testing.assert_array_equal(ds.outputs, d.Y)
    x, y = ds.gather([5, -1, 5])
    np.testing.assert_array_equal(x, d.X[[5, 11, 5]][:, selected])
    np.testing.assert_array_equal(y, d.Y[[5, 11, 5]])
    assert x.flags.owndata and x.flags.writeable
    with pytest.raises(IndexError):
        ds.gather([12])
    with pytest.raises(TypeError):
        ds.gather([0.5])
    # read() is by position and shows every input whatever the set-up
    np.testing.assert_array_equal(ds.read(5).inputs, d.X[5])


@pytest.mark.parametrize("kwargs,error", [
    (dict(mode="packed"), ValueError),
    (dict(mode="disk"), ValueError),
    (dict(inputs=[0, 0]), ValueError),
    (dict(inputs=[3]), ValueError),
    (dict(inputs=[-1]), ValueError),
    (dict(inputs=[]), ValueError),
    (dict(inputs=[False, False, False]), ValueError),
    (dict(inputs=[True, False]), ValueError),
    (dict(inputs=[[0, 1]]), ValueError),
    (dict(inputs=[0.5]), TypeError),
    (dict(inputs=["a"]), TypeError),
    (dict(seed=-1), ValueError),
    (dict(seed=2**64), ValueError),
    (dict(seed="1"), TypeError),
])
def test_setup_argument_errors(small_dataset, kwargs, error):
    ds = q.open(small_dataset.path)
    with pytest.raises(error):
        ds.setup(**kwargs)
    ds.setup(seed=2**64 - 1)  # the dataset is still usable


def test_setup_failure_from_the_library(make_dataset):
    # Outputs but no record in lists 0 and 1.
    d = make_dataset(n=4, flags=[4, 0, 4, 0])
    ds = q.open(d.path)
    with pytest.raises(q.NotSetUpError):
        ds.setup()
    assert ds.findings is None
    with pytest.raises(q.NotSetUpError):
        ds.inputs


def expected_stats(d):
    """Means, minima and maxima over lists 0 and 1 (each record once)."""
    y = d.Y[(d.flags & 3) != 0].astype(np.float64)
    return y.mean(0), y.min(0), y.max(0), y


def test_findings_of_a_classification_set(make_dataset):
    # 3 one-hot classes, first seen in the order 1, 0, 2; class 2 absent from list 2 only
    labels = np.array([1, 0, 1, 2, 0, 1, 1, 2, 0, 1])
    flags = np.array([1, 1, 2, 1, 3, 1, 4, 2, 1, 0], dtype=np.uint32)
    d = make_dataset(n=10, n_out=3, Y=np.eye(3, dtype=np.float32)[labels], flags=flags)
    f = q.open(d.path).setup()
    assert f.flags == q.FindingsFlags(classes=True, probs=True, onehot=True, stats=True)
    assert f.n_cls == 3
    means, mins, maxs, _ = expected_stats(d)
    np.testing.assert_allclose(f.means, means, rtol=1e-6)
    np.testing.assert_array_equal(f.mins, mins)
    np.testing.assert_array_equal(f.maxs, maxs)
    inv = 1 / means
    np.testing.assert_allclose(f.weights, inv / inv.mean(), rtol=1e-5)
    assert f.list_lengths == (6, 3, 1, 9)
    assert len(f.classes) == 3
    np.testing.assert_array_equal(f.classes.patterns, np.eye(3)[[1, 0, 2]])
    in01 = (flags & 3) != 0
    first_seen = [1, 0, 2]
    np.testing.assert_array_equal(f.classes.counts, [np.sum(labels[in01] == c) for c in first_seen])
    for a in (f.means, f.weights, f.mins, f.maxs, f.classes.patterns, f.classes.counts):
        assert not a.flags.writeable
    with pytest.raises(AttributeError):
        f.n_cls = 4


def test_findings_of_a_regression_set(make_dataset):
    rng = np.random.default_rng(5)
    Y = rng.random((30, 3)).astype(np.float32)
    Y[:, 2] *= 5  # outside -0.1..1.1: weight 1
    d = make_dataset(n=30, n_out=3, Y=Y)
    ds = q.open(d.path)
    f = ds.setup("file")
    assert f.flags == (False, False, False, True) and f.classes is None
    means, mins, maxs, _ = expected_stats(d)
    np.testing.assert_allclose(f.means, means, rtol=1e-6)
    np.testing.assert_array_equal(f.mins, mins)
    np.testing.assert_array_equal(f.maxs, maxs)
    np.testing.assert_allclose(f.weights, [2 * (1 - means[0]), 2 * (1 - means[1]), 1], rtol=1e-6)
    assert f.class_of(3) == -1


@pytest.mark.parametrize("mode", ["memory", "file"])
def test_class_of(make_dataset, mode):
    # Record 6 (list 2 only) has an output never seen in lists 0 and 1.
    Y = np.array([[1, 0], [0, 1], [1, 0], [0, 1], [1, 0], [0, 1], [0.5, 0.5]], dtype=np.float32)
    d = make_dataset(n=7, Y=Y, flags=[1, 1, 2, 1, 1, 2, 4])
    ds = q.open(d.path)
    f = ds.setup(mode)
    assert f.class_of(1) == 1 and isinstance(f.class_of(np.int64(1)), int)
    assert f.class_of(6) == -1 and f.class_of(7) == -1 and f.class_of(-1) == -1
    got = f.class_of(np.array([[0, 1, 6], [7, -5, 2**40]]))
    assert got.dtype == np.int32 and got.shape == (2, 3)
    np.testing.assert_array_equal(got, [[0, 1, -1], [-1, -1, -1]])
    np.testing.assert_array_equal(f.class_of(np.arange(6, dtype=np.uint64)), [0, 1, 0, 1, 0, 1])
    np.testing.assert_array_equal(f.class_of([]), np.empty(0, np.int32))
    with pytest.raises(TypeError):
        f.class_of(np.array([0.0, 1.0]))
    assert ds.findings is f
    ds.close()
    with pytest.raises(q.NotSetUpError, match="gone"):
        f.class_of(0)


def test_a_dataset_without_outputs_or_inputs(make_dataset):
    d = make_dataset(n=5, n_in=0, n_out=0, flags=[1] * 5)
    ds = q.open(d.path)
    f = ds.setup()
    assert f.n_cls == 0 and f.means.shape == (0,) and f.classes is None
    assert ds.inputs.shape == (5, 0) and ds.outputs.shape == (5, 0)
    batches = list(ds.batches(batch_size=2))
    assert [b[1].shape for b in batches] == [(2, 0), (2, 0), (1, 0)]
    with pytest.raises(ValueError):
        ds.setup(inputs=[0])
