// The driver's side of GDAL's .aux.xml file (PAM). The items the driver
// derives from the file and its open options (the dataset's items, a band's
// time, unit, description, scale, offset and NoData value) are the file's
// alone: they are taken out of the tree before GDAL writes it and out of a
// tree read before GDAL applies it, so that what a user sets (a description
// of their own, a colour table, items of their own) persists and nothing of
// the file's ever goes stale. The sidecar also records, in a private
// metadata domain, the file's size, time of change and the open options it
// was written under; when they differ from the dataset's, its statistics and
// histograms are dropped as well, for they describe other cells.
#ifndef MIZOREL_GDAL_RAPPAM_H
#define MIZOREL_GDAL_RAPPAM_H

#include <set>
#include <string>
#include <vector>

#include "cpl_minixml.h"
#include "cpl_port.h"

// The private domain of the record.
extern const char *const kRapPamDomain;

// What the driver derives: the dataset's item names (default domain), and
// for each band its item names and its description.
struct RapDerivedBand {
    std::set<std::string> items;
    std::string description;
};
struct RapDerivedItems {
    std::set<std::string> dataset;
    std::vector<RapDerivedBand> bands;  // band 1 first
};

// What the sidecar is valid for: the file (its size and time of change,
// "unknown" where they cannot be had) and the open options, as texts.
struct RapPamRecord {
    std::string size, changed, options;
};
// The record of a file stamp and the open options given.
RapPamRecord rapPamRecordOf(bool known, unsigned long long size, long long seconds, long long nanoseconds,
                            CSLConstList openOptions);

// Before GDAL writes tree: the derived items out, the record in.
void rapPamBeforeWrite(CPLXMLNode *tree, const RapDerivedItems &derived, const RapPamRecord &record);
// Before GDAL applies a tree read: the derived items out, and, unless the
// tree's record is this one, its statistics and histograms too.
void rapPamBeforeRead(CPLXMLNode *tree, const RapDerivedItems &derived, const RapPamRecord &record);

#endif
