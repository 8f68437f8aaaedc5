"""The dask side of a conversion: a client of a given scheduler or of a
local cluster, and the time steps run on it, a bounded number in flight."""

import os
import sys

from ._errors import RapFileError


class Progress:
    """A progress line on standard error when it is a terminal."""

    def __init__(self, total, done, label, stream=None):
        self.total, self.done, self.label = total, done, label
        self.stream = stream or sys.stderr
        self.shown = self.stream.isatty()
        self._show()

    def _show(self):
        if self.shown:
            width = 30
            filled = width * self.done // max(self.total, 1)
            self.stream.write(
                f"\r{self.label} [{'#' * filled}{'.' * (width - filled)}] {self.done}/{self.total} time steps"
            )
            self.stream.flush()

    def step(self, count=1):
        self.done += count
        self._show()

    def close(self):
        if self.shown:
            self.stream.write("\n")
            self.stream.flush()


# What dask's nannies set in a worker's environment and its workers here do
# without: MALLOC_TRIM_THRESHOLD_ fixes glibc's mmap threshold at 128 KiB,
# so that every array of a time step is mapped afresh and its pages zeroed
# by the kernel (a conversion's step took 140 ms instead of 50).
WORKER_ENVIRON_LEFT_OUT = ("MALLOC_TRIM_THRESHOLD_",)


def local_cluster(workers):
    """A LocalCluster of `workers` single-threaded worker processes on this
    machine only, with glibc's own malloc thresholds."""
    import logging

    import dask
    from distributed import LocalCluster

    environ = {k: v for k, v in dask.config.get("distributed.nanny.pre-spawn-environ", {}).items()
               if k not in WORKER_ENVIRON_LEFT_OUT}
    with dask.config.set({"distributed.nanny.pre-spawn-environ": environ}):
        return LocalCluster(
            n_workers=workers,
            threads_per_worker=1,
            processes=True,
            dashboard_address="127.0.0.1:0",  # any free port, on this machine only
            silence_logs=logging.ERROR,
        )


def start_client(workers, scheduler):
    """A dask client: of the cluster at `scheduler`, or of a new LocalCluster
    of `workers` processes (default: one per core)."""
    from distributed import Client

    if scheduler:
        return Client(scheduler), None
    if workers is None:
        workers = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    cluster = local_cluster(workers)
    return Client(cluster), cluster


def worker_count(client):
    return max(len(client.scheduler_info().get("workers", {})), 1)


def run_steps(client, calls, on_result, total, already, in_flight=None, steps_of=None):
    """Runs calls {key: (function, args...)} on the cluster, at most
    `in_flight` at a time, handing each result to on_result(key, result) on
    this process; steps_of(call) is the number of time steps a call does
    (1). Returns the errors of the calls whose part could not be read; any
    other error ends the run."""
    from distributed import as_completed

    progress = Progress(total, already, "mizorel convert")
    workers = worker_count(client)
    in_flight = in_flight or max(2 * workers, 4)
    failures = []
    pending = iter(calls.items())
    futures = as_completed()
    index_of = {}
    call_of = dict(calls)

    def submit_next():
        for i, (function, *args) in pending:
            future = client.submit(function, *args, pure=False)
            index_of[future.key] = i
            futures.add(future)
            return True
        return False

    for _ in range(in_flight):
        if not submit_next():
            break
    try:
        for future in futures:
            i = index_of.pop(future.key)
            try:
                result = future.result()
            except RapFileError as error:
                failures.append(error)
            else:
                on_result(i, result)
            future.release()
            progress.step(steps_of(call_of[i]) if steps_of else 1)
            submit_next()
    finally:
        progress.close()
    return failures


def report_failures(failures, log):
    for error in failures:
        log(f"mizorel: {error}")
