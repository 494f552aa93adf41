"""Dense vector search figures for velvaroot next to an HNSW library, a flat exact index and numpy, in one run.

Run:  PYTHONPATH=build/py python3 bench/vector_vs_peers.py [--n 100000] [--dim 128] [--queries 1000] [--k 10]

Data: a seeded Gaussian mixture (n points, dim dimensions, 64 clusters), queries drawn from the same mixture.
Every query is one call with k = 10. Measured, each system in a child process of its own so that its peak
memory is its own:
  * numpy brute force on one BLAS thread (squared distances through one matrix-vector product, argpartition);
  * faiss IndexFlatL2 on one thread (exact);
  * hnswlib at M = 16, ef_construction = 200 (velvaroot's defaults), at several ef values, built with as many
    threads as velvaroot's CPU pool has;
  * velvaroot (Euclidean metric, same M and ef_construction), exact by design:
      - from the memtable (nothing flushed),
      - after one flush (graph built at flush; the flush time is reported as its build time),
      - after a compaction of 4 flushed segments (the compaction time is reported as its build time),
    each searched with the CPU pool and again in a process pinned to one core from its start.
Recall@k is against the exact answer computed in float64.

Sparse (item "sparse" of --only, on by default): n nodes with 32 entries each over a 30,000-dimension
vocabulary skewed towards low dimension ids, queries of 8 entries from the same distribution, k = 10, scored
by dot product:
  * scipy CSR matrix times the query as a dense vector (every stored entry touched), one thread;
  * scipy CSC columns of the query's dimensions times their weights (the posting-list way), one thread;
  * velvaroot sparse search from the memtable and after one flush (posting files), CPU pool and one core.
"""

from __future__ import annotations

import argparse
import multiprocessing as mp
import os
import resource
import shutil
import tempfile
import time

# numpy's BLAS on one thread (the brute force is a one-thread reference, and a BLAS thread pool does not
# survive the fork into each system's child).
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np  # noqa: E402


def dataset(n: int, dim: int, queries: int, seed: int):
    rng = np.random.default_rng(seed)
    centers = rng.normal(0.0, 3.0, size=(64, dim)).astype(np.float32)
    points = (centers[rng.integers(0, 64, n)] + rng.normal(0.0, 1.0, size=(n, dim))).astype(np.float32)
    qs = (centers[rng.integers(0, 64, queries)] + rng.normal(0.0, 1.0, size=(queries, dim))).astype(np.float32)
    return points, qs


def exact_ids(points: np.ndarray, qs: np.ndarray, k: int) -> list[set[int]]:
    p64 = points.astype(np.float64)
    norms = (p64 * p64).sum(axis=1)
    out = []
    for q in qs.astype(np.float64):
        d = norms - 2.0 * (p64 @ q)
        out.append(set(np.argpartition(d, k)[:k].tolist()))
    return out


def recall(found: list[list[int]], truth: list[set[int]], k: int) -> float:
    return sum(len(set(f) & t) for f, t in zip(found, truth)) / (k * len(truth))


def peak_mb() -> float:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def timed_queries(search, qs, k):
    found = []
    start = time.perf_counter()
    for q in qs:
        found.append(search(q, k))
    elapsed = time.perf_counter() - start
    return len(qs) / elapsed, found


# ---- Systems, each run in a child --------------------------------------------------------------------------


def run_numpy(points, qs, k, truth):
    norms = (points * points).sum(axis=1)

    def search(q, k):
        d = norms - 2.0 * (points @ q)
        return np.argpartition(d, k)[:k].tolist()

    qps, found = timed_queries(search, qs, k)
    return [{"system": "numpy brute force", "qps": qps, "recall": recall(found, truth, k)}]


def run_faiss(points, qs, k, truth):
    import faiss

    faiss.omp_set_num_threads(1)
    index = faiss.IndexFlatL2(points.shape[1])
    index.add(points)

    def search(q, k):
        _, ids = index.search(q.reshape(1, -1), k)
        return ids[0].tolist()

    qps, found = timed_queries(search, qs, k)
    return [{"system": "faiss IndexFlatL2 (1 thread)", "qps": qps, "recall": recall(found, truth, k)}]


