"""Where the cells lie: the datum of a file's grid, the JIS X 0410 mesh it
lies on, and mesh codes, for the xarray backend and convert.

The rules are the library's (the extension mizorel._reader): the datum of
each era (a RAP file before 2003-06-01 on the Tokyo datum, later ones on
WGS 84; a GRIB2 file on the earth its grid states), the CRS text through
PROJ, whether a grid is a mesh and its exact centres, and the arithmetic
of codes. Here they become xarray's: a ``spatial_ref`` coordinate (the CF
grid mapping, with ``crs_wkt`` as rioxarray and GDAL read it), the exact
coordinates, and the accessor ``ds.mizorel`` (also ``da.mizorel``)."""

import dataclasses
import warnings
from typing import Optional

import numpy as np
import xarray as xr
from xarray.backends import BackendArray
from xarray.core import indexing

from . import _reader
from ._errors import RapFileError
from .cf import TERMS

SPATIAL_REF = "spatial_ref"
MESH_CODE = "mesh_code"
# spatial_ref's attribute holding the file's grid as stored (micro-degrees:
# lat0, lon0, dlat, dlon, nx, ny) where it lies on a mesh.
MESH_GRID = "mesh_grid"
# (name, digits, height, width in degrees) of each mesh level, coarsest first.
MESH_LEVELS = [tuple(level) for level in _reader.mesh_levels()]
LEVEL_NAMES = [level[0] for level in MESH_LEVELS]
# The items the Dataset names its place by (global attributes), as every
# front end names them.
DATUM, CRS_EPSG, GEOMETRY, MESH_LEVEL = "datum", "crs_epsg", "geometry", "mesh_level"
assert {DATUM, CRS_EPSG, GEOMETRY, MESH_LEVEL} <= set(TERMS)
GRID_MAPPING_NAME = "latitude_longitude"
WGS84_EPSG, JGD2011_EPSG = 4326, 6668


def check_datum(datum):
    """A datum declaration as the library takes it ("tokyo", "wgs84",
    "auto", in any case), or None for none."""
    if datum is None:
        return None
    if not isinstance(datum, str) or not _reader.datum_choice(datum.strip().lower()):
        raise ValueError(f"datum={datum!r}: the datum is one of 'tokyo', 'wgs84' or 'auto'")
    return datum.strip().lower()


def check_geometry(geometry):
    """The geometry choice: "mesh" (the default) or "stored"."""
    if geometry is None:
        return "mesh"
    mesh = _reader.geometry_choice(geometry) if isinstance(geometry, str) else None
    if mesh is not None:
        return "mesh" if mesh else "stored"
    raise ValueError(f"geometry={geometry!r}: the geometry is 'mesh' (the exact JIS X 0410 mesh where the "
                     "grid is one) or 'stored' (the file's micro-degrees)")


