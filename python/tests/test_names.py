"""Class labels and names: from_numpy(labels=) and write_set(label=) store
one-hot outputs; the names file (NAME.dio.json, a set's names.json) carries
the input, output and class names and the input word type, which every
reader takes by default."""

import json
import os
import subprocess

import numpy as np
import pytest

import qorv_dtio
from set_data import SAMPLE

pd = pytest.importorskip("pandas")


def test_labels_are_stored_one_hot_with_their_names(tmp_path):
    path = tmp_path / "pets.dio"
    X = pd.DataFrame({"weight": np.arange(6.0), "height": np.arange(6.0) * 2})
    # Record 0 is a fish: set-up's class 0 is the first class it meets.
    labels = np.array([2, 0, 1, 1, 0, 2])
    qorv_dtio.from_numpy(path, X, labels=labels, class_names=["cat", "dog", "fish"])
    x, y = qorv_dtio.to_numpy(path)
    np.testing.assert_array_equal(y, np.eye(3, dtype=np.float32)[labels])
    ds = qorv_dtio.open(path)
    assert (ds.input_names, ds.output_names) == (("weight", "height"), ("cat", "dog", "fish"))
    assert ds.class_names == ("cat", "dog", "fish")  # by output slot before a set-up
    findings = ds.setup()
    # ... then in class-index order, as class_of and target='class' count
    assert ds.class_names == ("fish", "cat", "dog")
    assert [ds.class_names[c] for c in findings.class_of([0, 1, 2])] == ["fish", "cat", "dog"]
    names = json.loads((tmp_path / "pets.dio.json").read_text())
    assert names["label"]["classes"] == ["cat", "dog", "fish"] and names["dataset"]["inputType"] == "float32"
    # Labels given by name, and by index with n_classes alone (classes "0", "1", ...)
    qorv_dtio.from_numpy(path, X, labels=["dog", "cat", "dog", "fish", "cat", "cat"],
                         class_names=("cat", "dog", "fish"))
    assert qorv_dtio.to_numpy(path)[1].argmax(axis=1).tolist() == [1, 0, 1, 2, 0, 0]
    qorv_dtio.from_numpy(path, X.to_numpy(), labels=labels, n_classes=4)
    assert qorv_dtio.open(path).output_names == ("0", "1", "2", "3")


def test_torch_record_dataset_names_its_classes(tmp_path):
    qt = pytest.importorskip("qorv_dtio.torch")
    path = tmp_path / "pets.dio"
    qorv_dtio.from_numpy(path, np.zeros((4, 1), np.float32), labels=[1, 0, 1, 0], class_names=["cat", "dog"])
    rds = qt.RecordDataset(path)
    assert rds.classes == ["dog", "cat"]
    assert [rds.classes[t] for t in rds.targets.tolist()] == ["dog", "cat", "dog", "cat"]


@pytest.mark.parametrize("kw, error, match", [
    ({"labels": [0, 1, 2]}, TypeError, "n_classes= or class_names="),
    ({"labels": [0, 1, 3], "n_classes": 3}, ValueError, r"holds 3 \(record 2\)"),
    ({"labels": [0, -1, 1], "n_classes": 3}, ValueError, r"holds -1 \(record 1\)"),
    ({"labels": ["a", "b", "z"], "class_names": ["a", "b"]}, ValueError, r"'z' \(record 2\)"),
    ({"labels": [0, 0, 0], "n_classes": 1}, ValueError, "at least 2 classes"),
    ({"labels": [0, 1, 0], "class_names": ["a", "a"]}, ValueError, "twice"),
    ({"labels": [0, 1, 0], "n_classes": 3, "class_names": ["a", "b"]}, ValueError, "n_classes=3"),
    ({"labels": [0.0, 1.0, 0.0], "n_classes": 2}, TypeError, "integers"),
    ({"labels": [0, 1, 0], "n_classes": 2, "output_names": ["a", "b"]}, TypeError, "class_names="),
    ({"Y": np.zeros((3, 1)), "labels": [0, 1, 0], "n_classes": 2}, TypeError, "one of them"),
    ({"Y": np.zeros((3, 1)), "n_classes": 2}, TypeError, "go with labels="),
    ({"Y": np.zeros((3, 1)), "input_names": ["a"]}, ValueError, "2 names"),
    ({"Y": np.zeros((3, 1)), "output_names": "y"}, TypeError, "sequence"),
])
def test_label_and_name_errors(tmp_path, kw, error, match):
    path = tmp_path / "d.dio"
    with pytest.raises(error, match=match):
        qorv_dtio.from_numpy(path, np.zeros((3, 2), np.float32), **kw)
    assert os.listdir(tmp_path) == []


