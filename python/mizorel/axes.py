"""Latitude and longitude coordinates of grids too long to hold whole: a
grid of one very long row (or column) would take 8 bytes a column for its
longitude coordinate at open, and xarray's default index of a dimension
coordinate holds every value. An axis longer than LAZY_FROM centres is
instead a lazily read coordinate with an index of its own (AxisIndex) that
finds labels by bisecting the centres the library gives a few at a time:
`.sel` (exact, nearest, pad, backfill, with tolerance; slices; arrays) and
`.isel` give what xarray's own index gives, and no more than the window
asked for is ever computed. Shorter axes keep xarray's own index."""

import dataclasses
from typing import Optional

import numpy as np
import pandas as pd
import xarray as xr
from xarray.backends import BackendArray
from xarray.core import indexing
from xarray.core.indexes import Index, PandasIndex
from xarray.core.indexing import IndexSelResult

from . import _reader

# Axes of more centres than this (8 MB of float64) are read lazily.
LAZY_FROM = 1 << 20


@dataclasses.dataclass(frozen=True)
class Axis:
    """Centres offset, offset + step, ... (size of them) of the rows (rows
    true) or columns of a grid (lat0, lon0, dlat, dlon, nx, ny), or of its
    mesh where mesh is not None."""

    grid: tuple
    mesh: Optional[tuple]
    rows: bool
    offset: int
    step: int
    size: int

    def values(self, begin, end):
        """The centres begin to end - 1 of this axis."""
        begin, end = max(0, begin), min(self.size, end)
        if end <= begin:
            return np.empty(0, dtype=np.float64)
        if self.step > 0:
            first, last = self.offset + begin * self.step, self.offset + (end - 1) * self.step
        else:
            first, last = self.offset + (end - 1) * self.step, self.offset + begin * self.step
        if abs(self.step) != 1:  # each centre on its own: a sparse pick reads no more than it picks
            return np.array([self._centres(self.offset + k * self.step, 1)[0] for k in range(begin, end)])
        centres = self._centres(first, last + 1 - first)
        return centres if self.step > 0 else centres[::-1]

    def _centres(self, first, count):
        return _reader.axis_centres(self.grid, self.mesh, self.rows, first, first + count)

    def at(self, k):
        return float(self.values(k, k + 1)[0])

    def part(self, key):
        """The axis of positions key (a slice) of this one."""
        start, stop, step = key.indices(self.size)
        size = len(range(start, stop, step))
        return dataclasses.replace(self, offset=self.offset + start * self.step, step=self.step * step, size=size)


class WindowedArray(indexing.LazilyIndexedArray):
    """xarray's lazily indexed array, which takes positions of a window by
    arithmetic: xarray's own (2023.01) expands the window into an array of
    every position it holds to pick from it (8 bytes a position: 1.2 GB
    to pick one column of a row of 150 million cells)."""

    __slots__ = ()

    def _updated_key(self, new_key):
        applied = iter(indexing.expanded_indexer(new_key.tuple, self.ndim))
        full_key = []
        for size, k in zip(self.array.shape, self.key.tuple):
            if isinstance(k, (int, np.integer)):
                full_key.append(k)
                continue
            picked = next(applied)
            if isinstance(k, slice) and not isinstance(picked, slice):
                start, stop, step = k.indices(size)
                count = len(range(start, stop, step))
                positions = np.asarray(picked)
                if positions.dtype.kind == "b":
                    positions = np.flatnonzero(positions)
                if positions.size and (positions.min() < -count or positions.max() >= count):
                    raise IndexError(f"index out of range for a window of {count}")
                positions = start + np.where(positions < 0, positions + count, positions) * step
                full_key.append(int(positions) if positions.ndim == 0 else positions)
            else:
                full_key.append(indexing._index_indexer_1d(k, picked, size))
        if all(isinstance(k, (int, np.integer, slice)) for k in full_key):
            return indexing.BasicIndexer(tuple(full_key))
        return indexing.OuterIndexer(tuple(full_key))


