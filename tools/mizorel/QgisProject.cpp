// qgis: an event as a QGIS project, one layer per time step, each drawn on the
// rainfall scale (QgisStyle.h) and shown by QGIS's temporal controller over
// its own time range, from its stamp to the next step. QGIS 3.22 cannot step
// through a raster's bands in time; layers of one band each can.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "Command.h"
#include "Declarations.h"
#include "EventSteps.h"
#include "Geometry.h"
#include "Output.h"
#include "Place.h"
#include "QgisStyle.h"
#include "Report.h"

#ifdef MIZOREL_HAVE_ZIP
#include <zip.h>
#endif

namespace tool {

namespace {

struct QgisArgs {
    std::vector<std::string> files;
    Declarations declared;
    EventTexts event;
    std::string output;
};

bool endsWith(const std::string &text, const std::string &end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The file as the project names it: relative to the project's folder
// ("./a.RAP", "../data/a.RAP"), so that the two move together.
std::string sourcePath(const std::string &file, const std::string &project) {
    namespace fs = std::filesystem;
    const fs::path base = fs::absolute(fs::path(project)).parent_path();
    const fs::path relative = fs::absolute(fs::path(file)).lexically_normal().lexically_relative(base);
    const std::string text = relative.generic_string();
    if (text.empty()) return fs::absolute(fs::path(file)).generic_string();
    return text.rfind("../", 0) == 0 ? text : "./" + text;
}

// A file's unit as the driver's UNIT= takes it: "raw", "mm/h", "0.1 mm/h".
std::string unitDeclaration(const Quantity &quantity) {
    const std::string name = quantityUnitTexts(quantity.unit).declaration;
    if (quantity.unit == QuantityUnit::kRawLevel || quantity.scale == 1.0) return name;
    return xmlNumber(quantity.scale) + " " + name;
}

std::string zoneText(const TimeZone &zone) {
    if (zone.known && zone.offsetMinutes == 0) return "UTC";
    char text[kTimeZoneChars + 1];
    *timeZoneText(text, zone) = '\0';
    return text;
}

// A layer's CRS as QGIS keeps it: the WKT of the file's datum (Datum.h's
// rule, the one the driver follows). QGIS takes a project layer's CRS from
// the project, not from the driver, so the two must say the same.
std::string spatialRefSys(const Datum &datum, const std::string &indent) {
    std::string why;
    const std::string wkt = placeCrsWkt(datum, PlaceWktForm::kWkt2, &why);
    if (wkt.empty()) throw Failure{"no CRS for the files' datum: " + why};
    std::string x = indent + "<spatialrefsys>\n";
    x += indent + "  <wkt>" + xmlEscaped(wkt) + "</wkt>\n";
    if (datum.epsg != 0) x += indent + "  <authid>EPSG:" + std::to_string(datum.epsg) + "</authid>\n";
    x += indent + "  <geographicflag>true</geographicflag>\n";
    x += indent + "</spatialrefsys>\n";
    return x;
}

std::string projectXml(const Event &event, const Declarations &declared, const std::string &project) {
    std::vector<std::string> ids, sources;
    for (std::size_t n = 0; n < event.steps.size(); ++n) {
        const EventStep &step = event.steps[n];
        std::string id = std::to_string(n);
        while (id.size() < 5) id.insert(id.begin(), '0');
        ids.push_back("rain_" + id);
        // The open options of the driver, as QGIS's GDAL provider takes them.
        std::string source = sourcePath(event.files[step.file], project);
        if (!step.time.utc) {
            if (!declared.texts.unit.empty()) source += "|option:UNIT=" + unitDeclaration(step.quantity);
            source += "|option:ZONE=" + zoneText(step.zone);
            if (step.periodMinutes > 0) source += "|option:PERIOD=" + std::to_string(step.periodMinutes);
        }
        sources.push_back(source);
    }
    // The map's extent: every step's grid.
    GeometryEdges all = geometryOuterEdges(event.steps.front().grid);
    for (const EventStep &step : event.steps) {
        const GeometryEdges e = geometryOuterEdges(step.grid);
        all.north = std::max(all.north, e.north);
        all.south = std::min(all.south, e.south);
        all.west = std::min(all.west, e.west);
        all.east = std::max(all.east, e.east);
    }
    const std::string first = utcText(event.steps.front().seconds);
    const std::string end = utcText(event.steps.back().seconds + event.stepSeconds);
    const bool wholeMinutes = event.stepSeconds % 60 == 0;
    const std::string timeStep = std::to_string(wholeMinutes ? event.stepSeconds / 60 : event.stepSeconds);

    std::string x = "<!DOCTYPE qgis PUBLIC 'http://mrcc.com/qgis.dtd' 'SYSTEM'>\n";
    x += std::string("<qgis version=\"") + kQgisVersion + "\" projectname=\"\">\n";
    x += "  <homePath path=\"\"/>\n  <title>Rainfall " + first + " to " + end + "</title>\n";
    const std::string projectCrs = spatialRefSys(event.steps.front().datum, "      ");
    x += "  <projectCrs>\n" + projectCrs + "  </projectCrs>\n";
    x += "  <layer-tree-group>\n    <customproperties/>\n";
    for (std::size_t n = 0; n < event.steps.size(); ++n)
        x += "    <layer-tree-layer id=\"" + ids[n] + "\" name=\"" +
             xmlEscaped(timeText(event.steps[n].time, event.steps[n].zone)) +
             "\" providerKey=\"gdal\" source=\"" + xmlEscaped(sources[n]) +
             "\" checked=\"Qt::Checked\" expanded=\"0\">\n      <customproperties/>\n" +
             "    </layer-tree-layer>\n";
    x += "  </layer-tree-group>\n";
    x += "  <mapcanvas name=\"theMapCanvas\" annotationsVisible=\"1\">\n    <units>degrees</units>\n";
    x += "    <extent>\n      <xmin>" + xmlNumber(all.west) + "</xmin>\n      <ymin>" + xmlNumber(all.south) +
         "</ymin>\n      <xmax>" + xmlNumber(all.east) + "</xmax>\n      <ymax>" + xmlNumber(all.north) +
         "</ymax>\n    </extent>\n    <rotation>0</rotation>\n";
    x += "    <destinationsrs>\n" + projectCrs + "    </destinationsrs>\n";
    x += "    <rendermaptile>0</rendermaptile>\n  </mapcanvas>\n";
    x += "  <projectlayers>\n";
    for (std::size_t n = 0; n < event.steps.size(); ++n) {
        const EventStep &step = event.steps[n];
        x += "    <maplayer type=\"raster\" hasScaleBasedVisibilityFlag=\"0\" minScale=\"1e+08\" "
             "maxScale=\"0\">\n";
        x += "      <id>" + ids[n] + "</id>\n";
        x += "      <datasource>" + xmlEscaped(sources[n]) + "</datasource>\n";
        x += "      <layername>" + xmlEscaped(timeText(step.time, step.zone)) + "</layername>\n";
        x += "      <srs>\n" + spatialRefSys(step.datum, "        ") + "      </srs>\n";
        x += "      <provider>gdal</provider>\n";
        x += "      <temporal enabled=\"1\" mode=\"0\" fetchMode=\"0\">\n        <fixedRange>\n";
        // QGIS 3.22 reads a fixed range as including both ends, and counts a
        // layer as shown in a frame that ends where the layer begins: each
        // range runs from a second after the stamp to a second before the
        // next step, so that every frame of the temporal controller shows
        // its own step alone.
        x += "          <start>" + utcText(step.seconds + 1) + "</start>\n";
        x += "          <end>" + utcText(step.seconds + event.stepSeconds - 1) + "</end>\n";
        x += "        </fixedRange>\n      </temporal>\n";
        x += qgisRasterPipe(step.scale, step.part + 1, "      ");
        x += "      <blendMode>0</blendMode>\n";
        x += "    </maplayer>\n";
    }
    x += "  </projectlayers>\n  <layerorder>\n";
    for (const std::string &id : ids) x += "    <layer id=\"" + id + "\"/>\n";
    x += "  </layerorder>\n";
    x += "  <properties>\n    <Paths>\n      <Absolute type=\"bool\">false</Absolute>\n    </Paths>\n  "
         "</properties>\n";
    x += "  <ProjectTimeSettings timeStep=\"" + timeStep + "\" timeStepUnit=\"" +
         (wholeMinutes ? "min" : "s") + "\" frameRate=\"2\" cumulativeTemporalRange=\"0\">\n";
    x += "    <TemporalRange>\n      <start>" + first + "</start>\n      <end>" + end + "</end>\n";
    x += "    </TemporalRange>\n  </ProjectTimeSettings>\n";
    x += "</qgis>\n";
    return x;
}

#ifdef MIZOREL_HAVE_ZIP
// The project as QGIS's .qgz: a zip holding NAME.qgs, made in memory.
std::string zippedProject(const std::string &qgsName, const std::string &xml) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t *buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
    if (buffer == nullptr)
        throw Failure{std::string("cannot make the project's zip: ") + zip_error_strerror(&error)};
    zip_source_keep(buffer);
    zip_t *archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
    std::string bytes;
    bool ok = archive != nullptr;
    if (ok) {
        zip_source_t *member = zip_source_buffer(archive, xml.data(), xml.size(), 0);
        ok = member != nullptr && zip_file_add(archive, qgsName.c_str(), member, ZIP_FL_ENC_UTF_8) >= 0;
        if (!ok && member != nullptr) zip_source_free(member);
        // A fixed time of change: the same project makes the same bytes.
        ok = ok && zip_file_set_mtime(archive, 0, 315532800, 0) == 0;
        ok = zip_close(archive) == 0 && ok;
        if (!ok) zip_discard(archive);
    }
    if (ok && zip_source_open(buffer) == 0) {
        char chunk[65536];
        zip_int64_t n;
        while ((n = zip_source_read(buffer, chunk, sizeof chunk)) > 0)
            bytes.append(chunk, static_cast<std::size_t>(n));
        zip_source_close(buffer);
        ok = n == 0;
    } else {
        ok = false;
    }
    zip_source_free(buffer);
    zip_error_fini(&error);
    if (!ok) throw Failure{"cannot make the project's zip"};
    return bytes;
}
#endif

int runQgis(const QgisArgs &args) {
    if (args.files.empty()) throw UsageError{"qgis wants FILE..."};
    if (args.output.empty()) throw UsageError{"qgis wants -o EVENT.qgz"};
    const bool zipped = endsWith(args.output, ".qgz");
    if (!zipped && !endsWith(args.output, ".qgs")) throw UsageError{"-o wants a name ending .qgz or .qgs"};
    for (const std::string &file : args.files)
        if (file == kStandardInput)
            throw UsageError{"a project names its files: standard input cannot be one"};
    refuseInputAsOutput(args.output, args.files);
    const Event event = eventOf(args.files, args.declared, args.event);
    for (const EventStep &step : event.steps)
        if (!step.zone.known)
            throw UsageError{
                args.files[step.file] +
                " states no time zone and QGIS's time controller wants real times: --zone declares it"};
    const std::string xml = projectXml(event, args.declared, args.output);
    if (!zipped) {
        writeOutput(args.output, xml);
        return kExitOk;
    }
#ifdef MIZOREL_HAVE_ZIP
    std::string name = std::filesystem::path(args.output).stem().generic_string();
    writeOutput(args.output, zippedProject((name.empty() ? "event" : name) + ".qgs", xml));
    return kExitOk;
#else
    return fail(".qgz projects are not available in this build (no zip library): write EVENT.qgs");
#endif
}

CommandRun declareQgis(CLI::App &command) {
    struct Typed {
        QgisArgs args;
        DeclarationTexts declared;
    };
    auto typed = std::make_shared<Typed>();
    addDeclarationOptions(command, typed->declared, DeclarationOptions::kUnitZoneAndPeriod);
    addEventOptions(command, typed->args.event);
    command.add_option("-o", typed->args.output, "The project to write: EVENT.qgz (or EVENT.qgs)")
        ->type_name("EVENT.qgz");
    command.add_option("FILE", typed->args.files, "The RAP or GRIB2 files");
    return [typed] {
        typed->args.declared = declarationsOf(typed->declared);
        return runQgis(typed->args);
    };
}

}  // namespace

const Command kQgisCommand{
    "qgis", "Write a QGIS project that plays the time steps of RAP and GRIB2 files",
    "Usage: mizorel qgis [--unit UNIT] [--zone ZONE] [--from TIME] [--to TIME] FILE... -o EVENT.qgz",
    "Writes a QGIS project (3.22 and later) with one layer per time step of the\n"
    "files within --from and --to, in time order: each draws its band on the\n"
    "rainfall scale of 'mizorel style' and is shown from its time stamp to the\n"
    "next step (the smallest gap between steps; an hour for a single one), so\n"
    "that QGIS's temporal controller plays the event. RAP files need --zone, as\n"
    "QGIS's times are real times; their layers open with the driver's options\n"
    "(FILE|option:UNIT=...|option:ZONE=...). Files are named relative to the\n"
    "project's folder: move them together. No basemap.",
    declareQgis};

}  // namespace tool
