"""The PyTorch training examples run to the end (one short epoch) and report
an accuracy."""
import re
import subprocess
import sys
from pathlib import Path

import pytest

pytest.importorskip("torch")
import torch_data  # noqa: E402

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"
if not (EXAMPLES / "sample.csv").exists():
    pytest.skip("the examples are not beside this test", allow_module_level=True)


@pytest.mark.parametrize("ddp", [False, True], ids=["one-process", "ddp"])
def test_example_trains(tmp_path, ddp):
    if ddp:
        command = torch_data.torchrun(2, tmp_path / "logs", EXAMPLES / "train_ddp.py")
    else:
        command = [sys.executable, EXAMPLES / "train_torch.py", "--workers", "2"]
    out = subprocess.run([*map(str, command), "--epochs", "1", "--data", str(tmp_path / "sample.dio")],
                         cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    found = re.search(r"test accuracy (\d\.\d+)", out.stdout)
    assert found and 0 <= float(found.group(1)) <= 1, out.stdout
    assert "epoch 0: training loss" in out.stdout
