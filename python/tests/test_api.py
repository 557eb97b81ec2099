"""The package as people who know numpy and h5py use it: signatures and
docstrings that inspect and help() read, reprs, and datasets and sets that
pickle (opened again by path in the receiving process, set up again the way
they were)."""

import inspect
import os
import pickle
import subprocess
import sys

import numpy as np
import pytest

import qorv_dtio
import qorv_dtio.dask
from set_data import make_set

# Made by the package (open, setup, batches), never by the caller.
MADE_BY_THE_PACKAGE = {"BatchIterator", "Classes", "Findings", "SetFindings", "Header", "ClosedError"}
DUNDERS_WITH_DOCS = {"__init__", "__len__", "__iter__", "__next__", "__enter__", "__exit__", "__reduce__"}


def _public(module, names):
    for name in names:
        obj = getattr(module, name)
        if inspect.ismodule(obj):
            continue
        yield f"{module.__name__}.{name}", obj, None
        if inspect.isclass(obj):
            for attr, value in vars(obj).items():
                if not attr.startswith("_") or attr in DUNDERS_WITH_DOCS:
                    yield f"{module.__name__}.{name}.{attr}", getattr(obj, attr), name


def test_every_public_function_and_class_has_a_signature_and_a_docstring():
    names = [n for n in dir(qorv_dtio) if not n.startswith("_")]
    missing = []
    for where, obj, owner in list(_public(qorv_dtio, names)) + list(_public(qorv_dtio.dask, qorv_dtio.dask.__all__)):
        if isinstance(obj, tuple) or type(obj).__name__ == "_tuplegetter":
            continue  # the fields of a named tuple
        if not inspect.getdoc(obj):
            missing.append(f"{where}: no docstring")
        if not callable(obj) or (inspect.isclass(obj) and where.rsplit(".", 1)[1] in MADE_BY_THE_PACKAGE):
            continue
        if owner is not None and issubclass(getattr(qorv_dtio, owner, object), BaseException):
            continue  # the exceptions' own methods
        try:
            signature = str(inspect.signature(obj))
        except (TypeError, ValueError) as e:
            missing.append(f"{where}: no signature ({e})")
            continue
        if "handle" in signature or "object" in signature:
            missing.append(f"{where}: {signature}")
    assert missing == []


def test_signatures_are_the_ones_documented(small_dataset):
    ds = qorv_dtio.open(small_dataset.path)
    ds.setup()
    assert str(inspect.signature(ds.batches)).startswith(
        "(list=None, batch_size=None, shuffle=None, seed=None, epoch=None, drop_last=None, *, rank=None,")
    assert str(inspect.signature(qorv_dtio.Dataset.setup)) == \
        "(self, /, mode='memory', inputs=None, seed=0, *, shared=False)"
    assert str(inspect.signature(qorv_dtio.Dataset)) == "(path, *, input_dtype=None)"
    assert str(inspect.signature(qorv_dtio.open_set)) == \
        "(path, *, input_dtype=None, allow_outside_links=False, partial=False)"
    assert "state_dict" in dir(ds.batches()) and inspect.getdoc(ds.batches().state_dict).startswith("The iterator")
    assert "batches still to come" in inspect.getdoc(type(ds.batches()).__len__)
    assert "handle" not in ds.batches.__doc__


def test_reprs(small_dataset, tmp_path):
    ds = qorv_dtio.open(small_dataset.path)
    findings = ds.setup()
    it = ds.batches(batch_size=5, seed=3, epoch=2, worker=1, num_workers=2, target="both")
    assert repr(it) == ("<qorv_dtio.BatchIterator list=0 batch_size=5 shuffle seed=3 epoch=2 worker=1/2 "
                        "target=both next=1 left=1>")
    assert repr(ds.batches(batch_size=2)).endswith("next=0 left=4>")
    assert repr(findings).startswith("<qorv_dtio.Findings n_cls=2 FindingsFlags(classes=True, probs=True, "
                                     "onehot=True, stats=True) means=[")
    assert repr(findings.classes) == "<qorv_dtio.Classes 2 classes counts=[5 5] patterns=[[1.,0.], [0.,1.]]>"
    assert repr(ds).endswith(" records=12 n_in=3 n_out=2 mode=memory>")
    data = make_set(tmp_path / "s.dioset", [5, 7])
    s = qorv_dtio.open(data.folder)
    assert repr(s).endswith(" shards=2 records=12 n_in=3 n_out=2 not set up>")
    assert repr(s.setup()).startswith("<qorv_dtio.SetFindings n_cls=2 ")


