"""python3 -m mizorel convert FILES... -o OUT.zarr|OUT.nc [options]; --version."""

import argparse
import shlex
import sys

from ._version import __version__

USAGE = """python3 -m mizorel convert FILES... -o OUT.zarr|OUT.nc
                          [--workers N | --scheduler ADDRESS] [--bbox S,W,N,E]
                          [--from T] [--to T] [--zone ZONE[@GLOB]]... [--unit UNIT[@GLOB]]...
                          [--period MINUTES[@GLOB]]...
                          [--chunks step|tiles|series|T,Y,X] [--damaged fail|mask|skip]
                          [--datum tokyo|wgs84|auto] [--geometry mesh|stored]
                          [--overwrite]"""

DESCRIPTION = """Converts RAP and JMA GRIB2 files (paths, or URLs read through fsspec) into
one Zarr store or NetCDF file along one time axis (every data part of every
file, in time order).

-o/--output names the output (a name ending in .zarr or .nc). --from and
--to take times in the tool's grammar: YYYY, YYYY-MM, YYYY-MM-DD,
YYYY-MM-DDThh:mm or YYYY-MM-DDThh:mm:ss, each naming a period: --from
takes parts from its first second on, --to up to its last second (so
--to 2015-07-31 takes in the whole day). An offset (+09:00, Z) is taken only
when it matches --zone, and refused otherwise: times are never shifted.

--zone names the zone of the time stamps (JST, UTC, +09:00), --unit the
unit of the values: raw (level values as stored, CF units "1"), mm/h or
mm, or either after a factor ("0.1 mm/h": a level value of 190 is 19
mm/h), --period the minutes each value covers, ending at its time (60 for
JMA's 1-hour totals). RAP files state none of them; GRIB2 files state
their unit, UTC, and with template 4.8 their interval. Each may be given
several times, as VALUE or VALUE@GLOB (the glob matched on a file's base
name or a URL's last path segment: --zone 'JST@*.RAP'). Without a glob a
declaration fills what a file does not state and is never refused for a
file that states its own; with one, a matching file that states otherwise
is refused, by name; raw is an override. With every zone known the
output's times are in UTC and say so; without a zone they are the files'
clock, and the time coordinate says that its zone is unstated (inputs of
a known zone beside inputs of none are refused). --from and --to are read
in the zone given without a glob (UTC when zones are given by glob only).
Inputs of different units (mm and mm/h, raw and either) are refused,
naming them. With every interval known the output has time_bnds (the
bounds of each step's interval) and rain a CF cell_methods ("time: sum
(interval: 60 minutes)" for mm, "time: mean (...)" for mm/h).

--chunks: step (one time step a chunk, the whole grid), tiles (one step
of 256 x 256 cells), series (many steps of 64 x 64 tiles: the series of a
point or a box, at maps' cost; as many steps as 256 MiB of a window's cells
hold, at most 256), or T,Y,X. Default: step for Zarr, tiles for NetCDF
(each as fast for maps as for a point's series in that format).

--damaged: what a data part the decode refuses becomes: fail (the
default: the conversion ends, naming it; a Zarr store keeps what was
written), mask (a step of missing cells) or skip (no step). Masked or
skipped parts are named in the damaged_parts attribute and in the last
line.

--datum: the datum of the grid, written as the spatial_ref grid mapping
(crs_wkt): auto (the default: RAP files whose parts all lie before
2003-06-01 on the Tokyo datum, EPSG:4301, later ones on WGS 84; GRIB2
files on the earth they state, JGD2011 for JMA's), tokyo or wgs84. Files
on different datums are refused together, and so is a RAP file whose parts
straddle the date, unless a datum is declared.

--geometry: mesh (the default: a grid that is a JIS X 0410 mesh gets the
mesh's exact cell centres) or stored (the files' micro-degrees).

--group: the grid of files of several (grid1, grid2, ... as `mizorel info`
lists them: the 250 m and 1 km steps of one nowcast); a file of several
grids is refused without it, naming them. A grid of tiles is written as
its mosaics; with --damaged mask a damaged tile costs its own cells.

A Zarr conversion that was interrupted resumes where it stopped when it is
run again. An existing output that this conversion did not make is left
alone unless --overwrite is given, which replaces only a Zarr store or a
file that a conversion made; a directory that holds no Zarr store is
refused."""


