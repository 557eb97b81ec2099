"""The PyTorch training examples run to the end (one short epoch) and report
an accuracy."""
import re
import socket
import subprocess
import sys
from pathlib import Path

import pytest

pytest.importorskip("torch")

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"
if not (EXAMPLES / "sample.csv").exists():
    pytest.skip("the examples are not beside this test", allow_module_level=True)


def _port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return str(s.getsockname()[1])


@pytest.mark.parametrize("command", [
    ["train_torch.py", "--epochs", "1", "--workers", "2"],
    ["-m", "torch.distributed.run", "--nnodes", "1", "--nproc_per_node", "2", "--master_addr", "127.0.0.1",
     "--master_port", None, "train_ddp.py", "--epochs", "1"],
], ids=["one-process", "ddp"])
def test_example_trains(tmp_path, command):
    args = [_port() if a is None else str(EXAMPLES / a) if a.endswith(".py") else a for a in command]
    out = subprocess.run([sys.executable, *args, "--data", str(tmp_path / "sample.dio")], cwd=tmp_path,
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    found = re.search(r"test accuracy (\d\.\d+)", out.stdout)
    assert found and 0 <= float(found.group(1)) <= 1, out.stdout
    assert "epoch 0: training loss" in out.stdout