def run_hnswlib(points, qs, k, truth, threads):
    import hnswlib

    index = hnswlib.Index(space="l2", dim=points.shape[1])
    index.init_index(max_elements=len(points), M=16, ef_construction=200, random_seed=1)
    index.set_num_threads(threads)
    start = time.perf_counter()
    index.add_items(points, np.arange(len(points)))
    build = time.perf_counter() - start
    index.set_num_threads(1)
    rows = []
    for ef in (16, 64, 128, 256):
        index.set_ef(ef)

        def search(q, k):
            labels, _ = index.knn_query(q, k=k)
            return labels[0].tolist()

        qps, found = timed_queries(search, qs, k)
        rows.append({"system": f"hnswlib ef={ef} (1 thread)", "qps": qps, "recall": recall(found, truth, k),
                     "build_s": build, "build_threads": threads})
    return rows


def velvaroot_db(path, dim):
    import velvaroot

    return velvaroot.VelvaRoot.open(path, dense_vector_dimension=dim, dense_vector_metric="euclidean",
                                    wal_sync_mode="group_commit", memtable_flush_threshold=1 << 30,
                                    memtable_hard_cap_bytes=1 << 31, compact_after_n_flushes=0)


def load(db, points, start, end, rows_of):
    """Writes rows [start, end) and records which row each returned node id holds."""
    chunk = 20_000
    for first in range(start, end, chunk):
        last = min(end, first + chunk)
        ids = db.batch_upsert_nodes([{"labels": ["P"], "key": f"p{i}", "dense_vector": points[i].tolist()}
                                     for i in range(first, last)])
        for row, node_id in zip(range(first, last), ids):
            rows_of[node_id] = row


def velvaroot_queries(db, qs, k, truth, label, rows_of, extra):
    def search(q, k):
        return [h.node_id for h in db.vector_search("dense", k, dense_query=q.tolist())]

    qps, found = timed_queries(search, qs, k)
    return [{"system": f"velvaroot {label}", "qps": qps,
             "recall": recall([[rows_of[i] for i in f] for f in found], truth, k), **extra}]


def pin_to_one_core():
    # Before the module starts its CPU pool, so that every thread of this process shares one core.
    os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})


def run_velvaroot_memtable(points, qs, k, truth, workdir, pinned):
    if pinned:
        pin_to_one_core()
    path = os.path.join(workdir, "mem1" if pinned else "mem")
    db = velvaroot_db(path, points.shape[1])
    rows_of = {}
    load(db, points, 0, len(points), rows_of)
    rows = velvaroot_queries(db, qs, k, truth, f"memtable ({'1 core' if pinned else 'CPU pool'})", rows_of, {})
    db.close()
    return rows


