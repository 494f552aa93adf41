"""Where a velvaroot bulk load holds its memory: resident size and heap use sampled through the load.

Run:  python3 bench/ingest_memory_phases.py [--nodes N] [--edges M] [--memtable-flush-threshold BYTES]
                                            [--sample-ms MS] [--dir PARENT] [--trace]

Loads the same graph as the bulk part of ingest_vs_sqlite.py (same chunks, same generators), in this
process, while a thread samples every few milliseconds:
  * VmRSS, RssAnon and RssFile from /proc/self/status (anonymous memory apart from mapped segment pages);
  * with glibc, mallinfo2: bytes in use by the heap ("used", blocks plus the allocator's own mappings) and
    bytes the heap holds free ("free"). Anonymous resident memory well above "used" is freed memory that the
    allocator keeps mapped, not data the engine holds.
Each sample is tagged with the phase the load is in (nodes, edges, end_ingest, closed). The table printed at
the end gives each phase's largest values, and the sample at the largest VmRSS with its phase: that is where
the peak is. The process's high-water mark follows, which catches a peak between samples. --trace prints
every sample as well.
"""

from __future__ import annotations

import argparse
import ctypes
import os
import shutil
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import ingest_vs_sqlite as bulk  # noqa: E402
import velvaroot  # noqa: E402


class MallInfo2(ctypes.Structure):
    _fields_ = [
        (name, ctypes.c_size_t)
        for name in ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                     "keepcost")
    ]


def heap_reader():
    try:
        libc = ctypes.CDLL("libc.so.6")
        libc.mallinfo2.restype = MallInfo2
    except (OSError, AttributeError):
        return lambda: {}

    def read() -> dict:
        m = libc.mallinfo2()
        return {"used": (m.uordblks + m.hblkhd) >> 20, "free": m.fordblks >> 20}

    return read


def resident() -> dict:
    out = {}
    with open("/proc/self/status") as f:
        for line in f:
            name, _, value = line.partition(":")
            if name in ("VmRSS", "RssAnon", "RssFile"):
                out[name] = int(value.split()[0]) >> 10
    return out


class Sampler:
    def __init__(self, interval: float):
        self.interval = interval
        self.phase = "start"
        self.samples: list[dict] = []
        self.heap = heap_reader()
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.began = time.perf_counter()

    def run(self) -> None:
        while not self.stopping.is_set():
            sample = resident() | self.heap()
            sample["t"] = round(time.perf_counter() - self.began, 2)
            sample["phase"] = self.phase
            self.samples.append(sample)
            self.stopping.wait(self.interval)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc) -> None:
        self.stopping.set()
        self.thread.join()


def load(sampler: Sampler, path: str, nodes: int, edges: int, threshold: int) -> dict:
    options = {"memtable_flush_threshold": threshold} if threshold else {}
    times = {}
    with velvaroot.VelvaRoot.open(path, **options) as db:
        db.ingest_mode()
        sampler.phase = "nodes"
        began = time.perf_counter()
        ids = bulk.array("Q")
        for s in range(0, nodes, bulk.CHUNK):
            ids.extend(db.batch_upsert_nodes_binary(bulk.node_buffer(s, min(bulk.CHUNK, nodes - s))))
        db.sync()
        sampler.phase = "edges"
        for s in range(0, edges, bulk.CHUNK):
            pairs = [(ids[a], ids[b]) for a, b in bulk.edge_pairs(nodes, s, min(bulk.CHUNK, edges - s))]
            db.batch_upsert_edges_binary(bulk.edge_buffer(pairs, s))
        db.sync()
        times["load_s"] = time.perf_counter() - began
        sampler.phase = "end_ingest"
        began = time.perf_counter()
        db.end_ingest()
        times["end_ingest_s"] = time.perf_counter() - began
        sampler.phase = "closing"
    sampler.phase = "closed"
    time.sleep(4 * sampler.interval)
    return times


def report(samples: list[dict], trace: bool) -> None:
    keys = [k for k in ("VmRSS", "RssAnon", "RssFile", "used", "free") if samples and k in samples[0]]
    if trace:
        for s in samples:
            print(s)
    phases: dict[str, dict] = {}
    for s in samples:
        top = phases.setdefault(s["phase"], {k: 0 for k in keys})
        for k in keys:
            top[k] = max(top[k], s[k])
        top["until_s"] = s["t"]
    print(f"{'phase':<12}" + "".join(f"{k + ' MB':>12}" for k in keys) + f"{'until s':>10}")
    for phase, top in phases.items():
        print(f"{phase:<12}" + "".join(f"{top[k]:>12}" for k in keys) + f"{top['until_s']:>10.2f}")
    if samples:
        peak = max(samples, key=lambda s: s["VmRSS"])
        print("largest VmRSS sample:", peak)
    # Samples miss peaks shorter than their interval; the kernel's high-water mark does not, and it is the
    # figure ingest_vs_sqlite.py compares (ru_maxrss).
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                print(f"peak VmRSS (high-water mark): {int(line.split()[1]) >> 10} MB")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--nodes", type=int, default=100_000)
    parser.add_argument("--edges", type=int, default=1_000_000)
    parser.add_argument("--memtable-flush-threshold", type=int, default=0, help="bytes; 0: the default")
    parser.add_argument("--sample-ms", type=float, default=50.0)
    parser.add_argument("--dir", default=None, help="parent directory of the database")
    parser.add_argument("--trace", action="store_true", help="print every sample")
    args = parser.parse_args()
    root = tempfile.mkdtemp(prefix="velvaroot-memory-", dir=args.dir)
    times = {}
    try:
        with Sampler(args.sample_ms / 1000.0) as sampler:
            times = load(sampler, os.path.join(root, "db"), args.nodes, args.edges, args.memtable_flush_threshold)
    finally:
        # A failed load (a full disk, say) still shows where its memory was.
        report(sampler.samples, args.trace)
        shutil.rmtree(root, ignore_errors=True)
    print(", ".join(f"{k} {v:.2f}" for k, v in times.items()))


if __name__ == "__main__":
    main()
