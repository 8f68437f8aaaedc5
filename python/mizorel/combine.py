"""What each time step of the backend's Datasets is, and the refusal to
combine steps that cannot share one variable.

xarray combines Datasets along time by concatenating their time indexes
(open_mfdataset, concat), and keeps the first Dataset's attributes for the
whole: files of 1-hour amounts (mm) and of rates (mm/h) would become one
variable labelled by the first. So each Dataset the backend makes records,
for its time index, the StepSource of every step (its file, the unit of
its values, the interval each covers, whether its zone is known, whether
it was masked), and the concatenation of time indexes refuses to join
steps of different units (the library's rule, as every front end refuses
the mix), of different intervals (one cell_methods cannot say both), or of
a stated zone beside none (two clocks side by side), naming a file of each.

The record is kept beside the index, keyed by the array of its times (the
one array that the index and its shallow copies share, which xarray makes
when it combines), not in an index type of its own: a Dataset's time index
stays pandas' own, so it aligns with any other data as before. The hook is
a wrapper of PandasIndex.concat that only looks at indexes with a record;
a selection (isel, sel) makes a new array of times and drops the record
(its steps then say what they are by their attributes: units,
cell_methods, time_bnds)."""

import dataclasses
import threading
import weakref

import numpy as np
from xarray.core.indexes import PandasIndex


@dataclasses.dataclass(frozen=True)
class StepSource:
    """What one time step is: its file, its unit (CF units), its interval
    in minutes (0 unknown), whether its zone is known, whether it is masked."""

    name: str
    units: str
    period: int
    zone_known: bool
    masked: bool = False


# {id(array of times): {time stamp as int64: StepSource}}, an entry dropped
# when its array is.
_RECORDS = {}
_LOCK = threading.Lock()


def _times_array(index):
    """The array of an index's times that its shallow copies share, or None."""
    values = getattr(getattr(index, "index", None), "values", None)
    return values if isinstance(values, np.ndarray) else None


def _stamps(values):
    return values.view(np.int64) if values.dtype.kind == "M" else values.astype(np.int64)


def _forget(key):
    with _LOCK:
        _RECORDS.pop(key, None)


def record(index, sources):
    """Records {time stamp: StepSource} for a PandasIndex of time."""
    values = _times_array(index)
    if values is None:
        return
    with _LOCK:
        fresh = id(values) not in _RECORDS
        _RECORDS[id(values)] = dict(sources)
    if fresh:
        weakref.finalize(values, _forget, id(values))


def sources_of(index):
    """{time stamp: StepSource} recorded for an index, or None."""
    values = _times_array(index)
    if values is None:
        return None
    with _LOCK:
        return _RECORDS.get(id(values))


def step_sources(index):
    """The StepSource of each step of a time index, in order (None where
    none is recorded)."""
    found = sources_of(index) or {}
    values = _times_array(index)
    if values is None:
        return []
    return [found.get(int(stamp)) for stamp in _stamps(values)]


def with_sources(ds, sources, keeper=None):
    """Records the StepSource of each of ds's time steps, in order; returns
    ds. keeper (an object that travels with ds when it is pickled, such as
    its backend array) is given the record, to make it again where ds is
    unpickled (open_mfdataset(parallel=True) on a cluster's workers)."""
    index = ds.xindexes["time"]
    found = dict(zip((int(s) for s in _stamps(_times_array(index))), sources))
    record(index, found)
    if keeper is not None:
        keeper.steps = StepRecord(index.index, found)
    return ds


class StepRecord:
    """The record of a Dataset's steps with the pandas index of its times,
    pickled with it: unpickled, it records them again for that index."""

    def __init__(self, index, sources):
        self.index, self.sources = index, sources

    def __getstate__(self):
        return {"index": self.index, "sources": self.sources}

    def __setstate__(self, state):
        self.index, self.sources = state["index"], state["sources"]
        record(self, self.sources)


def _first_of_each(sources, key):
    """{value of key: name of the first file with it}."""
    found = {}
    for source in sources:
        found.setdefault(key(source), source.name)
    return found


from .cf import UNIT_DECLARATIONS  # noqa: E402


def refuse_unlike_sources(groups):
    """ValueError when the steps of these Datasets (each a {time: StepSource})
    cannot go into one variable, naming a file of each kind."""
    from . import _reader
    from .declarations import declarations

    sources = [s for group in groups for s in group.values()]
    units = _first_of_each(sources, lambda s: s.units)
    if len(units) > 1:
        # The library's rule, as every front end refuses the mix.
        named = [(name, UNIT_DECLARATIONS.get(unit, unit)) for unit, name in units.items()]
        refusal = _reader.units_agree(named, declarations())
        if refusal is None:  # agreeing units of other CF spellings
            (a_unit, a_name), (b_unit, b_name) = list(units.items())[:2]
            refusal = f"{a_name} holds values in {a_unit} and {b_name} in {b_unit}"
        raise ValueError(refusal)
    zones = _first_of_each(sources, lambda s: s.zone_known)
    if len(zones) > 1:
        raise ValueError(f"the times of {zones[False]} are in no stated zone and those of {zones[True]} are in "
                         "UTC: declare the zone of the files that state none (zone=, e.g. zone=\"JST@*.RAP\")")
    periods = _first_of_each(sources, lambda s: s.period)
    if len(periods) > 1:
        (a_period, a_name), (b_period, b_name) = list(periods.items())[:2]
        raise ValueError(f"the values of {a_name} cover {_period_words(a_period)} and those of {b_name} "
                         f"{_period_words(b_period)}: one variable cannot say both; declare the interval of the "
                         "files that state none (period=), or open them apart")


def _period_words(period):
    return "an unknown interval" if not period else f"{period} minutes"


_pandas_concat = getattr(PandasIndex.concat.__func__, "_original", PandasIndex.concat.__func__)


def _concat(cls, indexes, dim, positions=None):
    """PandasIndex.concat, refusing recorded steps that cannot be one
    variable and recording the joined index's steps."""
    groups = [sources_of(index) for index in indexes]
    joined = _pandas_concat(cls, indexes, dim, positions)
    if any(group is not None for group in groups):
        refuse_unlike_sources([group for group in groups if group is not None])
        if all(group is not None for group in groups):
            merged = {}
            for group in groups:
                merged.update(group)
            record(joined, merged)
    return joined


if not getattr(PandasIndex.concat, "_mizorel", False):
    _concat._mizorel = True
    _concat._original = _pandas_concat
    PandasIndex.concat = classmethod(_concat)
