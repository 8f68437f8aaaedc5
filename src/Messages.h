// Every diagnostic and fixed text the library writes, in one place.
// Japanese texts are kept as their Shift_JIS (code page 932) bytes, written as
// escapes so that no editor or compiler encoding can change them.
#ifndef MIZOREL_MESSAGES_H
#define MIZOREL_MESSAGES_H

namespace msg {

// Names that prefix the diagnostics ("%s : ...").
inline constexpr const char kOpenRapFile[] = "Open_RAP_File()";
inline constexpr const char kGetNoUnComp[] = "rapfGet_noUnComp()";
inline constexpr const char kUnComp[] = "rapfUnComp()";
inline constexpr const char kReadRapFile[] = "Read_RAP_File()";
inline constexpr const char kMallocSource[] = ".\\RapFile";

// rapfMalloc: source name, requested bytes as a signed 32-bit number.
inline constexpr const char kCantMalloc[] = "%s : can't malloc( %d byte )\n";

// Open_RAP_File. A source without a path is named kUnnamedSource.
inline constexpr const char kUnnamedSource[] = "(byte source)";
inline constexpr const char kCanNotOpen[] = "%s : can not open '%s'\n";
inline constexpr const char kBadHead[] = "%s : file head is not 'JMARAP'(%.6s).\n";
inline constexpr const char kBadDataParts[] = "%s : nDataParts = %d ??\n";
inline constexpr const char kBadCompressMethod[] = "%s : bad compressMethod infomation.\n";
inline constexpr const char kBadLevels[] = "%s : nLevels = %d ??\n";
inline constexpr const char kBadLevelReps[] = "%s : nLevelReps = %d ?? \n";
// The file ends before the named piece of its head: path, piece.
inline constexpr const char kTruncatedHead[] = "%s : '%s' ends inside its %s.\n";

// rapfGet_noUnComp.
inline constexpr const char kBadIndex[] = "%s : no = %d >= %d\n";
inline constexpr const char kBadCompSize[] = "ERROR compressed Data Size = %d";  // no line end
// The file cannot supply the part: index, bytes needed, offset, file size.
inline constexpr const char kMissingPart[] =
    "%s : data part %d needs %lld bytes at offset %lld, the file holds %lld.\n";
// The same where the source cannot tell its size: index, bytes needed, offset.
inline constexpr const char kMissingPartUnknownSize[] =
    "%s : data part %d needs %lld bytes at offset %lld, the file ends before them.\n";

// rapfUnComp. The byte dump of an invalid stream is written "%x " per byte.
// "\n%s : (expansion failed)\n"
inline constexpr const char kInvalidCode[] =
    "\n%s : "
    "\x89\xf0\x93\x80\x82\xc5\x82\xab\x82\xdc\x82\xb9\x82\xf1\x82\xc5\x82\xb5\x82\xbd"
    "\n";
// "%s : (something odd has happened)\n(the size after expansion (%lld) does not
// match the size it ought to have (%lld)).\n"
inline constexpr const char kWrongSize[] =
    "%s : "
    "\x82\xa8\x82\xa9\x82\xb5\x82\xc8\x82\xb1\x82\xc6\x82\xaa\x8b\x4e\x82\xb1\x82\xe8\x82\xdc"
    "\x82\xb5\x82\xbd"
    "\n"
    "\x89\xf0\x93\x80\x8c\xe3\x82\xcc\x83\x54\x83\x43\x83\x59"
    "(%lld) "
    "\x82\xaa\x81\x41\x82\xa0\x82\xe9\x82\xd7\x82\xab\x92\x6c"
    "(%lld)"
    "\x82\xc6\x88\xea\x92\x76\x82\xb5\x82\xdc\x82\xb9\x82\xf1"
    ".\n";

// Read_RAP_File's own refusals and output failures.
inline constexpr const char kSameFile[] = "%s : '%s' is the RAP file itself; it is not overwritten.\n";
inline constexpr const char kCannotWrite[] = "%s : can not write '%s' (error %d).\n";
inline constexpr const char kCannotCreate[] = "%s : can not create '%s' (error %d).\n";
// The RAP file was written to between its opening and the end of the load.
inline constexpr const char kChangedWhileRead[] = "%s : '%s' changed while it was read.\n";
// A grid of no rows or columns whose stream still decoded (both dimensions
// negative): columns, rows.
inline constexpr const char kNoGrid[] =
    "%s : the grid of '%s' has %d columns and %d rows; nothing is written.\n";

// The reader seam (Reader.cpp): names, then its refusals.
inline constexpr const char kReaderOpen[] = "readerOpen()";
inline constexpr const char kReaderOpenPath[] = "readerOpenPath()";
inline constexpr const char kReaderOpenSibling[] = "readerOpenSibling()";
inline constexpr const char kReaderDecodeWindow[] = "readerDecodeWindow()";
inline constexpr const char kReaderDecodeGridValues[] = "readerDecodeGridValues()";
inline constexpr const char kReaderDecodeRuns[] = "readerDecodeRuns()";
inline constexpr const char kReaderDecodeCells[] = "readerDecodeCells()";
inline constexpr const char kReaderDecodeSampled[] = "readerDecodeSampled()";
// The file begins with neither "JMARAP" nor "GRIB": file name.
inline constexpr const char kNotRecognised[] = "%s : '%s' is neither a RAP file nor a GRIB2 file.\n";
// A file that begins with "GRIB" but holds no GRIB edition 2 message there
// (edition 1, or cut short): file name.
inline constexpr const char kGribNotEdition2[] =
    "%s : '%s' begins as a GRIB file but holds no GRIB edition 2 message there.\n";
// The file is no longer the one opened, or was written to since: path.
inline constexpr const char kChangedSinceOpened[] = "%s : '%s' changed since it was opened.\n";
// Part index, part count.
inline constexpr const char kNoSuchPart[] = "%s : no part %d; the file holds %d.\n";
// File name, columns, rows.
inline constexpr const char kNoCells[] =
    "%s : the grid of '%s' has %d columns and %d rows; no cells to decode.\n";
// First row, rows, first column, columns; then the grid's columns and rows.
// Cells asked for outside the grid, or spans out of order: the span's count
// and first cell, the grid's cells.
inline constexpr const char kCellsOutside[] =
    "%s : the %lld cells from cell %lld lie outside the grid of %lld cells, or come before the span ahead "
    "of them.\n";
inline constexpr const char kWindowOutside[] =
    "%s : the window of %d rows from row %d and %d columns from column %d lies outside the grid of %d "
    "columns and %d rows.\n";

// Refusals of a user's declarations (Quantity.cpp, TimeText.cpp). Each
// follows the quoted text the user gave ("'0.2 mm/d' is no unit: ...").
inline constexpr const char kNotAUnit[] =
    "is no unit: give raw, mm/h, mm, or a factor and a blank before mm/h or mm (0.1 mm/h)";
inline constexpr const char kRawTakesNoFactor[] = "is no unit: raw level values take no factor";
inline constexpr const char kBadFactor[] =
    "has no factor above 0 of at most 15 digits before its unit (0.1 mm/h)";
inline constexpr const char kUnitStatedByPart[] =
    "differs from the unit the GRIB2 field states; leave the unit undeclared for GRIB2 files";
inline constexpr const char kNotAZone[] = "is no time zone: give UTC, Z, JST or an offset +hh:mm or -hh:mm";
inline constexpr const char kZoneStatedByFile[] =
    "differs from the zone the file states (UTC); leave the zone undeclared or say UTC";
inline constexpr const char kNotATime[] =
    "is no time: give YYYY-MM-DD, YYYY-MM-DDThh:mm or YYYY-MM-DDThh:mm:ss (a blank for the T also "
    "taken), optionally with Z or +hh:mm, or YYYY-MM or YYYY for a whole month or year";
inline constexpr const char kNoSuchDay[] = "names no day or minute of the calendar";
inline constexpr const char kOffsetWithoutZone[] =
    "has an offset, but no time zone is declared for the files; declare it (the zone option) and "
    "give the time in it";
inline constexpr const char kOffsetContradictsZone[] =
    "has an offset other than the files' declared time zone; give the time in that zone";

// Declarations per input (InputDeclarations.cpp): each follows the quoted
// declaration, or the option's name and the quoted declaration.
inline constexpr const char kEmptyDeclarationPart[] =
    "is no declaration: give VALUE or VALUE@GLOB, neither part empty";
inline constexpr const char kNotAPeriod[] =
    "is no period: give whole minutes above 0 (60 for 1-hour values), optionally followed by @GLOB";
inline constexpr const char kDeclarationContradicts[] = "contradicts";
inline constexpr const char kDeclarationContradictsAfter[] =
    ", given before for every file; give one value, or a pattern (VALUE@GLOB) for the files each is for";
inline constexpr const char kDeclarationsBothMatch[] = "and";
inline constexpr const char kDeclarationsBothMatchFile[] = "both match";
inline constexpr const char kDeclarationsBothMatchAfter[] =
    " and differ; give patterns that no file matches twice";
inline constexpr const char kDeclarationContradictsFile[] = "contradicts what";
inline constexpr const char kDeclarationStates[] = "states";
inline constexpr const char kDeclarationContradictsFileAfter[] =
    "; give a pattern that matches only files that state none, or a declaration without a pattern (it fills "
    "only what a file does not state)";
inline constexpr const char kRawLevelsDescription[] = "raw level values (no unit)";
inline constexpr const char kUnitsMixIs[] = "is in";
inline constexpr const char kUnitsMixAnd[] = "and";
inline constexpr const char kUnitsMixIn[] = "in";
inline constexpr const char kUnitsMixAfter[] =
    ": values in different units cannot go together; declare the unit of the files that state none";
inline constexpr const char kUnitsMixEnd[] = ", or read them apart";

// Totals (Totals.cpp).
inline constexpr const char kNotAWindow[] =
    "is no window: give Nh, N a whole number of hours that divides 24 or is a multiple of 24 (1h, 3h, 24h, "
    "48h), or day";
inline constexpr const char kNotASlidingWindow[] =
    "is no window: give Nh, N a whole number of hours that divides 24 or is a multiple of 24 (1h, 3h, 24h, "
    "48h)";
inline constexpr const char kDayNotSliding[] = "is no window for a maximum, which slides: give 24h for a day";
inline constexpr const char kTotalNeedsUnit[] =
    ": its values are raw level values, and a total needs mm or mm/h: declare the unit (";
inline constexpr const char kTotalNeedsUnitExample[] = " mm/h, or VALUE@GLOB for some files)";
inline constexpr const char kTotalNeedsPeriod[] =
    ": no interval is known for its values (a RAP file states none), and a total needs one: declare it (";
inline constexpr const char kTotalNeedsPeriodExample[] =
    " 60: each value covers the hour that ends at its time)";
inline constexpr const char kTotalNeedsZone[] =
    ": no time zone is known for its times (a RAP file states none; GRIB2 files are UTC), and a total needs "
    "one: declare it (";
inline constexpr const char kTotalNeedsZoneExample[] = " JST for JMA's RAP archive)";
inline constexpr const char kGapNoValue[] = "no value covers";
inline constexpr const char kGapTo[] = "to";
inline constexpr const char kGapUnusable[] = "the value of";
inline constexpr const char kGapUnusableAfter[] = "is masked or damaged";
inline constexpr const char kGapCoarse[] = "the values ending at";
inline constexpr const char kGapCoarseCover[] = "cover";
inline constexpr const char kGapCoarseAfter[] = "minutes each, reaching before the window's start at";

// Grid CSV labels (Shift_JIS): latitude of the first row, grid spacing,
// number of grid points (padded with two blanks), longitude of the first column.
inline constexpr const char kLabelFirstLatitude[] = "\x8f\x89\x8a\xfa\x88\xdc\x93\x78";
inline constexpr const char kLabelSpacing[] = "\x8a\x69\x8e\x71\x8a\xd4\x8a\x75";
inline constexpr const char kLabelCount[] = "\x8a\x69\x8e\x71\x90\x94  ";
inline constexpr const char kLabelFirstLongitude[] = "\x8f\x89\x8a\xfa\x8c\x6f\x93\x78";

// Level listing.
inline constexpr const char kLevelListingName[] = "SWT_Level.CSV";
inline constexpr const char kLevelListingCount[] = "Level Max Counts , ";
inline constexpr const char kLevelListingHeading[] = "Level No. , Index number";

}  // namespace msg

#endif