def _parser():
    parser = argparse.ArgumentParser(prog="python3 -m mizorel", usage=USAGE, description=DESCRIPTION,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--version", action="version", version=f"mizorel {__version__}")
    commands = parser.add_subparsers(dest="command", metavar="convert")
    convert = commands.add_parser("convert", usage=USAGE, description=DESCRIPTION,
                                  formatter_class=argparse.RawDescriptionHelpFormatter)
    convert.add_argument("files", nargs="+", metavar="FILES", help="RAP or GRIB2 files: paths or URLs")
    convert.add_argument("-o", "--output", action="append", default=[], metavar="OUT",
                         help="the output: a name ending in .zarr or .nc")
    convert.add_argument("--from", dest="time_from", metavar="T", help="the first time to convert")
    convert.add_argument("--to", dest="time_to", action="append", default=[], metavar="T",
                         help="the last time to convert (the end of the period T names)")
    convert.add_argument("--zone", metavar="ZONE[@GLOB]", action="append", default=[],
                         help="the zone of the times where a file states none: JST, UTC, +09:00")
    convert.add_argument("--unit", metavar="UNIT[@GLOB]", action="append", default=[],
                         help="the unit of the values where a file states none: raw, mm/h, mm, or a factor "
                         "and one of them (0.1 mm/h)")
    convert.add_argument("--period", metavar="MINUTES[@GLOB]", action="append", default=[],
                         help="the minutes each value covers, ending at its time, where a file states none")
    convert.add_argument("--chunks", default=None, metavar="step|tiles|series|T,Y,X",
                         help="the chunks of the rain cells (default: step for Zarr, tiles for NetCDF)")
    convert.add_argument("--damaged", choices=("fail", "mask", "skip"), default="fail",
                         help="what a damaged part becomes (default fail)")
    convert.add_argument("--datum", metavar="tokyo|wgs84|auto",
                         help="the datum of the grid (default auto: by the files' era, or the earth GRIB2 states)")
    convert.add_argument("--geometry", metavar="mesh|stored",
                         help="mesh (default): the exact JIS X 0410 mesh where the grid is one; stored: as stored")
    convert.add_argument("--group", metavar="gridN", default=None,
                         help="the grid of files of several (grid1, grid2, ...)")
    cluster = convert.add_mutually_exclusive_group()
    cluster.add_argument("--workers", type=int, metavar="N",
                         help="worker processes of a local dask cluster (default: one per core)")
    cluster.add_argument("--scheduler", metavar="ADDRESS",
                         help="the address of a running dask scheduler (tcp://host:8786)")
    convert.add_argument("--bbox", metavar="S,W,N,E",
                         help="only the cells whose centres lie in this box, in degrees on JGD2011 / WGS 84 "
                         "(moved onto the grid's datum), edges included")
    convert.add_argument("--overwrite", action="store_true",
                         help="replace an existing output that is not this conversion's (a Zarr store, or a "
                              "file a conversion made)")
    return parser


def _output_and_end(args, output_format, UsageError):
    """The output and the --to time. --to once named the output too: a
    --to of an output's name is refused, naming -o."""
    named = [t for t in args.time_to if output_format(t) is not None]
    if named:
        raise UsageError(f"--to takes a time (the end of the period); name the output with -o {named[0]}")
    if len(args.output) != 1:
        raise UsageError("one output, named by -o OUT.zarr or -o OUT.nc" if not args.output
                         else "one output only")
    if output_format(args.output[0]) is None:
        raise UsageError(f"{args.output[0]}: the output's name must end in .zarr or .nc")
    if len(args.time_to) > 1:
        raise UsageError("one end time only")
    return args.output[0], (args.time_to[0] if args.time_to else None)


def main(argv=None):
    from .convert import (ConvertError, UsageError, convert, missing_module_text, os_error_text, output_format,
                          parse_bbox, parse_chunks, parse_datum, parse_declarations, parse_geometry,
                          parse_time)

    parser = _parser()
    args = parser.parse_args(argv)
    if args.command != "convert":
        parser.print_usage(sys.stderr)
        return 2
    words = sys.argv[1:] if argv is None else [str(a) for a in argv]
    history = f"mizorel {__version__}: python3 -m mizorel " + " ".join(shlex.quote(w) for w in words)
    try:
        output, end = _output_and_end(args, output_format, UsageError)
        if args.workers is not None and args.workers < 1:
            raise UsageError("--workers wants a count of 1 or more")
        unit, zones, periods, zone = parse_declarations(args.unit, args.zone, args.period)
        time_from = parse_time(args.time_from, end=False, zone=zone) if args.time_from else None
        time_to = parse_time(end, end=True, zone=zone) if end else None
        bbox = parse_bbox(args.bbox) if args.bbox else None
        chunks = parse_chunks(args.chunks) if args.chunks else None
        datum = parse_datum(args.datum) if args.datum is not None else None
        geometry = parse_geometry(args.geometry) if args.geometry is not None else None
        return convert(args.files, output, workers=args.workers, scheduler=args.scheduler, bbox=bbox,
                       time_from=time_from, time_to=time_to, overwrite=args.overwrite, unit=unit, zone=zones,
                       chunks=chunks, damaged=args.damaged, history=history, period=periods, datum=datum,
                       geometry=geometry, group=args.group)
    except UsageError as error:
        print(f"mizorel: {error}", file=sys.stderr)
        parser.print_usage(sys.stderr)
        return 2
    except ConvertError as error:
        print(f"mizorel: {error}", file=sys.stderr)
        return 1
    except OSError as error:
        print(f"mizorel: {os_error_text(error)}", file=sys.stderr)
        return 1
    except ImportError as error:
        text = missing_module_text(error)
        if text is None:
            raise
        print(f"mizorel: {text}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("mizorel: interrupted; a Zarr store resumes where it stopped when the command is run again",
              file=sys.stderr)
        return 130


if __name__ == "__main__":
    sys.exit(main())
