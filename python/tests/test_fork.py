"""A forked child reads the parent's block, refuses what needs the parent's
handle, and leaves the parent's handle alone when it exits."""

import gc
import json
import os
import time

import numpy as np
import pytest

import qorv_dtio as q

pytestmark = pytest.mark.skipif(not hasattr(os, "fork"), reason="needs os.fork")


def in_child(work):
    """Run work() in a forked child; return what it returned (JSON)."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:  # the child: never return into pytest
        code = 0
        try:
            result = work()
        except BaseException as e:  # report, then exit
            result, code = {"error": repr(e)}, 1
        try:
            os.write(w, json.dumps(result).encode())
        finally:
            os._exit(code)
    os.close(w)
    deadline = time.monotonic() + 60
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        if time.monotonic() > deadline:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            pytest.fail("the child hung")
        time.sleep(0.01)
    with os.fdopen(r, "rb") as f:
        out = json.loads(f.read() or b"null")
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, out
    return out


def test_memory_mode_in_a_forked_child(small_dataset):
    d = small_dataset
    ds = q.open(d.path)
    f = ds.setup(seed=3)
    view = ds.inputs
    expected = [b[0].tolist() for b in ds.batches(batch_size=4, epoch=2)]

    def work():
        batches = list(ds.batches(batch_size=4, epoch=2))
        assert [b[0].tolist() for b in batches] == expected
        for ids, x, y in batches:
            assert np.array_equal(x, d.X[ids]) and np.array_equal(y, d.Y[ids])
        assert np.array_equal(view, d.X) and np.array_equal(ds.outputs, d.Y)
        assert ds.epoch_order(0, epoch=5).tolist() == order5
        assert f.class_of(1) == 1
        refused = []
        for call in (lambda: ds.read(0), lambda: ds.setup()):
            try:
                call()
            except RuntimeError as e:
                refused.append(str(e))
        # the child's own open works
        own = q.open(d.path)
        own.setup("file")
        mine = next(own.batches(batch_size=3, shuffle=False))[0].tolist()
        ds.close()
        gc.collect()
        return {"refused": refused, "mine": mine}

    order5 = ds.epoch_order(0, epoch=5).tolist()
    out = in_child(work)
    assert len(out["refused"]) == 2
    assert all(f"opened in process {os.getpid()}" in m and "open the dataset again" in m for m in out["refused"])
    assert out["mine"] == d.ids(0)[:3].tolist()
    # the parent's handle is untouched by the child's exit
    assert ds.read(2).flags == d.flags[2]
    np.testing.assert_array_equal(next(ds.batches(batch_size=12))[1], d.X[ds.epoch_order(0)])


def test_file_mode_in_a_forked_child(small_dataset):
    ds = q.open(small_dataset.path)
    f = ds.setup("file")
    it = ds.batches(batch_size=2)

    def work():
        refused = 0
        for call in (lambda: next(it), lambda: ds.batches(), lambda: f.class_of(0), lambda: ds.read(0)):
            try:
                call()
            except RuntimeError as e:
                refused += "open the dataset again in this process" in str(e)
        return refused

    assert in_child(work) == 4
    assert len(list(it)) == 4  # 8 records in list 0
