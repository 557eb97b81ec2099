"""What examples/train_torch.py and examples/train_ddp.py share: the dataset
made from sample.csv, the classifier, its inputs' centring and its
accuracy."""
import csv
import os

import numpy as np
import torch

import qorv_dtio

HERE = os.path.dirname(os.path.abspath(__file__))
SAMPLE_CSV = os.path.join(HERE, "sample.csv")


def make_dataset(out_path, csv_path=SAMPLE_CSV):
    """sample.csv as a dataset: the four measurements as inputs, the kind as
    one-hot outputs (classes in sorted order), the list column as lists."""
    with open(csv_path, newline="") as f:
        rows = list(csv.DictReader(f))
    measures = ["width", "height", "depth", "weight"]
    kinds = sorted({r["kind"] for r in rows})
    x = np.array([[float(r[m]) for m in measures] for r in rows], dtype=np.float32)
    y = np.eye(len(kinds), dtype=np.float32)[[kinds.index(r["kind"]) for r in rows]]
    qorv_dtio.from_numpy(out_path, x, y, [r["list"] for r in rows])
    return kinds


class Classifier(torch.nn.Module):
    """A small network whose inputs are centred and scaled by the training
    list's statistics and whose output bias starts at the log of the class
    frequencies set-up found (the findings' means), so that it starts by
    predicting the priors."""

    def __init__(self, centre, scale, class_means, hidden=16):
        super().__init__()
        self.register_buffer("centre", torch.as_tensor(centre))
        self.register_buffer("scale", torch.as_tensor(scale))
        n_in, n_cls = len(centre), len(class_means)
        self.net = torch.nn.Sequential(torch.nn.Linear(n_in, hidden), torch.nn.ReLU(),
                                       torch.nn.Linear(hidden, n_cls))
        with torch.no_grad():
            self.net[-1].bias.copy_(torch.log(torch.as_tensor(class_means).clamp_min(1e-6)))

    def forward(self, x):
        return self.net((x - self.centre) / self.scale)


def build(ds):
    """The classifier and the weighted loss for a set-up qorv_dtio Dataset."""
    found = ds.findings
    if not (found.flags.classes and found.flags.onehot):
        raise SystemExit("the examples need one-hot class outputs")
    train = ds.inputs[ds.ids(0)]
    centre = train.mean(axis=0)
    scale = np.maximum(train.std(axis=0), 1e-6).astype(np.float32)
    model = Classifier(centre, scale, np.asarray(found.means))
    # set-up's weights: inverse class frequencies, averaging 1.
    loss = torch.nn.CrossEntropyLoss(weight=torch.as_tensor(np.asarray(found.weights)))
    return model, loss


def accuracy(model, ds, lst):
    """Share of list lst whose highest score is the true class."""
    ids = ds.ids(lst)
    if len(ids) == 0:
        return float("nan")
    with torch.no_grad():
        scores = model(torch.from_numpy(ds.inputs[ids].copy()))
    truth = torch.from_numpy(ds.outputs[ids].argmax(axis=1))
    return float((scores.argmax(dim=1) == truth).float().mean())
