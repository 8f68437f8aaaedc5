"""The time index of the backend's Datasets: a pandas index that knows, for
each time step, the file it came from, the unit of its values, the
interval each covers, whether its zone is known and whether it was masked.
xarray combines Datasets along time through their indexes (open_mfdataset,
concat), and this one refuses to join steps that cannot share one variable
and its attributes: values of different units (mm and mm/h, raw levels and
either), of different intervals (one `cell_methods` cannot say both), or
times of a stated zone beside times of none (two clocks side by side). Each
refusal names a file of each kind.

Aligning such a Dataset with one whose time index is of pandas' own kind
(another reader's data) makes xarray refuse the two as "conflicting
indexes": `plain_time_index(ds)` gives the Dataset with pandas' own index.
"""

import dataclasses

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


class SourcedTimeIndex(PandasIndex):
    """A PandasIndex of time whose steps know their StepSource (by time
    stamp), and whose concatenation refuses what cannot share a variable."""

    def __init__(self, array, dim, coord_dtype=None, sources=None):
        super().__init__(array, dim, coord_dtype)
        self.sources = dict(sources or {})

    def _replace(self, index, dim=None, coord_dtype=None):
        return type(self)(index, self.dim if dim is None else dim,
                          self.coord_dtype if coord_dtype is None else coord_dtype, self.sources)

    def join(self, other, how="inner"):
        joined = super().join(other, how)
        joined.sources = {**getattr(other, "sources", {}), **self.sources}
        return joined

    @classmethod
    def concat(cls, indexes, dim, positions=None):
        refuse_unlike_sources([getattr(index, "sources", {}) for index in indexes])
        joined = super().concat(indexes, dim, positions)
        for index in indexes:
            joined.sources.update(getattr(index, "sources", {}))
        return joined

    def step_sources(self):
        """The StepSource of each time step, in order (None where unknown)."""
        keys = np.asarray(self.index.values).view(np.int64) if self.index.dtype.kind == "M" else \
            np.asarray(self.index.values, dtype=np.int64)
        return [self.sources.get(int(k)) for k in keys]


def _first_of_each(sources, key):
    """{value of key: name of the first file with it}."""
    found = {}
    for source in sources:
        found.setdefault(key(source), source.name)
    return found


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


# The library's unit declarations of the CF units the backend gives.
UNIT_DECLARATIONS = {"mm": "mm", "mm h-1": "mm/h", "1": "raw"}


def _period_words(period):
    return "an unknown interval" if not period else f"{period} minutes"


def plain_time_index(ds):
    """ds (a Dataset or DataArray) with pandas' own index of time, to align
    it with data of other readers."""
    if not isinstance(ds.xindexes.get("time"), SourcedTimeIndex):
        return ds
    return ds.drop_indexes("time").set_xindex("time")


def with_sources(ds, sources):
    """ds with a SourcedTimeIndex of time, its steps' StepSources in order."""
    index = ds.xindexes["time"]
    keys = np.asarray(ds["time"].values)
    keys = keys.view(np.int64) if keys.dtype.kind == "M" else keys.astype(np.int64)
    sourced = SourcedTimeIndex(index.to_pandas_index(), "time", index.coord_dtype,
                               {int(k): s for k, s in zip(keys, sources)})
    return ds.drop_indexes("time").set_xindex("time", _Prebuilt, index=sourced)


class _Prebuilt(SourcedTimeIndex):
    """set_xindex's way of installing an index made beforehand."""

    @classmethod
    def from_variables(cls, variables, *, options):
        return options["index"]