@dataclasses.dataclass(frozen=True)
class Place:
    """Where a file's grid lies: its datum (the library's record: name,
    epsg, ellipsoid, GRIB2 shape, crs_wkt), the mesh the grid lies on (a
    tuple in 1/16 arc-seconds, or None) and the geometry its coordinates
    take ("mesh" where it is one and not declined, else "stored")."""

    datum: dict
    mesh: Optional[tuple]
    geometry: str
    grid: tuple = ()  # the file's grid as stored: (lat0, lon0, dlat, dlon, nx, ny), micro-degrees

    @property
    def mesh_level(self):
        return self.mesh[0] if self.mesh is not None else None

    def joins(self, other):
        """True when two grids' places make one series: the same mesh, on
        one datum (WGS 84 and JGD2011, within a metre of each other, taken
        as one, as the library takes points given on either)."""
        keys = ("name", "epsg", "semi_major_axis", "semi_minor_axis")
        same = all(self.datum[k] == other.datum[k] for k in keys)
        world = {self.datum["epsg"], other.datum["epsg"]} <= {WGS84_EPSG, JGD2011_EPSG}
        return (same or world) and self.mesh == other.mesh

    def latitudes(self, head, rows=None):
        """Row centres in degrees: the exact mesh's, or as stored."""
        values = _reader.mesh_centres(self.mesh, True) if self.geometry == "mesh" else head.latitudes()
        return values if rows is None else values[slice(*rows)]

    def longitudes(self, head, columns=None):
        values = _reader.mesh_centres(self.mesh, False) if self.geometry == "mesh" else head.longitudes()
        return values if columns is None else values[slice(*columns)]

    def move_box(self, south, west, north, east):
        """A box given on JGD2011 / WGS 84 moved onto the grid's datum (the
        same box on those; on the Tokyo datum some 450 m off), as the tool
        moves its boxes; ValueError when it cannot be moved."""
        d = self.datum
        return tuple(_reader.move_box(d["name"], d["semi_major_axis"], d["semi_minor_axis"], d["shape"], south,
                                      west, north, east))

    def attrs(self):
        """The global attributes naming the place."""
        attrs = {DATUM: self.datum["name"]}
        if self.datum["epsg"]:
            attrs[CRS_EPSG] = int(self.datum["epsg"])
        attrs[GEOMETRY] = self.geometry
        if self.geometry == "mesh":
            attrs[MESH_LEVEL] = self.mesh_level
        return attrs

    def grid_mapping_attrs(self):
        """The attributes of the spatial_ref coordinate: the CRS as WKT2
        (crs_wkt, and spatial_ref as GDAL names it) and CF's grid mapping
        of latitude and longitude on the datum's ellipsoid."""
        datum = self.datum
        a, b = float(datum["semi_major_axis"]), float(datum["semi_minor_axis"])
        attrs = {}
        if datum["crs_wkt"]:
            attrs["crs_wkt"] = datum["crs_wkt"]
            attrs["spatial_ref"] = datum["crs_wkt"]
        attrs["grid_mapping_name"] = GRID_MAPPING_NAME
        attrs["geographic_crs_name"] = datum["name"]
        if a == b:
            attrs["earth_radius"] = a
        else:
            attrs["semi_major_axis"] = a
            attrs["inverse_flattening"] = a / (a - b)
        attrs["longitude_of_prime_meridian"] = 0.0
        # What the accessor needs of a selection or of a converted output.
        attrs[DATUM] = datum["name"]
        if datum["shape"] >= 0:  # a GRIB2 earth (a custom one is known by it)
            attrs["grib2_earth_shape"] = int(datum["shape"])
        if self.mesh is not None:
            attrs[MESH_LEVEL] = self.mesh_level
            # The file's whole grid, by which the accessor knows the mesh
            # cell of each row and column of a window of it, whichever
            # geometry its coordinates take.
            attrs[MESH_GRID] = np.asarray(self.grid, dtype=np.int32)
        return attrs

    def spatial_ref(self):
        """The grid mapping as a scalar coordinate."""
        return xr.Variable((), np.int32(0), self.grid_mapping_attrs())


def place_of(head, datum=None, geometry=None, declare="datum='tokyo' or datum='wgs84'"):
    """The Place of a file's grid under the declared datum ("tokyo",
    "wgs84", "auto"; None is auto) and geometry ("mesh", "stored"). A file
    whose parts lie on both sides of the change of datum raises
    RapFileError naming both, unless a datum is declared; a custom GRIB2
    earth gives a warning."""
    geometry = check_geometry(geometry)
    datum = check_datum(datum)
    found = head.source.read(lambda reader: reader.place(datum, head.grid_index))
    if found["refused"]:
        raise RapFileError(head.path, None, f"{found['refused']} ({declare})")
    if found["warning"]:
        warnings.warn(f"{head.path}: {found['warning']}", stacklevel=3)
    mesh = tuple(found["mesh"]) if found["mesh"] is not None else None
    grid = (head.lat0, head.lon0, head.dlat, head.dlon, head.nx, head.ny)
    return Place(found["datum"], mesh, geometry if mesh is not None else "stored", tuple(int(v) for v in grid))


