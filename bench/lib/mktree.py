#!/usr/bin/env python3
"""Makes an installation with many epochs for the selection figure.

  mktree.py DIR COUNT WORKER LAUNCHER

DIR/bins gets COUNT epoch directories e000000, e000001, ... (zero-padded, so
byte order is age order); each holds the worker (hard links, a fresh source
file every 50,000 as file systems limit the links to one file, so the tree
costs next to no space), and only the oldest, e000000, holds VERIFIED: the
launcher has to look at every epoch before it finds it. An existing tree of the same
COUNT is reused; the launcher is always copied afresh.
"""
import os
import shutil
import sys


def main():
    root, count, worker, launcher = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    bins = os.path.join(root, "bins")
    stamp = os.path.join(root, ".complete")
    want = f"{count}\n"
    if not (os.path.exists(stamp) and open(stamp).read() == want):
        if os.path.exists(root):
            shutil.rmtree(root)
        os.makedirs(bins)
        os.makedirs(os.path.join(root, "workers"))
        width = max(6, len(str(count - 1)))
        for i in range(count):
            source = os.path.join(root, "workers", f"worker{i // 50000}")
            if i % 50000 == 0:
                shutil.copy(worker, source)
            d = os.path.join(bins, f"e{i:0{width}d}")
            os.mkdir(d)
            os.link(source, os.path.join(d, "worker"))
        open(os.path.join(bins, f"e{0:0{width}d}", "VERIFIED"), "w").close()
        with open(stamp, "w") as f:
            f.write(want)
    shutil.copy(launcher, os.path.join(root, "launcher"))


if __name__ == "__main__":
    main()
