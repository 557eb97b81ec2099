"""Code that uses the package as its documentation shows, checked by mypy
--strict (test_types.py): every public function and attribute it reaches
must be typed."""

from typing import Optional, Tuple

import numpy as np
import numpy.typing as npt

import qorv_dtio
import qorv_dtio.dask as qd


def write_and_train(path: str) -> Tuple[int, float]:
    X = np.zeros((10, 3), np.float32)
    header: qorv_dtio.Header = qorv_dtio.from_numpy(path, X, labels=np.arange(10) % 2, class_names=["a", "b"],
                                                    input_names=["x", "y", "z"], progress=True)
    with qorv_dtio.create(path + ".2", 3, 2) as w:
        first: int = w.append(X, np.zeros((10, 2)), lists="train", progress=lambda done, total: None)
        w.set_lists([0, 1], lists=("train", "test"))
    x, y = qorv_dtio.to_numpy(path, list=0)[:2]
    ds = qorv_dtio.open(path)
    assert isinstance(ds, qorv_dtio.Dataset)
    findings: qorv_dtio.Findings = ds.setup("memory", seed=7)
    names: Optional[Tuple[str, ...]] = ds.class_names
    total = 0.0
    it: qorv_dtio.BatchIterator = ds.batches(batch_size=4, epoch=1)
    left: int = len(it)
    for ids, inputs, outputs in it:
        total += float(outputs.sum())
    state = it.state_dict()
    ds.batches(state=state)
    order: npt.NDArray[np.int32] = ds.epoch_order(0, seed=1)
    weights: npt.NDArray[np.float32] = findings.weights
    record: qorv_dtio.Record = ds.read(0)
    try:
        qorv_dtio.open_set(path + ".dioset")
    except FileNotFoundError as e:
        assert e.errno is not None
    except qorv_dtio.DioError as e:
        code: int = e.code
    report: qorv_dtio.ImportReport = qorv_dtio.from_csv("a.csv", "a.dio", inputs="1-2", label=3)
    written: qd.WrittenSet = qd.write_set((X, X), "s.dioset", shard_bytes=1 << 20)
    arrays: qd.SetArrays = qd.read_set(written.path)
    return header.n_records + first + left + len(order) + len(weights) + record.flags + report.records, total
