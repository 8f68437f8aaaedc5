#include "RapPam.h"

#include <cstring>

#include "cpl_string.h"

const char *const kRapPamDomain = "_MIZOREL_SIDECAR";

namespace {

constexpr const char *kRecordSize = "FILE_SIZE";
constexpr const char *kRecordChanged = "FILE_CHANGED";
constexpr const char *kRecordOptions = "OPEN_OPTIONS";
constexpr const char *kStatisticsPrefix = "STATISTICS_";

bool named(const CPLXMLNode *node, const char *name) {
    return node->eType == CXT_Element && std::strcmp(node->pszValue, name) == 0;
}

// Removes the children of parent that drop says to drop.
template <typename Drop>
void removeChildren(CPLXMLNode *parent, Drop drop) {
    CPLXMLNode *previous = nullptr;
    for (CPLXMLNode *child = parent->psChild; child != nullptr;) {
        CPLXMLNode *next = child->psNext;
        if (drop(child)) {
            if (previous == nullptr)
                parent->psChild = next;
            else
                previous->psNext = next;
            child->psNext = nullptr;
            CPLDestroyXMLNode(child);
        } else {
            previous = child;
        }
        child = next;
    }
}

// The domain of a <Metadata> element ("" for the default).
std::string domainOf(const CPLXMLNode *metadata) { return CPLGetXMLValue(metadata, "domain", ""); }

// Takes the MDI items of parent's default-domain <Metadata> that drop names
// out; a <Metadata> left empty goes too.
template <typename Drop>
void removeItems(CPLXMLNode *parent, Drop drop) {
    for (CPLXMLNode *child = parent->psChild; child != nullptr; child = child->psNext) {
        if (!named(child, "Metadata") || !domainOf(child).empty()) continue;
        removeChildren(child, [&](CPLXMLNode *item) {
            return named(item, "MDI") && drop(std::string(CPLGetXMLValue(item, "key", "")));
        });
    }
    removeChildren(parent, [](CPLXMLNode *child) {
        if (!named(child, "Metadata")) return false;
        for (const CPLXMLNode *item = child->psChild; item != nullptr; item = item->psNext)
            if (named(item, "MDI")) return false;
        return true;
    });
}

// The band of a <PAMRasterBand> element, 0 when it names none.
int bandOf(const CPLXMLNode *node) { return atoi(CPLGetXMLValue(node, "band", "0")); }

void removeDerived(CPLXMLNode *tree, const RapDerivedItems &derived) {
    removeItems(tree, [&](const std::string &key) { return derived.dataset.count(key) > 0; });
    removeChildren(
        tree, [](CPLXMLNode *child) { return named(child, "Metadata") && domainOf(child) == kRapPamDomain; });
    for (CPLXMLNode *child = tree->psChild; child != nullptr; child = child->psNext) {
        if (!named(child, "PAMRasterBand")) continue;
        const int band = bandOf(child);
        if (band < 1 || static_cast<std::size_t>(band) > derived.bands.size()) continue;
        const RapDerivedBand &own = derived.bands[static_cast<std::size_t>(band - 1)];
        removeItems(child, [&](const std::string &key) { return own.items.count(key) > 0; });
        removeChildren(child, [&](CPLXMLNode *element) {
            // The unit, scale, offset and NoData value come from the file and
            // the options; a description only when it is the file's own.
            if (named(element, "UnitType") || named(element, "Offset") || named(element, "Scale") ||
                named(element, "NoDataValue"))
                return true;
            return named(element, "Description") && own.description == CPLGetXMLValue(element, nullptr, "");
        });
    }
}

void removeStatistics(CPLXMLNode *tree) {
    for (CPLXMLNode *child = tree->psChild; child != nullptr; child = child->psNext) {
        if (!named(child, "PAMRasterBand")) continue;
        removeItems(child, [](const std::string &key) { return key.rfind(kStatisticsPrefix, 0) == 0; });
        removeChildren(child, [](CPLXMLNode *element) { return named(element, "Histograms"); });
    }
}

std::string recordValue(const CPLXMLNode *tree, const char *key) {
    for (const CPLXMLNode *child = tree->psChild; child != nullptr; child = child->psNext) {
        if (!named(child, "Metadata") || domainOf(child) != kRapPamDomain) continue;
        for (const CPLXMLNode *item = child->psChild; item != nullptr; item = item->psNext)
            if (named(item, "MDI") && std::strcmp(CPLGetXMLValue(item, "key", ""), key) == 0)
                return CPLGetXMLValue(item, nullptr, "");
    }
    return std::string("\x01");  // no record: matches nothing
}

void addItem(CPLXMLNode *metadata, const char *key, const std::string &value) {
    CPLXMLNode *item = CPLCreateXMLElementAndValue(metadata, "MDI", value.c_str());
    CPLAddXMLAttributeAndValue(item, "key", key);
}

}  // namespace

RapPamRecord rapPamRecordOf(bool known, unsigned long long size, long long seconds, long long nanoseconds,
                            CSLConstList openOptions) {
    RapPamRecord record;
    record.size = known ? std::to_string(size) : "unknown";
    record.changed = known ? std::to_string(seconds) + "." + std::to_string(nanoseconds) : "unknown";
    // The options as given, one NAME=VALUE after the other, in order.
    for (CSLConstList option = openOptions; option != nullptr && *option != nullptr; ++option) {
        if (!record.options.empty()) record.options += '\n';
        record.options += *option;
    }
    return record;
}

void rapPamBeforeWrite(CPLXMLNode *tree, const RapDerivedItems &derived, const RapPamRecord &record) {
    if (tree == nullptr) return;
    removeDerived(tree, derived);
    CPLXMLNode *metadata = CPLCreateXMLNode(nullptr, CXT_Element, "Metadata");
    CPLAddXMLAttributeAndValue(metadata, "domain", kRapPamDomain);
    addItem(metadata, kRecordSize, record.size);
    addItem(metadata, kRecordChanged, record.changed);
    addItem(metadata, kRecordOptions, record.options);
    CPLAddXMLChild(tree, metadata);
}

void rapPamBeforeRead(CPLXMLNode *tree, const RapDerivedItems &derived, const RapPamRecord &record) {
    if (tree == nullptr) return;
    const bool same = record.size != "unknown" && recordValue(tree, kRecordSize) == record.size &&
                      recordValue(tree, kRecordChanged) == record.changed &&
                      recordValue(tree, kRecordOptions) == record.options;
    // A sidecar of no record was written by an older driver, which saved the
    // bands' descriptions the file gave them: they are not taken either.
    const bool recorded = recordValue(tree, kRecordSize) != "\x01";
    removeDerived(tree, derived);
    if (!same) removeStatistics(tree);
    if (!recorded)
        for (CPLXMLNode *child = tree->psChild; child != nullptr; child = child->psNext)
            if (named(child, "PAMRasterBand"))
                removeChildren(child, [](CPLXMLNode *element) { return named(element, "Description"); });
}
