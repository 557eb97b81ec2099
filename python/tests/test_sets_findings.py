"""Findings of a set: merged over its shards, checked against numpy on the
records of examples/sample.csv and of scikit-learn's bundled real data sets
split into shards, and against the findings of the same records in one file
(a set of one shard: bit for bit)."""
import os

import numpy as np
import pytest

import qorv_dtio
from set_data import make_set, sample_records, write_set

SAMPLE = sample_records()
needs_sample = pytest.mark.skipif(SAMPLE is None, reason="examples/sample.csv is not beside the tests")


def numpy_findings(Y, flags):
    """What the merge must give: over the records of lists 0 and 1, each
    once, means summed in double and rounded once, exact minima and maxima,
    classes in order of first appearance with their counts."""
    used = (flags & 3) != 0
    y = Y[used].astype(np.float64)
    mins, maxs = y.min(axis=0).astype(np.float32), y.max(axis=0).astype(np.float32)
    if Y.shape[1] == 1:  # slot 1: the complement's mean; its minimum and maximum stay 0, as in a file
        y = np.concatenate([y, 1.0 - y], axis=1)
        mins, maxs = np.append(mins, np.float32(0)), np.append(maxs, np.float32(0))
    means = y.mean(axis=0).astype(np.float32)
    patterns, first, counts = np.unique(Y[used], axis=0, return_index=True, return_counts=True)
    order = np.argsort(first)
    return means, mins, maxs, patterns[order], counts[order]


def split_sizes(n, parts):
    cuts = np.linspace(0, n, parts + 1).astype(int)
    return tuple(int(b - a) for a, b in zip(cuts, cuts[1:]))


@needs_sample
@pytest.mark.parametrize("mode", ["memory", "file"])
# (1, ...): a shard of one record lacks the other classes (served from its file)
@pytest.mark.parametrize("sizes", [(300,), (100, 100, 100), (1, 150, 0, 149), (37, 263)])
def test_merged_findings_match_numpy_on_sample(tmp_path, mode, sizes):
    X, Y, flags = SAMPLE
    data = write_set(tmp_path / "sample.dioset", X, Y, flags, sizes)
    means, mins, maxs, patterns, counts = numpy_findings(Y, flags)
    with qorv_dtio.open(data.folder) as s:
        f = s.setup(mode)
        assert f.flags == qorv_dtio.FindingsFlags(True, True, True, True)
        np.testing.assert_array_max_ulp(f.means, means, maxulp=1)
        np.testing.assert_array_equal(f.mins, mins)
        np.testing.assert_array_equal(f.maxs, maxs)
        np.testing.assert_array_equal(f.classes.patterns, patterns)
        np.testing.assert_array_equal(f.classes.counts, counts)
        assert f.list_lengths == tuple(len(data.ids(k)) for k in range(4))
        # class of every record: the index of its pattern (-1 for none)
        expect = [next((c for c, p in enumerate(patterns) if (p == y).all()), -1) for y in Y]
        np.testing.assert_array_equal(f.class_of(np.arange(len(Y))), expect)
        assert f.class_of(len(Y)) == -1 and f.class_of(-1) == -1
        # weights follow the means by the single file's rules
        with qorv_dtio.open(_one_file(tmp_path, X, Y, flags)) as one:
            g = one.setup(mode)
            np.testing.assert_allclose(f.weights, g.weights, rtol=1e-5)
            np.testing.assert_allclose(f.means, g.means, rtol=1e-5)


def _one_file(tmp_path, X, Y, flags):
    path = str(tmp_path / "one.dio")
    if not os.path.exists(path):
        qorv_dtio.from_numpy(path, X, Y, flags=flags)
    return path


@needs_sample
def test_regression_outputs_over_shards(tmp_path):
    # one output (the weight) from three inputs: slot 1 is the complement
    X, _, flags = SAMPLE
    Y = X[:, 3:] / 100
    data = write_set(tmp_path / "w.dioset", X[:, :3].copy(), Y, flags, (120, 90, 90))
    means, mins, maxs, _, _ = numpy_findings(Y, flags)
    with qorv_dtio.open(data.folder) as s:
        f = s.setup("memory")
        assert f.n_cls == 2 and not f.flags.classes and f.classes is None
        np.testing.assert_array_max_ulp(f.means, means, maxulp=1)
        np.testing.assert_array_equal(f.mins, mins)
        np.testing.assert_array_equal(f.maxs, maxs)


FIELDS = ("flags", "n_cls", "means", "weights", "mins", "maxs", "list_lengths")


