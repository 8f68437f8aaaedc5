"""python3 -m mizorel convert FILES... --to OUT.zarr|OUT.nc
[--workers N | --scheduler ADDRESS] [--bbox S,W,N,E] [--from T] [--to T] [--overwrite]"""

import argparse
import sys

USAGE = """python3 -m mizorel convert FILES... --to OUT.zarr|OUT.nc
                          [--workers N | --scheduler ADDRESS]
                          [--bbox S,W,N,E] [--from T] [--to T] [--overwrite]"""

DESCRIPTION = """Converts RAP and JMA GRIB2 files (paths, or URLs read through fsspec) into
one Zarr store or NetCDF file along one time axis (every data part of every
file, in time order; one chunk per time step).
--to names the output (a name ending in .zarr or .nc) and, given a second
time, the last time step (T is YYYY, YYYY-MM, YYYY-MM-DD or YYYY-MM-DDThh:mm,
and covers the whole period it names). A Zarr conversion that was
interrupted resumes where it stopped when it is run again. An existing
output that this conversion did not make is left alone unless --overwrite
is given."""


def _parser():
    parser = argparse.ArgumentParser(prog="python3 -m mizorel", usage=USAGE, description=DESCRIPTION)
    commands = parser.add_subparsers(dest="command", metavar="convert")
    convert = commands.add_parser("convert", usage=USAGE, description=DESCRIPTION,
                                  formatter_class=argparse.RawDescriptionHelpFormatter)
    convert.add_argument("files", nargs="+", metavar="FILES", help="RAP or GRIB2 files: paths or URLs")
    convert.add_argument("--to", action="append", default=[], metavar="OUT|T",
                         help="the output (.zarr or .nc), or the last time to convert")
    convert.add_argument("--from", dest="time_from", metavar="T", help="the first time to convert")
    cluster = convert.add_mutually_exclusive_group()
    cluster.add_argument("--workers", type=int, metavar="N",
                         help="worker processes of a local dask cluster (default: one per core)")
    cluster.add_argument("--scheduler", metavar="ADDRESS",
                         help="the address of a running dask scheduler (tcp://host:8786)")
    convert.add_argument("--bbox", metavar="S,W,N,E",
                         help="only the cells whose centres lie in this box, in degrees, edges included")
    convert.add_argument("--overwrite", action="store_true",
                         help="replace an existing output that is not this conversion's")
    return parser


def main(argv=None):
    from .convert import (ConvertError, UsageError, convert, missing_module_text, os_error_text, output_format,
                          parse_bbox, parse_time)

    parser = _parser()
    args = parser.parse_args(argv)
    if args.command != "convert":
        parser.print_usage(sys.stderr)
        return 2
    try:
        outputs = [t for t in args.to if output_format(t) is not None]
        ends = [t for t in args.to if output_format(t) is None]
        if len(outputs) != 1:
            raise UsageError("one output, named by --to OUT.zarr or --to OUT.nc" if not outputs
                             else "one output only")
        if len(ends) > 1:
            raise UsageError("one end time only")
        if args.workers is not None and args.workers < 1:
            raise UsageError("--workers wants a count of 1 or more")
        time_from = parse_time(args.time_from, end=False) if args.time_from else None
        time_to = parse_time(ends[0], end=True) if ends else None
        bbox = parse_bbox(args.bbox) if args.bbox else None
        return convert(args.files, outputs[0], workers=args.workers, scheduler=args.scheduler, bbox=bbox,
                       time_from=time_from, time_to=time_to, overwrite=args.overwrite)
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