def run_velvaroot_segments(points, qs, k, truth, workdir, segments):
    """Loads the data in `segments` flushed parts (compacted into one when more than one) and searches it."""
    path = os.path.join(workdir, f"seg{segments}")
    db = velvaroot_db(path, points.shape[1])
    rows_of = {}
    n = len(points)
    build = 0.0
    for s in range(segments):
        load(db, points, n * s // segments, n * (s + 1) // segments, rows_of)
        start = time.perf_counter()
        db.flush()
        build += time.perf_counter() - start
    if segments > 1:
        start = time.perf_counter()
        db.compact()
        build = time.perf_counter() - start
    label = "after flush" if segments == 1 else f"after compaction of {segments} segments"
    rows = velvaroot_queries(db, qs, k, truth, f"{label} (CPU pool)", rows_of,
                             {"build_s": build, "build_threads": os.cpu_count()})
    db.close()
    with open(os.path.join(workdir, f"rows{segments}.txt"), "w") as f:
        f.write("\n".join(f"{node_id} {row}" for node_id, row in rows_of.items()))
    return rows


def run_velvaroot_segments_pinned(points, qs, k, truth, workdir, segments):
    pin_to_one_core()
    rows_of = {}
    with open(os.path.join(workdir, f"rows{segments}.txt")) as f:
        for line in f:
            node_id, row = line.split()
            rows_of[int(node_id)] = int(row)
    db = velvaroot_db(os.path.join(workdir, f"seg{segments}"), points.shape[1])
    label = "after flush" if segments == 1 else f"after compaction of {segments} segments"
    rows = velvaroot_queries(db, qs, k, truth, f"{label} (1 core)", rows_of, {})
    db.close()
    return rows


# ---- Sparse ----------------------------------------------------------------------------------------------

SPARSE_VOCAB = 30_000


def sparse_dataset(n: int, per_node: int, queries: int, per_query: int, seed: int):
    """Rows as (sorted unique dims, weights) pairs; dimension ids skewed towards 0 (u**3)."""
    rng = np.random.default_rng(seed + 1)

    def draw(count, per):
        dims = (SPARSE_VOCAB * rng.random((count, per)) ** 3).astype(np.int64)
        weights = rng.uniform(0.1, 1.0, size=(count, per)).astype(np.float32)
        rows = []
        for d, w in zip(dims, weights):
            u, first = np.unique(d, return_index=True)
            rows.append((u, w[first]))
        return rows

    return draw(n, per_node), draw(queries, per_query)


def sparse_matrix(rows):
    from scipy.sparse import csr_matrix

    indptr = np.zeros(len(rows) + 1, dtype=np.int64)
    indptr[1:] = np.cumsum([len(d) for d, _ in rows])
    indices = np.concatenate([d for d, _ in rows])
    data = np.concatenate([w for _, w in rows])
    return csr_matrix((data, indices, indptr), shape=(len(rows), SPARSE_VOCAB))


def sparse_truth(rows, qrows, k):
    x = sparse_matrix(rows).astype(np.float64).tocsc()
    out = []
    for d, w in qrows:
        scores = np.asarray(x[:, d] @ w.astype(np.float64)).ravel()
        positive = np.flatnonzero(scores > 0)
        top = positive[np.argsort(-scores[positive], kind="stable")[:k]]
        out.append(set(top.tolist()))
    return out


def sparse_top(scores, k):
    positive = np.flatnonzero(scores > 0)
    if len(positive) > k:
        positive = positive[np.argpartition(-scores[positive], k)[:k]]
    return positive.tolist()


def run_scipy_sparse(rows, qrows, k, truth):
    x = sparse_matrix(rows)
    xc = x.tocsc()

    def csr_search(q, k):
        d, w = q
        dense = np.zeros(SPARSE_VOCAB, dtype=np.float32)
        dense[d] = w
        return sparse_top(x @ dense, k)

    def csc_search(q, k):
        d, w = q
        return sparse_top(np.asarray(xc[:, d] @ w).ravel(), k)

    out = []
    for name, search in (("scipy CSR matvec (1 thread)", csr_search), ("scipy CSC postings (1 thread)", csc_search)):
        qps, found = timed_queries(search, qrows, k)
        out.append({"system": f"sparse: {name}", "qps": qps, "recall": recall(found, truth, k)})
    return out


def velvaroot_sparse_db(path):
    import velvaroot

    return velvaroot.VelvaRoot.open(path, wal_sync_mode="group_commit", memtable_flush_threshold=1 << 30,
                                    memtable_hard_cap_bytes=1 << 31, compact_after_n_flushes=0)


def run_velvaroot_sparse(rows, qrows, k, truth, workdir, flushed, pinned):
    if pinned:
        pin_to_one_core()
    path = os.path.join(workdir, f"sparse{int(flushed)}{int(pinned)}")
    db = velvaroot_sparse_db(path)
    rows_of = {}
    chunk = 20_000
    for first in range(0, len(rows), chunk):
        last = min(len(rows), first + chunk)
        ids = db.batch_upsert_nodes([{"labels": ["P"], "key": f"p{i}",
                                      "sparse_vector": list(zip(rows[i][0].tolist(), rows[i][1].tolist()))}
                                     for i in range(first, last)])
        for row, node_id in zip(range(first, last), ids):
            rows_of[node_id] = row
    if flushed:
        db.flush()
    queries = [list(zip(d.tolist(), w.tolist())) for d, w in qrows]

    def search(q, k):
        return [h.node_id for h in db.vector_search("sparse", k, sparse_query=q)]

    qps, found = timed_queries(search, queries, k)
    db.close()
    where = "after flush" if flushed else "memtable"
    return [{"system": f"sparse: velvaroot {where} ({'1 core' if pinned else 'CPU pool'})", "qps": qps,
             "recall": recall([[rows_of[i] for i in f] for f in found], truth, k)}]


def child(target, args, queue):
    base = peak_mb()
    rows = target(*args)
    for row in rows:
        row["peak_mb"] = peak_mb() - base
    queue.put(rows)


def in_child(target, *args):
    ctx = mp.get_context("fork")
    queue = ctx.Queue()
    proc = ctx.Process(target=child, args=(target, args, queue))
    proc.start()
    rows = queue.get()
    proc.join()
    return rows


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--n", type=int, default=100_000)
    parser.add_argument("--dim", type=int, default=128)
    parser.add_argument("--queries", type=int, default=1000)
    parser.add_argument("--k", type=int, default=10)
    parser.add_argument("--seed", type=int, default=20261212)
    parser.add_argument("--only", default="", help="comma-separated subset: numpy,faiss,hnswlib,memtable,flushed,compacted,sparse")
    args = parser.parse_args()
    points, qs = dataset(args.n, args.dim, args.queries, args.seed)
    truth = exact_ids(points, qs, args.k)
    threads = os.cpu_count() or 1
    workdir = tempfile.mkdtemp(prefix="vr_vec_bench_")
    wanted = set(filter(None, args.only.split(",")))
    srows, sq = sparse_dataset(args.n, 32, args.queries, 8, args.seed)
    struth = sparse_truth(srows, sq, args.k)
    runs = [
        ("numpy", run_numpy, (points, qs, args.k, truth)),
        ("faiss", run_faiss, (points, qs, args.k, truth)),
        ("hnswlib", run_hnswlib, (points, qs, args.k, truth, threads)),
        ("flushed", run_velvaroot_segments, (points, qs, args.k, truth, workdir, 1)),
        ("flushed", run_velvaroot_segments_pinned, (points, qs, args.k, truth, workdir, 1)),
        ("compacted", run_velvaroot_segments, (points, qs, args.k, truth, workdir, 4)),
        ("compacted", run_velvaroot_segments_pinned, (points, qs, args.k, truth, workdir, 4)),
        ("memtable", run_velvaroot_memtable, (points, qs, args.k, truth, workdir, False)),
        ("memtable", run_velvaroot_memtable, (points, qs, args.k, truth, workdir, True)),
        ("sparse", run_scipy_sparse, (srows, sq, args.k, struth)),
        ("sparse", run_velvaroot_sparse, (srows, sq, args.k, struth, workdir, False, False)),
        ("sparse", run_velvaroot_sparse, (srows, sq, args.k, struth, workdir, False, True)),
        ("sparse", run_velvaroot_sparse, (srows, sq, args.k, struth, workdir, True, False)),
        ("sparse", run_velvaroot_sparse, (srows, sq, args.k, struth, workdir, True, True)),
    ]
    print(f"{args.n} x {args.dim}-d Gaussian mixture, {args.queries} queries, k={args.k}, one query per call, "
          f"seed {args.seed}, {threads} CPUs")
    print(f"{'system':<52} {'QPS':>9} {'recall':>7} {'build s':>8} {'peak MB':>8}")
    try:
        for name, target, targs in runs:
            if wanted and name not in wanted:
                continue
            for row in in_child(target, *targs):
                build = f"{row['build_s']:.2f}" if "build_s" in row else "-"
                print(f"{row['system']:<52} {row['qps']:>9.1f} {row['recall']:>7.4f} {build:>8} "
                      f"{row['peak_mb']:>8.0f}", flush=True)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