@pytest.mark.parametrize("mode, inputs", [("memory", None), ("packed", [0, 2]), ("file", None)])
@pytest.mark.parametrize("classes, n_out", [(True, 3), (False, 2), (False, 1)])
def test_one_shard_set_has_the_files_findings_bit_for_bit(tmp_path, mode, inputs, classes, n_out):
    data = make_set(tmp_path / "one.dioset", (41,), n_out=n_out, classes=classes, seed=5)
    shard = os.path.join(data.folder, data.names[0])
    with qorv_dtio.open(data.folder) as s, qorv_dtio.open(shard) as d:
        f, g = s.setup(mode, inputs=inputs), d.setup(mode, inputs=inputs)
        for name in FIELDS:
            a, b = getattr(f, name), getattr(g, name)
            if isinstance(a, np.ndarray):
                assert a.dtype == b.dtype and a.tobytes() == b.tobytes(), name
            else:
                assert a == b, name
        assert (f.classes is None) == (g.classes is None)
        if f.classes is not None:
            assert f.classes.patterns.tobytes() == g.classes.patterns.tobytes()
            np.testing.assert_array_equal(f.classes.counts, g.classes.counts)
            ids = np.arange(-2, 44)
            np.testing.assert_array_equal(f.class_of(ids), g.class_of(ids))


def test_findings_outlive_nothing_they_need(tmp_path):
    data = make_set(tmp_path / "s.dioset", (6, 6))
    s = qorv_dtio.open(data.folder)
    f = s.setup("memory")
    assert s.findings is f
    means = f.means.copy()
    with pytest.raises(ValueError):
        f.means[0] = 1  # read-only
    with pytest.raises(TypeError):
        f.class_of("a")
    s.close()
    np.testing.assert_array_equal(f.means, means)  # copies, kept
    with pytest.raises(qorv_dtio.NotSetUpError):
        f.class_of(0)


def test_a_set_without_training_records_is_refused_and_left_not_set_up(tmp_path):
    data = make_set(tmp_path / "s.dioset", (4, 4), flags=np.full(8, 4, np.uint32))
    with qorv_dtio.open(data.folder) as s:
        with pytest.raises(qorv_dtio.NotSetUpError):
            s.setup("memory")
        assert s.mode is None and s.findings is None
        with pytest.raises(qorv_dtio.NotSetUpError):
            s.gather([0])


def _real_data(name):
    """A small real data set shipped with scikit-learn (no download): the
    handwritten digits (10 classes), the wines (3 classes) as one-hot
    outputs, or the diabetes progression (one output, regression)."""
    datasets = pytest.importorskip("sklearn.datasets")
    loaded = getattr(datasets, "load_" + name)()
    X = loaded.data.astype(np.float32)
    if name == "diabetes":
        Y = (loaded.target / loaded.target.max()).astype(np.float32)[:, None]
    else:
        Y = np.eye(int(loaded.target.max()) + 1, dtype=np.float32)[loaded.target]
    # three of five records train, one validates, one tests
    flags = np.array([1, 1, 1, 2, 4], dtype=np.uint32)[np.arange(len(X)) % 5]
    return X, Y, flags


@pytest.mark.parametrize("name", ["digits", "wine", "diabetes"])
@pytest.mark.parametrize("parts", [2, 3, 7])
def test_merged_findings_of_real_data_split_into_shards(tmp_path, name, parts):
    X, Y, flags = _real_data(name)
    data = write_set(tmp_path / (name + ".dioset"), X, Y, flags, split_sizes(len(X), parts))
    means, mins, maxs, patterns, counts = numpy_findings(Y, flags)
    with qorv_dtio.open(data.folder) as s, qorv_dtio.open(_one_file(tmp_path, X, Y, flags)) as one:
        f, g = s.setup("file"), one.setup("memory")
        # against numpy: the double sum rounded once, exact extremes and
        # classes; with one output, slot 1 is the complement of slot 0 in
        # float, as a file gives it
        if Y.shape[1] == 1:
            means[1] = np.float32(1) - means[0]
        np.testing.assert_array_equal(f.means, means)
        np.testing.assert_array_equal(f.mins, mins)
        np.testing.assert_array_equal(f.maxs, maxs)
        # against the one file: everything but the means (and the weights
        # made from them) bit for bit; the file's running float sum is
        # within float rounding
        assert (f.flags, f.n_cls, f.list_lengths) == (g.flags, g.n_cls, g.list_lengths)
        np.testing.assert_array_equal(f.mins, g.mins)
        np.testing.assert_array_equal(f.maxs, g.maxs)
        np.testing.assert_allclose(f.means, g.means, rtol=1e-5)
        np.testing.assert_allclose(f.weights, g.weights, rtol=1e-5)
        if name == "diabetes":
            assert f.classes is None and g.classes is None
        else:
            np.testing.assert_array_equal(f.classes.patterns, patterns)
            np.testing.assert_array_equal(f.classes.counts, counts)
            np.testing.assert_array_equal(f.classes.patterns, g.classes.patterns)
            np.testing.assert_array_equal(f.class_of(np.arange(len(X))), g.class_of(np.arange(len(X))))
