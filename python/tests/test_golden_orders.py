"""The epoch orders themselves, pinned: published orders and saved states
depend on them, so a change of the generator word or of the swap loop must
fail here (the other tests check the orders against code that the same
change would change).  The same records and orders as the set library's
C++ test of them."""

import numpy as np
import pytest

import qorv_dtio
from set_data import write_set

N = 100
G = np.arange(N)
# Lists 0 and 1 by g % 4 (list 1 for 3), list 2 besides for g % 5 == 0.
FLAGS = (np.where(G % 4 == 3, 2, 1) | np.where(G % 5 == 0, 4, 0)).astype(np.uint32)

# (list, seed, epoch, the order's first IDs)
GOLDEN = [
    (0, 0, 0, [52, 68, 26, 65, 60, 49, 76, 66, 44, 78, 50, 86]),
    (0, 42, 1, [81, 8, 78, 18, 56, 64, 20, 96, 41, 21, 65, 2]),
    (0, 42, 2, [30, 46, 36, 80, 98, 9, 82, 44, 74, 5, 21, 96]),
    (0, 2**64 - 1, 7, [28, 29, 18, 94, 0, 76, 45, 97, 58, 5, 69, 68]),
    (3, 42, 1, [47, 33, 53, 49, 13, 50, 91, 19, 82, 32, 99, 38]),
    (2, 5, 0, [55, 60, 5, 10, 0, 90, 70, 50, 45, 85, 40, 30]),
]


@pytest.fixture(scope="module")
def paths(tmp_path_factory):
    d = tmp_path_factory.mktemp("golden")
    X = (G[:, None] * 10 + np.arange(1, 4)).astype(np.float32)
    Y = np.eye(2, dtype=np.float32)[G % 2]
    one = str(d / "one.dio")
    qorv_dtio.from_numpy(one, X, Y, flags=FLAGS)
    data = write_set(str(d / "three.dioset"), X, Y, FLAGS, (40, 0, 60))
    return one, data.folder


@pytest.mark.parametrize("path", ["file", "set"])
@pytest.mark.parametrize("list_, seed, epoch, first", GOLDEN)
def test_first_ids_of_the_epoch_orders(paths, path, list_, seed, epoch, first):
    with qorv_dtio.open(paths[path == "set"]) as d:
        d.setup("file")
        assert d.epoch_order(list_, seed=seed, epoch=epoch)[:12].tolist() == first
        # The set-up's seed is the default seed.
        d.setup("memory", seed=seed)
        assert d.epoch_order(list_, epoch=epoch)[:12].tolist() == first