class _Centres(BackendArray):
    """The centres of an Axis, read for the positions asked for."""

    def __init__(self, axis):
        self.axis = axis
        self.shape = (axis.size,)
        self.dtype = np.dtype(np.float64)

    def __getitem__(self, key):
        # Read here for any step: xarray's own split of a slice of negative
        # step (2023.01) picks positions one off.
        if isinstance(key, (indexing.BasicIndexer, indexing.OuterIndexer)):
            (k,) = key.tuple
            if isinstance(k, slice):
                part = self.axis.part(k)
                return part.values(0, part.size)
            if isinstance(k, (int, np.integer)):
                return np.float64(self.axis.at(int(k) % self.axis.size))
            positions = np.asarray(k).reshape(-1)
            if positions.dtype.kind == "b":
                positions = np.flatnonzero(positions)
            positions = positions % max(self.axis.size, 1)
            return np.array([self.axis.at(int(p)) for p in positions], dtype=np.float64)
        return indexing.explicit_indexing_adapter(key, self.shape, indexing.IndexingSupport.OUTER, self._outer)

    def _outer(self, key):
        return self[indexing.OuterIndexer(key)]


def _variable(axis, dim, attrs):
    return xr.Variable(dim, WindowedArray(_Centres(axis)), attrs)


class AxisIndex(Index):
    """An index of a monotonic axis of centres the library computes: labels
    are found by bisection, reading a few centres, never the whole axis."""

    def __init__(self, axis, dim):
        self.axis, self.dim = axis, dim

    @classmethod
    def from_variables(cls, variables, *, options):
        (name,) = variables
        return cls(options["axis"], variables[name].dims[0])

    def create_variables(self, variables=None):
        return {}  # the coordinate's own lazy variable serves, indexed as the index is

    def to_pandas_index(self):
        return pd.Index(self.axis.values(0, self.axis.size), name=self.dim)

    def equals(self, other):
        return isinstance(other, AxisIndex) and (self.axis, self.dim) == (other.axis, other.dim)

    def _increasing(self):
        return self.axis.size < 2 or self.axis.at(1) > self.axis.at(0)

    def _first(self, beyond):
        """The first position whose centre is beyond(centre) (a predicate
        false then true along the axis), or the size."""
        lo, hi = 0, self.axis.size
        while lo < hi:
            mid = (lo + hi) // 2
            if beyond(self.axis.at(mid)):
                hi = mid
            else:
                lo = mid + 1
        return lo

    def _position(self, label, method, tolerance):
        """The position of one label, as xarray's own index finds it."""
        label = float(label)
        up = self._increasing()
        # Positions before `after` lie before the label along the axis;
        # `after` itself holds the label or the first centre beyond it.
        after = self._first((lambda c: c >= label) if up else (lambda c: c <= label))
        exact = after < self.axis.size and self.axis.at(after) == label
        if exact:
            found = after
        elif method is None:
            raise KeyError(f"not all values found in index {self.dim!r}")
        elif method in ("pad", "ffill"):
            # The position before the label in the axis's order, as pandas
            # pads a monotonic index either way.
            found = after - 1
            if found < 0:
                raise KeyError(f"not all values found in index {self.dim!r}")
        elif method in ("backfill", "bfill"):
            found = after
            if found >= self.axis.size:
                raise KeyError(f"not all values found in index {self.dim!r}")
        elif method == "nearest":
            near = [k for k in (after - 1, after) if 0 <= k < self.axis.size]
            found = min(near, key=lambda k: (abs(self.axis.at(k) - label), -k))
        else:
            raise ValueError(f"method {method!r} is not one of pad, backfill or nearest")
        if tolerance is not None and abs(self.axis.at(found) - label) > tolerance:
            raise KeyError(f"not all values found in index {self.dim!r}")
        return found

    def _slice(self, label):
        """The positions of a label slice (both ends included), as pandas
        slices a monotonic index."""
        if label.step is not None:
            raise NotImplementedError("a label slice with a step")
        up = self._increasing()
        begin, end = 0, self.axis.size
        if label.start is not None:
            start = float(label.start)
            begin = self._first((lambda c: c >= start) if up else (lambda c: c <= start))
        if label.stop is not None:
            stop = float(label.stop)
            end = self._first((lambda c: c > stop) if up else (lambda c: c < stop))
        return slice(begin, max(begin, end))

    def sel(self, labels, method=None, tolerance=None):
        (label,) = labels.values()
        if isinstance(label, slice):
            return IndexSelResult({self.dim: self._slice(label)})
        values = np.asarray(label.values if isinstance(label, (xr.DataArray, xr.Variable)) else label)
        if values.dtype.kind == "b":
            indexer = values
        elif values.ndim == 0:
            indexer = self._position(values, method, tolerance)
        else:
            indexer = np.array([self._position(v, method, tolerance) for v in values.reshape(-1)],
                               dtype=np.int64).reshape(values.shape)
        # A labelled label keeps its dimensions, as with xarray's own index.
        if isinstance(label, xr.Variable):
            indexer = xr.Variable(label.dims, indexer)
        elif isinstance(label, xr.DataArray):
            indexer = xr.DataArray(indexer, coords=label.coords, dims=label.dims)
        return IndexSelResult({self.dim: indexer})

    def isel(self, indexers):
        key = indexers[self.dim]
        if isinstance(key, slice):
            return AxisIndex(self.axis.part(key), self.dim)
        if isinstance(key, (int, np.integer)):
            return None
        # Positions picked one by one: as few centres as positions.
        positions = np.asarray(getattr(key, "values", key)).reshape(-1)
        if positions.dtype.kind == "b":
            positions = np.flatnonzero(positions)
        values = np.array([self.axis.at(int(k) % self.axis.size) for k in positions], dtype=np.float64)
        return PandasIndex(pd.Index(values), self.dim)

    def join(self, other, how="inner"):
        return PandasIndex(self.to_pandas_index(), self.dim).join(PandasIndex(other.to_pandas_index(), self.dim), how)

    def reindex_like(self, other):
        return PandasIndex(self.to_pandas_index(), self.dim).reindex_like(PandasIndex(other.to_pandas_index(),
                                                                                     self.dim))

    def _repr_inline_(self, max_width):
        return f"AxisIndex ({self.axis.size} centres, read lazily)"


