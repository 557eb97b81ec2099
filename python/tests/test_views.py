"""Zero-copy views of the set-up block and how long the block lives."""

import gc
import os

import numpy as np
import pytest

import qorv_dtio as q


def address(a, row=0):
    return a.__array_interface__["data"][0] + row * a.strides[0]


def open_descriptors():
    return len(os.listdir("/proc/self/fd"))


def test_views_are_read_only_rows_of_the_block(small_dataset):
    d = small_dataset
    ds = q.open(d.path)
    ds.setup()
    x, y, f = ds.inputs, ds.outputs, ds.flag_words
    np.testing.assert_array_equal(x, d.X)
    np.testing.assert_array_equal(y, d.Y)
    np.testing.assert_array_equal(f, d.flags)
    assert (x.shape, y.shape, f.shape) == ((12, 3), (12, 2), (12,))
    # one record = flag word, inputs, outputs, back to back
    assert x.strides == y.strides == (24, 4) and f.strides == (24,)
    for i in (0, 5, 11):
        assert address(f, i) + 4 == address(x, i)
        assert address(x, i) + 4 * 3 == address(y, i)
    # two fetches of a view are the same memory, not copies
    assert address(ds.inputs) == address(x)
    for a in (x, y, f):
        assert not a.flags.writeable and not a.flags.owndata
        with pytest.raises(ValueError):
            a[0] = 0
        with pytest.raises(ValueError):
            a.setflags(write=True)


def test_packed_views(small_dataset):
    d = small_dataset
    ds = q.open(d.path)
    ds.setup("packed", inputs=[0, 2])
    x, y = ds.inputs, ds.outputs
    np.testing.assert_array_equal(x, d.X[:, [0, 2]])
    assert x.strides == (16, 4) and address(x, 3) + 8 == address(y, 3)
    with pytest.raises(ValueError, match="packed"):
        ds.flag_words


def test_views_outlive_the_dataset(small_dataset):
    d = small_dataset
    ds = q.open(d.path)
    ds.setup()
    x, y = ds.inputs, ds.outputs
    it = ds.batches(batch_size=5, shuffle=False)
    _, bx, _ = next(it)  # an unshuffled batch is a view too
    ds.close()
    del ds
    gc.collect()
    np.testing.assert_array_equal(x, d.X)
    np.testing.assert_array_equal(y, d.Y)
    np.testing.assert_array_equal(bx, d.X[d.ids(0)[:5]])
    rest = np.concatenate([b[1] for b in it])  # the iterator keeps its set-up too
    np.testing.assert_array_equal(rest, d.X[d.ids(0)[5:]])


def test_the_block_is_released_with_its_last_view(small_dataset):
    before = open_descriptors()
    ds = q.open(small_dataset.path)
    ds.setup()
    x = ds.inputs
    ds.close()
    assert open_descriptors() == before + 1  # the view holds the handle open
    del x
    gc.collect()
    assert open_descriptors() == before


def test_a_new_setup_while_views_live(small_dataset):
    d = small_dataset
    ds = q.open(d.path)
    base = open_descriptors()
    ds.setup("packed", inputs=[1])
    assert open_descriptors() == base  # nothing held it: the handle was set up again
    old = ds.inputs
    old_findings = ds.findings
    ds.setup("memory")
    assert open_descriptors() == base + 1  # the view keeps the old set-up on its own handle
    np.testing.assert_array_equal(old, d.X[:, [1]])
    np.testing.assert_array_equal(ds.inputs, d.X)
    assert old_findings.class_of(0) == ds.findings.class_of(0)
    del old
    gc.collect()
    assert open_descriptors() == base
    # findings do not keep a set-up alive
    with pytest.raises(q.NotSetUpError):
        old_findings.class_of(0)


def test_views_need_memory_mode(small_dataset):
    ds = q.open(small_dataset.path)
    ds.setup("file")
    for name in ("inputs", "outputs", "flag_words"):
        with pytest.raises(ValueError, match="file"):
            getattr(ds, name)


def test_ids_are_file_order_copies(small_dataset):
    d = small_dataset
    ds = q.open(d.path)
    ds.setup()
    ds.epoch_order(0, seed=4)  # shuffles the library's list 0
    for k in range(4):
        got = ds.ids(k)
        assert got.dtype == np.int32
        np.testing.assert_array_equal(got, d.ids(k))
    got[:] = -1
    np.testing.assert_array_equal(ds.ids(3), d.ids(3))
    with pytest.raises(ValueError):
        ds.ids(4)