def test_a_dataset_has_its_widths(small_dataset):
    ds = qorv_dtio.open(small_dataset.path)
    assert (ds.n_in, ds.n_out) == (3, 2)
    ds.close()
    with pytest.raises(qorv_dtio.ClosedError):
        ds.n_in


# ---- Pickling ---------------------------------------------------------------

DESCRIBE = r"""
import pickle, sys
import numpy as np
obj = pickle.loads(sys.stdin.buffer.read())
state = [type(obj).__name__, obj.path, str(obj.input_dtype), obj.mode]
if obj.mode is not None:
    state += [obj.n_inputs, obj.epoch_order(0).tolist(), obj.gather([0])[0].tolist()]
    if hasattr(obj, "memory_budget"):
        state += [obj.memory_budget, list(obj.shard_in_memory)]
print(repr(state))
"""


def _describe_here(obj):
    state = [type(obj).__name__, obj.path, str(obj.input_dtype), obj.mode]
    if obj.mode is not None:
        state += [obj.n_inputs, obj.epoch_order(0).tolist(), obj.gather([0])[0].tolist()]
        if hasattr(obj, "memory_budget"):
            state += [obj.memory_budget, list(obj.shard_in_memory)]
    return state


def _describe_elsewhere(obj, cwd):
    run = subprocess.run([sys.executable, "-c", DESCRIBE], input=pickle.dumps(obj), capture_output=True,
                         cwd=cwd, timeout=120)
    assert run.returncode == 0, run.stderr.decode()
    return eval(run.stdout.decode())


@pytest.mark.parametrize("setup", [
    None,
    {"mode": "memory", "seed": 7},
    {"mode": "memory", "inputs": [2, 0], "seed": 3},
    {"mode": "file", "inputs": [True, False, True]},
])
def test_a_dataset_pickles_by_path_and_is_set_up_again(small_dataset, tmp_path, monkeypatch, setup):
    folder, name = os.path.split(small_dataset.path)
    monkeypatch.chdir(folder)
    ds = qorv_dtio.open(name, input_dtype="int32")  # a relative path: reopened by its absolute one
    if setup is not None:
        ds.setup(**setup)
    expected = _describe_here(ds)
    assert _describe_elsewhere(ds, tmp_path.parent) == expected
    assert _describe_here(pickle.loads(pickle.dumps(ds))) == expected
    assert expected[1] == name and expected[2] == "int32"


def test_a_set_pickles_with_its_budget_and_links(tmp_path):
    data = make_set(tmp_path / "s.dioset", [6, 6])
    os.replace(os.path.join(data.folder, data.names[1]), tmp_path / "away.dio")
    os.symlink("../away.dio", os.path.join(data.folder, data.names[1]))
    s = qorv_dtio.open(data.folder, allow_outside_links=True)
    s.setup("memory", seed=9, memory_budget=4 * 6 * 6 + 8 * 12)  # room for the first shard only
    expected = _describe_here(s)
    assert expected[-1] == [True, False]
    assert _describe_elsewhere(s, "/") == expected
    assert _describe_here(pickle.loads(pickle.dumps(s))) == expected


def test_a_closed_dataset_does_not_pickle(small_dataset):
    ds = qorv_dtio.open(small_dataset.path)
    ds.close()
    with pytest.raises(qorv_dtio.ClosedError):
        pickle.dumps(ds)