def test_the_input_type_travels_with_the_data(tmp_path):
    """Integer inputs are stored as int32 words and read back as integers
    by every reader, not as floats like 1.4e-45."""
    dd = pytest.importorskip("dask.dataframe")
    import qorv_dtio.dask as qd

    X = np.arange(12, dtype=np.int64).reshape(6, 2)
    path = tmp_path / "ints.dio"
    qorv_dtio.from_numpy(path, X, np.full((6, 1), 0.5))
    assert qorv_dtio.to_numpy(path)[0].tolist() == X.tolist()
    ds = qorv_dtio.open(path)
    assert ds.input_dtype == np.int32 and ds.read(1).inputs.tolist() == [2, 3]
    assert qorv_dtio.open(path, input_dtype="float32").read(1).inputs[0] == np.int32(2).view(np.float32)
    assert qorv_dtio.open_set(path).input_dtype == np.int32
    frame = dd.from_pandas(pd.DataFrame({"a": X[:, 0], "b": X[:, 1], "y": np.full(6, 0.5)}), npartitions=2)
    written = qd.write_set(frame, tmp_path / "ints.dioset", outputs="y", scheduler="sync")
    back = qd.read_set_frame(written.path).compute()
    assert list(back.columns) == ["a", "b", "y", "flags"]
    assert back["a"].dtype == np.int32 and back["b"].tolist() == X[:, 1].tolist()
    assert qd.read_set(written.path).inputs.compute(scheduler="sync").tolist() == X.tolist()
    with qorv_dtio.open(written.path) as s:
        assert s.input_dtype == np.int32 and s.input_names == ("a", "b") and s.output_names == ("y",)


def test_a_stale_names_file_never_describes_another_dataset(tmp_path):
    path = tmp_path / "d.dio"
    qorv_dtio.from_numpy(path, np.zeros((3, 2), np.float32), np.zeros((3, 1)), input_names=["a", "b"])
    assert qorv_dtio.open(path).input_names == ("a", "b")
    qorv_dtio.from_numpy(path, np.ones((3, 2), np.float32), np.zeros((3, 1)))  # nothing to say: removed
    assert not os.path.exists(tmp_path / "d.dio.json") and qorv_dtio.open(path).input_names is None
    qorv_dtio.from_numpy(path, np.zeros((3, 2), np.float32), np.zeros((3, 1)), output_names=["y"])
    with qorv_dtio.create(path, 2, 1, append=True) as w:  # continued without it: the shape no longer matches
        w.append([1, 2], [3])
    ds = qorv_dtio.open(path)
    assert ds.output_names is None and ds.input_dtype == np.float32


def test_the_tool_reads_the_names_the_package_writes(tmp_path, dtio_tool):
    path = tmp_path / "d.dio"
    qorv_dtio.from_numpy(path, np.zeros((4, 2), np.float32), labels=[0, 1, 1, 0], class_names=["no", "yes"],
                         input_names=["left", "right"])
    info = subprocess.run([dtio_tool, "info", str(path)], capture_output=True, text=True, check=True).stdout
    assert "left, right" in info and "no, yes" in info


def test_an_imported_dataset_and_set_show_their_names(tmp_path):
    if not os.path.exists(SAMPLE):
        pytest.skip("examples/sample.csv is not beside the tests")
    out = tmp_path / "sample.dio"
    report = qorv_dtio.from_csv(SAMPLE, out, inputs="width-weight", label="kind", list_column="list")
    ds = qorv_dtio.open(out)
    assert ds.input_names == ("width", "height", "depth", "weight")
    assert ds.output_names == report.classes == ds.class_names
    qorv_dtio.from_csv(SAMPLE, tmp_path / "sample.dioset", inputs="width-weight", label="kind",
                       list_column="list", shard_size=4096)
    with qorv_dtio.open(tmp_path / "sample.dioset") as s:
        assert s.input_names == ds.input_names and s.class_names == report.classes


