#!/usr/bin/env python3
"""Trains a small classifier on examples/sample.csv with DistributedDataParallel
(gloo) over several processes on this machine:

    torchrun --nproc_per_node 2 --redirects 1 --tee 1 examples/train_ddp.py [--epochs 20] [--workers 1] [--data sample.dio]

(or PYTHON -m torch.distributed.run ..., with the interpreter that has the
package, e.g. a virtual environment's).  torch 1.13's launcher under Python
3.11 stops at its start unless its stream options are set, hence
--redirects 1 --tee 1.

Rank 0 writes the dataset (--data) from sample.csv; every rank then reads its
share of each epoch's batches of list 0 from a qorv_dtio.torch.BatchDataset,
which takes rank and world size from torch.distributed.  Set-up's class
weights weight the loss; rank 0 reports the validation (list 1) and test
(list 2) accuracies."""
import torch
import torch.distributed as dist
from torch.nn.parallel import DistributedDataParallel

from qorv_dtio import torch as qt
from sample_data import accuracy, arguments, build, make_dataset, run


def main():
    args = arguments(__doc__, workers=1, data_help="where rank 0 writes the dataset")

    dist.init_process_group("gloo")
    rank, world = dist.get_rank(), dist.get_world_size()
    if rank == 0:
        make_dataset(args.data)
    dist.barrier()  # the others open it once it is written

    torch.manual_seed(args.seed)  # the same initial model on every rank
    batches = qt.BatchDataset(args.data, batch_size=args.batch_size, seed=args.seed)
    ds = batches.dataset
    model, loss_fn = build(ds)
    ddp = DistributedDataParallel(model)
    opt = torch.optim.Adam(ddp.parameters(), lr=0.02 * world ** 0.5)
    loader = qt.DataLoader(batches, num_workers=args.workers, persistent_workers=args.workers > 0)
    if rank == 0:
        print(f"{world} ranks, {len(batches)} batches of {args.batch_size} per rank and epoch")
    for epoch in range(args.epochs):
        batches.set_epoch(epoch)
        total = torch.zeros(2)
        for ids, inputs, outputs in loader:
            opt.zero_grad()
            loss = loss_fn(ddp(inputs), outputs.argmax(dim=1))
            loss.backward()  # gradients averaged over the ranks
            opt.step()
            total += torch.tensor([float(loss) * len(ids), len(ids)])
        dist.all_reduce(total)
        if rank == 0:
            print(f"epoch {epoch}: training loss {total[0] / total[1]:.4f}, "
                  f"validation accuracy {accuracy(model, ds, 1):.3f}")
    if rank == 0:
        print(f"test accuracy {accuracy(model, ds, 2):.3f}")
    dist.destroy_process_group()


if __name__ == "__main__":
    run(main)
