// The arguments of the mizorel tool as people type them: numbers, degrees,
// boxes, points and points files, each turned into what the commands take.
// A malformed argument is a wrong use (tool::UsageError).
#ifndef MIZOREL_ARGUMENTS_H
#define MIZOREL_ARGUMENTS_H

#include <cstdint>
#include <string>
#include <vector>

#include "Geometry.h"
#include "Reader.h"

namespace tool {

// A box as given on the command line: its edges and its text, for messages.
struct BoxArg {
    NanoBox box;
    std::string text;
};

struct PointArg {
    std::string name;
    std::int64_t lat, lon;  // nano-degrees
};

struct BoxMeanArg {
    std::string name;
    BoxArg box;
};

// The fields of text between its commas.
std::vector<std::string> splitCommas(const std::string &text);
// Parses a whole decimal number (degrees); false when text is not one.
bool parseDegrees(const std::string &text, double *value);
// A time index: a whole number.
int parseIndex(const std::string &text);
// SOUTH,WEST,NORTH,EAST in degrees after `option`, and with `named` a NAME
// after them into *name.
BoxArg parseBox(const std::string &text, const std::string &option, bool named, std::string *name);
// LAT,LON[,NAME] in degrees; defaultName when no name is given.
PointArg parsePoint(const std::string &text, const std::string &defaultName);
// Appends the points of a points file; the exit status (1 after a message
// when the file cannot be read).
int readPointFile(const std::string &path, std::vector<PointArg> &points);

}  // namespace tool

#endif
