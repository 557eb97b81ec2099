#!/usr/bin/env python3
"""Trains a small classifier on examples/sample.csv in one process, batches
read by DataLoader worker processes from a qorv_dtio.torch.BatchDataset.

    /usr/bin/python3 examples/train_torch.py [--epochs 20] [--workers 2] [--data sample.dio]

Writes the dataset (--data) from sample.csv first, then trains on list 0
with set-up's class weights in the loss, reporting the validation accuracy
(list 1) after each epoch and the test accuracy (list 2) at the end."""
import torch

from qorv_dtio import torch as qt
from sample_data import accuracy, arguments, build, make_dataset, run


def main():
    args = arguments(__doc__, workers=2, data_help="where to write the dataset")

    kinds = make_dataset(args.data)
    torch.manual_seed(args.seed)
    batches = qt.BatchDataset(args.data, batch_size=args.batch_size, seed=args.seed)
    ds = batches.dataset
    model, loss_fn = build(ds)
    opt = torch.optim.Adam(model.parameters(), lr=0.02)
    print(f"{len(ds.ids(0))} training records, classes {', '.join(kinds)}, "
          f"class weights {[round(float(w), 3) for w in ds.findings.weights]}")
    loader = qt.DataLoader(batches, num_workers=args.workers, persistent_workers=args.workers > 0)
    for epoch in range(args.epochs):
        batches.set_epoch(epoch)
        total, n = 0.0, 0
        for ids, inputs, outputs in loader:
            opt.zero_grad()
            loss = loss_fn(model(inputs), outputs.argmax(dim=1))
            loss.backward()
            opt.step()
            total += float(loss) * len(ids)
            n += len(ids)
        print(f"epoch {epoch}: training loss {total / n:.4f}, validation accuracy {accuracy(model, ds, 1):.3f}")
    print(f"test accuracy {accuracy(model, ds, 2):.3f}")


if __name__ == "__main__":
    run(main)
