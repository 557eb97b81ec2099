#!/usr/bin/env python3
"""Writes examples/sample.csv: a made-up three-class set of 300 rows.

Four measurements (width, height, depth, weight) scattered around a centre
per class, a class label (kind) and a list column (train, validate, test in
proportions 70/15/15).  The numbers come from a fixed SplitMix64 stream, so
the file is the same on every run:

    python3 examples/make_sample.py > examples/sample.csv
"""
import math

MASK = (1 << 64) - 1


class SplitMix64:
    def __init__(self, seed):
        self.state = seed & MASK

    def next(self):
        self.state = (self.state + 0x9E3779B97F4A7C15) & MASK
        z = self.state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
        return z ^ (z >> 31)

    def uniform(self):
        return (self.next() >> 11) / float(1 << 53)

    def normal(self):
        # Box-Muller; 1 - u keeps the logarithm finite.
        u, v = 1.0 - self.uniform(), self.uniform()
        return math.sqrt(-2.0 * math.log(u)) * math.cos(2.0 * math.pi * v)


CENTRES = {
    "amber": (4.0, 2.5, 1.2, 30.0),
    "basalt": (6.0, 3.0, 4.5, 55.0),
    "cobalt": (7.5, 3.6, 6.0, 80.0),
}
SPREAD = (0.5, 0.3, 0.6, 8.0)
ROWS = 300

rng = SplitMix64(2026)
kinds = list(CENTRES)
rows = []
for i in range(ROWS):
    kind = kinds[i % 3]
    values = [c + s * rng.normal() for c, s in zip(CENTRES[kind], SPREAD)]
    rows.append((values, kind))
# Shuffle (Fisher-Yates) so that classes and lists interleave.
for i in range(ROWS - 1, 0, -1):
    j = rng.next() % (i + 1)
    rows[i], rows[j] = rows[j], rows[i]

print("width,height,depth,weight,kind,list")
for i, (values, kind) in enumerate(rows):
    # The first 210 rows train; the rest alternate between validate and test.
    lst = "train" if i < 210 else ("validate" if i % 2 == 0 else "test")
    print("%.2f,%.2f,%.2f,%.1f,%s,%s" % (values[0], values[1], values[2], values[3], kind, lst))