def apply_place(ds, place):
    """The Dataset, whose lat and lon are the place's (exact where a mesh),
    with its spatial_ref and the attributes naming it; rain names its grid
    mapping."""
    ds = ds.assign_coords(**{SPATIAL_REF: place.spatial_ref()})
    for name in ds.data_vars:
        if {"lat", "lon"} <= set(ds[name].dims):
            ds[name].attrs["grid_mapping"] = SPATIAL_REF
    ds.attrs.update(place.attrs())
    return ds


# --- The accessor ------------------------------------------------------------


def _level_index(name):
    return LEVEL_NAMES.index(name)


def _offset_in(values, layouts, what):
    """Where consecutive centres `values` begin in one of the layouts of a
    grid's centres (the exact mesh's, the stored ones): the index of the
    first; ValueError when they are no consecutive run of either."""
    for full in layouts:
        first = np.nonzero(np.abs(full - values[0]) <= 1e-9)[0]
        if first.size:
            k = int(first[0])
            if k + values.size <= full.size and np.all(np.abs(full[k : k + values.size] - values) <= 1e-9):
                return k
    raise ValueError(f"the object's {what} are not consecutive {what} of its grid (the mesh's, or as stored)")


class _MeshCodes(BackendArray):
    """The codes at a level of the cells (rows, columns) of a window of a
    mesh grid, from row and column offset, made for the cells indexed only
    (xarray's lazily indexed array)."""

    def __init__(self, mesh, level, offset, shape):
        self.mesh, self.level, self.offset = mesh, level, offset
        self.shape = shape
        self.dtype = np.dtype(np.int64)

    def __getitem__(self, key):
        return indexing.explicit_indexing_adapter(key, self.shape, indexing.IndexingSupport.OUTER, self._codes)

    def _codes(self, key):
        picks, drop = [], []
        for k, size in zip(key, self.shape):
            if isinstance(k, (int, np.integer)):
                picks.append(np.array([int(k) + size if k < 0 else int(k)]))
                drop.append(0)
            elif isinstance(k, slice):
                picks.append(np.arange(*k.indices(size)))
                drop.append(slice(None))
            else:
                wanted = np.asarray(k, dtype=np.int64)
                picks.append(np.where(wanted < 0, wanted + size, wanted))
                drop.append(slice(None))
        rows, columns = picks[0] + self.offset[0], picks[1] + self.offset[1]
        return _reader.mesh_codes_of_cells(self.mesh, rows, columns, self.level)[tuple(drop)]


