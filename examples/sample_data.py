"""What examples/train_torch.py and examples/train_ddp.py share: the dataset
made from sample.csv, the classifier, its inputs' centring and its
accuracy."""
import argparse
import os
import sys

import numpy as np
import torch

import qorv_dtio

HERE = os.path.dirname(os.path.abspath(__file__))
SAMPLE_CSV = os.path.join(HERE, "sample.csv")


def make_dataset(out_path, csv_path=SAMPLE_CSV):
    """sample.csv as a dataset (as `dtio import` makes it): the four
    measurements as inputs, the kind as one-hot outputs, the list column as
    lists.  Returns the class labels by output slot."""
    report = qorv_dtio.from_csv(csv_path, out_path, inputs=["width", "height", "depth", "weight"], label="kind",
                                list_column="list", force=True)
    return report.classes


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
    model = Classifier(centre, scale, np.array(found.means))
    # set-up's weights: inverse class frequencies, averaging 1.
    loss = torch.nn.CrossEntropyLoss(weight=torch.from_numpy(np.array(found.weights)))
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


def _at_least(low):
    def parse(text):
        value = int(text)
        if value < low:
            raise argparse.ArgumentTypeError(f"{value} is below {low}")
        return value
    parse.__name__ = "int"  # what argparse names in its message
    return parse


def arguments(doc, workers, data_help):
    """The examples' command line."""
    ap = argparse.ArgumentParser(description=doc.splitlines()[0])
    ap.add_argument("--epochs", type=_at_least(1), default=20)
    ap.add_argument("--workers", type=_at_least(0), default=workers, help="DataLoader worker processes")
    ap.add_argument("--batch-size", type=_at_least(1), default=16)
    ap.add_argument("--seed", type=_at_least(0), default=1)
    ap.add_argument("--data", default="sample.dio", help=data_help)
    return ap.parse_args()


def run(main):
    """main(), with the library's and the system's errors as one line on
    stderr and status 1 (Ctrl-C: status 130), as a command-line tool gives
    them."""
    name = os.path.basename(sys.argv[0])
    try:
        main()
    except KeyboardInterrupt:
        print(f"{name}: interrupted", file=sys.stderr)
        sys.exit(130)
    except (qorv_dtio.DioError, qorv_dtio.ImportFailed, OSError) as e:
        sys.exit(f"{name}: {e}")