def test_write_set_of_a_label_column(tmp_path):
    dd = pytest.importorskip("dask.dataframe")
    import qorv_dtio.dask as qd

    kinds = ["amber", "basalt", "cobalt", "amber", "cobalt", "amber"]
    frame = pd.DataFrame({"w": np.arange(6.0), "kind": kinds, "split": ["train"] * 4 + ["test"] * 2})
    parts = dd.from_pandas(frame, npartitions=3)
    # names: sorted; a categorical: its categories; class_names: that order
    for data, kw, classes in [
        (parts, {}, ["amber", "basalt", "cobalt"]),
        (parts.astype({"kind": pd.CategoricalDtype(["cobalt", "basalt", "amber"])}), {},
         ["cobalt", "basalt", "amber"]),
        (parts, {"class_names": ["cobalt", "amber", "basalt"]}, ["cobalt", "amber", "basalt"]),
    ]:
        written = qd.write_set(data, tmp_path / "set", label="kind", lists="split", overwrite=True,
                               scheduler="sync", **kw)
        with qorv_dtio.open(written.path) as s:
            s.setup()
            x, y = s.gather(np.arange(6))
            assert [classes[k] for k in y.argmax(axis=1)] == kinds
            assert s.output_names == tuple(classes) and s.input_names == ("w",)
        assert list(qd.read_set_frame(written.path).columns) == ["w"] + classes + ["flags"]
    frame["level"] = [0, 2, 1, 0, 1, 0]
    written = qd.write_set(dd.from_pandas(frame, npartitions=2), tmp_path / "ints", inputs=["w"],
                           label="level", n_classes=3, scheduler="sync")
    assert qorv_dtio.to_numpy(os.path.join(written.path, written.shards[1][0]))[1].argmax(axis=1).tolist() == \
        [0, 1, 0]


@pytest.mark.parametrize("change, kw, error, match", [
    (None, {"outputs": ["kind"]}, TypeError, "outputs: column 'kind' holds object values, not numbers .*label="),
    (None, {"inputs": ["w", "kind"], "outputs": []}, TypeError, "inputs: column 'kind'"),
    (None, {"label": "kind", "class_names": ["amber", "basalt"]}, ValueError,
     "partition 1: label='kind' holds 'cobalt'"),
    (lambda f: f.assign(kind=[None, "a", "b", "a"]), {"label": "kind"}, ValueError,
     "label='kind' has no class at record 0"),
    (lambda f: f.assign(kind=[0.0, 1.0, 1.0, 0.0]), {"label": "kind"}, TypeError, "label='kind': the column holds"),
    (lambda f: f.assign(kind=[0, 1, 2, 1]), {"label": "kind"}, TypeError, "n_classes= or class_names="),
    (lambda f: f.assign(kind=[0, 1, 5, 1]), {"label": "kind", "n_classes": 3}, ValueError, "holds 5"),
    (None, {"label": "kind", "outputs": ["w"]}, TypeError, "not both"),
    (None, {"outputs": ["w"], "class_names": ["a"]}, TypeError, "go with label="),
])
def test_write_set_label_errors_name_the_column(tmp_path, change, kw, error, match):
    dd = pytest.importorskip("dask.dataframe")
    import qorv_dtio.dask as qd

    frame = pd.DataFrame({"w": np.arange(4.0), "kind": ["amber", "basalt", "cobalt", "amber"]})
    if change is not None:
        frame = change(frame)
    with pytest.raises(error, match=match):
        qd.write_set(dd.from_pandas(frame, npartitions=2), tmp_path / "set", scheduler="sync",
                     **{"inputs": ["w"], **kw})
    assert not os.path.exists(tmp_path / "set" / "manifest.json")