class MizorelAccessor:
    """``ds.mizorel`` and ``da.mizorel``: mesh codes of the grid's cells and
    the grid's CRS, for a Dataset or DataArray of the mizorel engine (or a
    selection of one, or convert's output read back).

    The grid is taken from the object's own ``lat`` and ``lon`` (a window
    or a selection has its own cells) and its ``spatial_ref``. Points are on
    the grid's own datum unless ``crs`` says otherwise (JGD2011 or WGS 84:
    they are moved onto the grid's datum first)."""

    def __init__(self, obj):
        self._obj = obj
        self._found = None

    # The CRS.

    @property
    def spatial_ref(self):
        """The attributes of the grid mapping (spatial_ref)."""
        if SPATIAL_REF not in self._obj.coords:
            raise ValueError("the object has no spatial_ref coordinate (open it with the mizorel engine)")
        return self._obj.coords[SPATIAL_REF].attrs

    @property
    def crs_wkt(self):
        """The grid's CRS as WKT2."""
        return self.spatial_ref.get("crs_wkt", "")

    @property
    def crs(self):
        """The grid's CRS as a pyproj.CRS (python3-pyproj)."""
        import pyproj

        return pyproj.CRS.from_wkt(self.crs_wkt)

    @property
    def datum(self):
        """The datum's name: "Tokyo", "WGS 84", "JGD2011" or "custom"; None
        for an object without spatial_ref."""
        if SPATIAL_REF not in self._obj.coords:
            return None
        return self.spatial_ref.get(DATUM)

    # The mesh.

    @property
    def mesh(self):
        """The mesh of the grid the object's cells are of, as the library
        finds it: (level, lat0, lon0, dlat, dlon, nx, ny), lat0 and lon0 the
        first centre, in 1/16 arc-seconds; ValueError when it lies on none."""
        return self._grid()[0]

    @property
    def mesh_level(self):
        """The level of the grid's cells: "third" for the 1 km grid."""
        return self.mesh[0]

    def _grid(self):
        """(mesh, (row offset, column offset), (rows, columns)): the mesh of
        the file's whole grid and where the object's cells lie in it."""
        if self._found is None:
            self._found = self._find_grid()
        return self._found

    def _coordinates(self):
        obj = self._obj
        if "lat" not in obj.coords or "lon" not in obj.coords or obj.lat.ndim != 1 or obj.lon.ndim != 1:
            raise ValueError("the object has no 1-D lat and lon coordinates")
        lat, lon = np.asarray(obj.lat.values, dtype=np.float64), np.asarray(obj.lon.values, dtype=np.float64)
        if lat.size == 0 or lon.size == 0:
            raise ValueError("the grid has no cells")
        return lat, lon

    def _find_grid(self):
        lat, lon = self._coordinates()
        ref = self._obj.coords[SPATIAL_REF].attrs if SPATIAL_REF in self._obj.coords else {}
        if MESH_GRID in ref:
            # The file's grid: the object's rows and columns are found in
            # it, by their exact mesh centres or by the stored ones.
            lat0, lon0, dlat, dlon, nx, ny = (int(v) for v in np.asarray(ref[MESH_GRID]).reshape(-1)[:6])
            mesh = _reader.mesh_of_grid(lat0, lon0, dlat, dlon, nx, ny)
            if mesh is None:
                raise ValueError("the grid lies on no JIS X 0410 mesh: its cells have no mesh codes")
            mesh = tuple(mesh)
            grid = (lat0, lon0, dlat, dlon, nx, ny)
            offset = (_offset_in(lat, [_reader.mesh_centres(mesh, True), _reader.latitudes(*grid)], "rows"),
                      _offset_in(lon, [_reader.mesh_centres(mesh, False), _reader.longitudes(*grid)], "columns"))
            return mesh, offset, (lat.size, lon.size)
        # No record of the file's grid: the coordinates are the grid, found
        # on a mesh as the library finds a stored one.
        level = ref.get(MESH_LEVEL)
        sizes = dict((name, (height, width)) for name, _, height, width in MESH_LEVELS)

        def spacing(values, index):
            if values.size > 1:
                return abs(values[0] - values[1])
            if level in sizes:
                return sizes[level][index]
            raise ValueError("a grid of one row or column says no mesh level")

        micro = [int(round(v * 1e6)) for v in (lat[0], lon[0], spacing(lat, 0), spacing(lon, 1))]
        mesh = _reader.mesh_of_grid(micro[0], micro[1], micro[2], micro[3], lon.size, lat.size)
        if mesh is None:
            raise ValueError("the grid lies on no JIS X 0410 mesh: its cells have no mesh codes")
        mesh = tuple(mesh)
        grid = (micro[0], micro[1], micro[2], micro[3], lon.size, lat.size)
        _offset_in(lat, [_reader.mesh_centres(mesh, True), _reader.latitudes(*grid)], "rows")
        _offset_in(lon, [_reader.mesh_centres(mesh, False), _reader.longitudes(*grid)], "columns")
        return mesh, (0, 0), (lat.size, lon.size)

    def _level(self, level):
        grid = self.mesh_level
        if level is None:
            return grid
        if level not in LEVEL_NAMES:
            raise ValueError(f"level={level!r}: one of {', '.join(LEVEL_NAMES)}")
        if _level_index(level) > _level_index(grid):
            raise ValueError(f"the {level} level is finer than the grid's {grid}-level cells")
        return level

    def _on_grid(self, lat, lon, crs):
        """Points moved onto the grid's datum when given on another."""
        if crs is None:
            return lat, lon
        given = str(crs).strip().lower().replace(" ", "")
        if given not in ("epsg:6668", "6668", "jgd2011", "epsg:4326", "4326", "wgs84"):
            raise ValueError(f"crs={crs!r}: points are given on the grid's own datum (crs=None), or on "
                             "JGD2011 (EPSG:6668) or WGS 84 (EPSG:4326), and moved onto it")
        ref = self.spatial_ref
        a = float(ref.get("semi_major_axis", ref.get("earth_radius", 0.0)))
        b = a * (1 - 1 / float(ref["inverse_flattening"])) if "inverse_flattening" in ref else a
        moved = _reader.move_points(self.datum or "", a, b, int(ref.get("grib2_earth_shape", -1)),
                                    lat.reshape(-1), lon.reshape(-1))
        return moved[0].reshape(lat.shape), moved[1].reshape(lon.shape)

    def mesh_code(self, lat, lon, level=None, crs=None):
        """The JIS X 0410 code of the grid's cell that holds each point
        (degrees, on the grid's own datum unless crs names JGD2011 or
        WGS 84), as an int (or an int64 array of the points' shape); at
        level, a coarser level's code of that cell. ValueError for a point
        outside the grid, a level finer than the grid's, or a grid on no
        mesh. A cell holds its southern and western edges."""
        if isinstance(lat, xr.DataArray) or isinstance(lon, xr.DataArray):
            return xr.apply_ufunc(lambda a, b: self.mesh_code(a, b, level, crs), lat, lon)
        scalar = np.ndim(lat) == 0 and np.ndim(lon) == 0
        lat, lon = np.broadcast_arrays(np.asarray(lat, dtype=np.float64), np.asarray(lon, dtype=np.float64))
        if np.isnan(lat).any() or np.isnan(lon).any():
            raise ValueError("a point's latitude or longitude is not a number")
        (mesh, (row0, col0), (rows_here, cols_here)), wanted = self._grid(), self._level(level)
        lat, lon = self._on_grid(lat, lon, crs)
        codes = _reader.mesh_codes_of_points(lat.reshape(-1), lon.reshape(-1), mesh[0])
        out = np.empty(codes.shape, dtype=np.int64)
        for code in np.unique(codes):
            fit, rows, columns, _, _, _ = _reader.mesh_cells(mesh, str(code)) if code >= 0 else (
                "outside", None, None, None, "", None)
            if fit != "cells" or not (row0 <= rows[0] < row0 + rows_here and col0 <= columns[0] < col0 + cols_here):
                where = np.nonzero(codes == code)[0][0]
                raise ValueError(f"the point {lat.reshape(-1)[where]:.6f} N {lon.reshape(-1)[where]:.6f} E "
                                 "lies outside the grid")
            value = code
            if wanted != mesh[0]:
                value = int(_reader.mesh_codes_of_cells(mesh, [rows[0]], [columns[0]], wanted)[0, 0])
                if value < 0:
                    raise ValueError(f"the grid's {mesh[0]}-level cells do not make whole {wanted}-level squares")
            out[codes == code] = value
        out = out.reshape(lat.shape)
        return int(out.reshape(-1)[0]) if scalar else out

    def mesh_window(self, code, partial=False):
        """((row_begin, row_end), (col_begin, col_end)) of the object's cells
        that a code's square holds (a code of the grid's level: its cell; a
        coarser one: the cells of its square). ValueError for a code that is
        malformed, finer than the grid's cells or outside the grid, and for
        a square that reaches past the grid unless partial (then its cells
        on the grid)."""
        text = str(code).strip()
        mesh, (row0, col0), (rows_here, cols_here) = self._grid()
        fit, rows, columns, clipped, why, _ = _reader.mesh_cells(mesh, text)
        if fit == "malformed":
            raise ValueError(f"mesh code '{text}' is malformed: {why}")
        if fit != "cells":
            raise ValueError(f"mesh code '{text}' {why}")
        # The file's cells of the square, within the object's.
        begin = (max(rows[0], row0) - row0, max(columns[0], col0) - col0)
        end = (min(rows[1], row0 + rows_here) - row0, min(columns[1], col0 + cols_here) - col0)
        if end[0] <= begin[0] or end[1] <= begin[1]:
            raise ValueError(f"mesh code '{text}' lies outside the grid")
        clipped = clipped or end[0] - begin[0] < rows[1] - rows[0] or end[1] - begin[1] < columns[1] - columns[0]
        if clipped and not partial:
            raise ValueError(f"mesh code '{text}' reaches past the grid: it holds cells outside it (give "
                             "partial=True for its cells on the grid)")
        return (begin[0], end[0]), (begin[1], end[1])

    def sel_mesh(self, code, partial=False):
        """The object at a code's cells: a code of the grid's level selects
        its cell (lat and lon become scalars), a coarser one the cells of its
        square. ValueError as mesh_window."""
        (row_begin, row_end), (col_begin, col_end) = self.mesh_window(code, partial)
        text = str(code).strip()
        own = len(text) == MESH_LEVELS[_level_index(self.mesh_level)][1]
        if own:
            return self._obj.isel(lat=row_begin, lon=col_begin)
        return self._obj.isel(lat=slice(row_begin, row_end), lon=slice(col_begin, col_end))

    def with_mesh_code(self, level=None, name=MESH_CODE):
        """The object with a coordinate ``mesh_code(lat, lon)``: the code of
        each cell at the grid's level (or a coarser one), int64. It is never
        built whole: indexing it makes the codes of the cells indexed only,
        and on a chunked object it is a dask array of the rain's chunks."""
        (mesh, offset, shape), wanted = self._grid(), self._level(level)
        if wanted != mesh[0] and _reader.mesh_codes_of_cells(mesh, [offset[0]], [offset[1]], wanted)[0, 0] < 0:
            raise ValueError(f"the grid's {mesh[0]}-level cells do not make whole {wanted}-level squares")
        attrs = {"long_name": f"JIS X 0410 mesh code ({wanted} level) of the cell",
                 "comment": f"on the grid's own datum ({self.datum or 'unstated'}); the code names the square's "
                 "south-west corner"}
        variable = xr.Variable(("lat", "lon"), indexing.LazilyIndexedArray(_MeshCodes(mesh, wanted, offset, shape)), attrs)
        chunks = self._chunks()
        if chunks:
            variable = variable.chunk(chunks)
        return self._obj.assign_coords({name: variable})

    def _chunks(self):
        """The lat and lon chunks of the object's dask-backed variables."""
        obj = self._obj
        arrays = [obj.variable] if hasattr(obj, "variable") and not hasattr(obj, "data_vars") else [
            obj[v].variable for v in obj.data_vars]
        for variable in arrays:
            if variable.chunks is not None and {"lat", "lon"} <= set(variable.dims):
                by_dim = dict(zip(variable.dims, variable.chunks))
                return {"lat": by_dim["lat"], "lon": by_dim["lon"]}
        return None


def _register():
    # One accessor for Datasets and DataArrays, registered once per process.
    if not hasattr(xr.Dataset, "mizorel"):
        xr.register_dataset_accessor("mizorel")(MizorelAccessor)
    if not hasattr(xr.DataArray, "mizorel"):
        xr.register_dataarray_accessor("mizorel")(MizorelAccessor)


def accessor_method(name):
    """Attaches a function as a method of ds.mizorel and da.mizorel (for
    the package's other modules): ``@accessor_method("totals")`` over
    ``def totals(accessor, ...)``, where accessor._obj is the object."""

    def attach(function):
        setattr(MizorelAccessor, name, function)
        return function

    return attach


_register()