def _long_axes(head, place):
    """{name: Axis} of the grid's axes of more than LAZY_FROM centres, as
    the place's coordinates take them (the mesh's or as stored)."""
    grid = (head.lat0, head.lon0, head.dlat, head.dlon, head.nx, head.ny)
    mesh = place.mesh if place.geometry == "mesh" else None
    axes = {}
    for name, rows in (("lat", True), ("lon", False)):
        size = (mesh[6] if rows else mesh[5]) if mesh is not None else (head.ny if rows else head.nx)
        if size > LAZY_FROM:
            axes[name] = Axis(tuple(int(v) for v in grid), mesh, rows, 0, 1, int(size))
    return axes


def _lazy_name(name):
    return f"__mizorel_lazy_{name}"


def axis_coords(head, place, lat_attrs, lon_attrs):
    """The lat and lon coordinates of a file's grid as its place has them:
    {name: variable}, an axis of more than LAZY_FROM centres read lazily
    under a name of its own (given its name and index by
    with_axis_indexes), any other whole."""
    axes = _long_axes(head, place)
    coords = {}
    for name, attrs, whole in (("lat", lat_attrs, place.latitudes), ("lon", lon_attrs, place.longitudes)):
        if name in axes:
            coords[_lazy_name(name)] = _variable(axes[name], name, attrs)
        else:
            coords[name] = xr.Variable(name, whole(head), attrs)
    return coords


def with_axis_indexes(ds, head, place):
    """The Dataset whose lazily read axes (axis_coords) take their names,
    each with an AxisIndex."""
    import warnings

    for name, axis in _long_axes(head, place).items():
        with warnings.catch_warnings():
            # Renamed to its dimension's name, the coordinate takes no
            # default index (which would hold every centre).
            warnings.filterwarnings("ignore", message=".*does not create an index anymore.*")
            ds = ds.rename_vars({_lazy_name(name): name})
        ds = ds.set_xindex(name, AxisIndex, axis=axis)
    return ds
