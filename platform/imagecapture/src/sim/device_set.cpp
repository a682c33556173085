/*
 * Turns a property list into a validated set of simulated devices. The text comes from a file
 * named in the environment or from the built-in set, and parseDeviceSet works down through devices
 * to their units, features and timing, with a DictReader for each dictionary. A reader keeps its
 * first error and ignores later reads, so a parser can read a run of fields and check once. One
 * bad value rejects the whole set; the two loading functions at the end then report a diagnostic
 * and return an empty set.
 */
#include "imagecapture/sim/device_set.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "imagecapture/sim/simulator.h"

namespace imagecapture::sim {

extern const char* const kBuiltInDeviceSet;  // generated from resources/simscanner/devices.plist

namespace {

using foundation::Value;

// Reads one dictionary, refusing keys it was not asked for.
class DictReader {
  public:
    // A value that is not a dictionary leaves dict_ null and the reader failed, which is why take
    // and finish test ok_ before they touch dict_. The message pointer may be null.
    DictReader(const Value& v, std::string where, std::string* why) : where_(std::move(where)), why_(why) {
        dict_ = v.asDictionary();
        if (dict_ == nullptr) fail("is not a dictionary");
    }
    bool ok() const { return ok_; }
    // Returns false so that a caller can fail and return in one statement. A reader that has
    // already failed keeps its earlier message, so the text names the first problem.
    bool fail(const std::string& what) {
        if (ok_ && why_ != nullptr) *why_ = where_ + ": " + what;
        ok_ = false;
        return false;
    }
    // Marks the key as known even when it is absent. Null means either an absent key or a failed
    // reader, so a caller that must tell them apart also checks ok(). The returned pointer refers
    // into the dictionary being read.
    const Value* take(const std::string& key) {
        if (!ok_) return nullptr;
        seen_.insert(key);
        return dict_->empty() ? nullptr : findKey(key);
    }
    void allow(const std::string& key) { seen_.insert(key); }
    // Call this after the last key has been taken, since a key not yet in seen_ counts as unknown.
    // A misspelt "warmup" is therefore refused instead of silently leaving warmUp at its default.
    bool finish() {
        if (!ok_) return false;
        for (const auto& [k, v] : *dict_) {
            if (seen_.count(k) == 0) return fail("unknown key \"" + k + "\"");
        }
        return true;
    }

    // An absent optional key leaves out untouched, so defaults are set before the call. After an
    // earlier failure an optional read still returns true, so the parsers rely on ok() or finish()
    // and not on this result.
    bool string(const std::string& key, std::string& out, bool required = false) {
        const Value* v = take(key);
        if (v == nullptr) return !required || fail("\"" + key + "\" is missing");
        const std::string* s = v->asString();
        if (s == nullptr) return fail("\"" + key + "\" is not a string");
        if (s->size() > 1024) return fail("\"" + key + "\" is too long");
        out = *s;
        return true;
    }
    template <class T>
    bool integer(const std::string& key, T& out, std::int64_t lo, std::int64_t hi) {
        const Value* v = take(key);
        if (v == nullptr) return true;
        auto i = v->asInteger();
        // Both bounds are inclusive and are tested on the 64-bit value before the cast, so lo and
        // hi must themselves fit in T.
        if (!i || *i < lo || *i > hi) return fail(fmt::format("\"{}\" is not an integer in {}..{}", key, lo, hi));
        out = static_cast<T>(*i);
        return true;
    }
    bool real(const std::string& key, double& out, double lo, double hi, bool loOpen = false) {
        const Value* v = take(key);
        if (v == nullptr) return true;
        auto d = v->asReal();
        // NaN compares false with everything and would slip through the range tests, hence the
        // isfinite check. With loOpen the lower bound itself is refused: a pixelRate of 0 fails,
        // while a delay of 0 is accepted.
        if (!d || !std::isfinite(*d) || *d > hi || *d < lo || (loOpen && *d == lo)) {
            return fail(fmt::format("\"{}\" is not a number in {}..{}", key, lo, hi));
        }
        out = *d;
        return true;
    }
    bool boolean(const std::string& key, bool& out) {
        const Value* v = take(key);
        if (v == nullptr) return true;
        auto b = v->asBool();
        if (!b) return fail("\"" + key + "\" is not a boolean");
        out = *b;
        return true;
    }
    template <class T>
    bool intList(const std::string& key, std::vector<T>& out, std::int64_t lo, std::int64_t hi,
                 std::size_t maxCount = 64) {
        const Value* v = take(key);
        if (v == nullptr) return true;
        const auto* a = v->asArray();
        if (a == nullptr || a->empty() || a->size() > maxCount) {
            return fail("\"" + key + "\" is not a list of 1.." + std::to_string(maxCount) + " integers");
        }
        // A list that is present replaces the default list instead of adding to it.
        out.clear();
        for (const auto& e : *a) {
            auto i = e.asInteger();
            if (!i || *i < lo || *i > hi) return fail(fmt::format("\"{}\" holds a value outside {}..{}", key, lo, hi));
            if (std::find(out.begin(), out.end(), static_cast<T>(*i)) != out.end()) {
                return fail("\"" + key + "\" repeats a value");
            }
            out.push_back(static_cast<T>(*i));
        }
        return true;
    }

  private:
    const Value* findKey(const std::string& key) const {
        for (const auto& [k, v] : *dict_) {
            if (k == key) return &v;
        }
        return nullptr;
    }
    const Value::Dictionary* dict_ = nullptr;
    std::string where_;
    std::string* why_;
    bool ok_ = true;
    std::set<std::string> seen_;
};

// The result of each read can be ignored because the reader remembers a failure and finish()
// returns it. Keys left out keep the values already in t.
bool parseTiming(const Value& v, const std::string& where, SimTiming& t, std::string* why) {
    DictReader r(v, where, why);
    r.real("appear", t.appear, 0, 3600);
    r.real("open", t.open, 0, 3600);
    r.real("ready", t.ready, 0, 3600);
    r.real("warmUp", t.warmUp, 0, 3600);
    r.real("close", t.close, 0, 3600);
    r.real("select", t.select, 0, 3600);
    r.real("message", t.message, 0, 3600);
    r.real("pageOverhead", t.pageOverhead, 0, 3600);
    r.real("pixelRate", t.pixelRate, 0, 1e12, true);
    return r.finish();
}

bool parseFeature(const Value& v, const std::string& where, SimFeature& f, std::string* why) {
    DictReader r(v, where, why);
    std::string type;
    r.string("name", f.name, true);
    r.string("type", type, true);
    if (!r.ok()) return false;
    if (f.name.empty()) return r.fail("\"name\" is empty");
    // The type decides which keys are legal. A boolean feature that also has "values" fails in
    // finish(), because that branch never takes the key.
    if (type == "boolean") {
        f.boolean = true;
        r.boolean("value", f.value);
    } else if (type == "enumeration") {
        r.intList("values", f.values, -1000000, 1000000);
        r.integer("current", f.current, -1000000, 1000000);
        r.integer("default", f.defaultValue, -1000000, 1000000);
        if (r.ok() && f.values.empty()) return r.fail("\"values\" is missing");
        // If "default" was left out, the value the feature started with is tested here, so the key
        // is optional only when that value is in the list.
        if (r.ok() && std::find(f.values.begin(), f.values.end(), f.defaultValue) == f.values.end()) {
            return r.fail("\"default\" is not among \"values\"");
        }
    } else {
        return r.fail("\"type\" is not \"boolean\" or \"enumeration\"");
    }
    return r.finish();
}

bool parseUnit(const Value& v, const std::string& where, SimUnitConfig& u, std::string* why) {
    DictReader r(v, where, why);
    int type = -1;
    r.integer("type", type, 0, 3);
    // integer() accepts an absent key, so the second take is what detects a missing type. ok()
    // comes first because take also returns null once the reader has failed.
    if (r.ok() && r.take("type") == nullptr) return r.fail("\"type\" is missing");
    u.spec.type = static_cast<FunctionalUnitType>(type);
    double w = 0, h = 0, native = 600;
    r.real("width", w, 0, 100, true);
    r.real("height", h, 0, 100, true);
    r.real("nativeResolution", native, 1, 19200);
    // The reads above refuse 0, so a zero here means that the key was absent.
    if (r.ok() && (w <= 0 || h <= 0)) return r.fail("\"width\" and \"height\" are required");
    u.spec.physicalSizeInches = Size{w, h};
    u.spec.nativeXResolution = u.spec.nativeYResolution = native;
    r.intList("resolutions", u.spec.resolutions, 1, 19200);
    r.intList("bitDepths", u.spec.bitDepths, 1, 16);
    r.intList("pixelTypes", u.spec.pixelTypes, 0, 2);
    r.intList("documentTypes", u.spec.documentTypes, 0, 200);
    r.boolean("duplex", u.spec.supportsDuplex);
    r.integer("sheets", u.sheets, 0, 1000);
    r.boolean("runEmpty", u.runEmpty);
    if (!r.ok()) return false;
    if (u.spec.resolutions.empty()) return r.fail("\"resolutions\" is missing");
    // intList has already refused repeats, so a list that passes is strictly ascending.
    if (!std::is_sorted(u.spec.resolutions.begin(), u.spec.resolutions.end())) {
        return r.fail("\"resolutions\" is not ascending");
    }
    for (unsigned d : u.spec.bitDepths) {
        if (d != 1 && d != 8 && d != 16) return r.fail("\"bitDepths\" holds a depth other than 1, 8 or 16");
    }
    return r.finish();
}

// Reads the plain fields first, then checks how they fit together, then descends into the nested
// sections. On failure d may be partly filled, and the caller discards it.
bool parseDevice(const Value& v, const std::string& where, SimDeviceConfig& d, std::string* why) {
    DictReader r(v, where, why);
    auto& info = d.info;
    r.string("name", info.name, true);
    info.locationDescription = "Simulated scanner";
    r.string("locationDescription", info.locationDescription);
    r.string("modulePath", info.modulePath);
    r.string("UUIDString", info.UUIDString);
    r.string("transportType", info.transportType);
    r.integer("usbVendorID", info.usbVendorID, 0, 0xFFFFFFFF);
    r.integer("usbProductID", info.usbProductID, 0, 0xFFFFFFFF);
    r.integer("usbLocationID", info.usbLocationID, 0, 0xFFFFFFFF);
    r.string("bonjourServiceName", info.bonjourServiceName);
    // Kept as a plain number, with -1 for "not given", because it can be checked only once the
    // units are known.
    int openUnit = -1;
    r.integer("openUnit", openUnit, 0, 3);
    r.boolean("warmUp", d.warmUp);
    int cr = -1;
    r.integer("customRendered", cr, 0, 1);
    if (cr >= 0) d.customRendered = cr;
    r.string("variant", d.variant);
    r.integer("sourceTypeFlatbed", d.sourceTypeFlatbed, 0, 0xFFFF);
    r.integer("sourceTypeFeeder", d.sourceTypeFeeder, 0, 0xFFFF);
    // These sections are copied into extras without a look inside. Taking them also marks the keys
    // as known for finish().
    for (const char* section : {"bonjour", "usb", "network"}) {
        if (const Value* s = r.take(section)) d.extras.set(section, *s);
    }
    if (!r.ok()) return false;
    if (info.name.empty()) return r.fail("\"name\" is empty");
    if (info.transportType != kTransportTypeUSB && info.transportType != kTransportTypeTCPIP) {
        return r.fail("\"transportType\" is not ICTransportTypeUSB or ICTransportTypeTCPIP");
    }
    if (d.variant != "document" && d.variant != "photo" && d.variant != "photos3") {
        return r.fail("\"variant\" is not document, photo or photos3");
    }
    info.type = kDeviceTypeScanner |
                (info.transportType == kTransportTypeTCPIP ? kDeviceLocationBonjour : kDeviceLocationLocal);
    // A missing UUID is derived from the product ID, so it is the same on each run: 0x1234 gives
    // 00000000-0000-4000-8000-000000001234.
    if (info.UUIDString.empty())
        info.UUIDString = "00000000-0000-4000-8000-" + fmt::format("{:012X}", info.usbProductID);

    if (const Value* t = r.take("timing")) {
        // The nested parser has already written its message, with a longer path. Calling r.fail
        // here would overwrite it, since r itself has not failed.
        if (!parseTiming(*t, where + ".timing", d.timing, why)) return false;
    }
    if (const Value* f = r.take("features")) {
        const auto* a = f->asArray();
        if (a == nullptr || a->size() > 64) return r.fail("\"features\" is not a list of at most 64");
        for (std::size_t i = 0; i < a->size(); ++i) {
            SimFeature feature;
            if (!parseFeature((*a)[i], fmt::format("{}.features[{}]", where, i), feature, why)) return false;
            d.features.push_back(std::move(feature));
        }
    }
    if (const Value* s = r.take("script")) {
        auto script = parseScript(*s, why);
        if (!script) {
            if (why != nullptr) *why = where + ".script: " + *why;
            return false;
        }
        d.script = std::move(*script);
    }
    const Value* units = r.take("units");
    const auto* a = units != nullptr ? units->asArray() : nullptr;
    // Types run from 0 to 3 and may not repeat, so four units is the most a device can have.
    if (a == nullptr || a->empty() || a->size() > 4) return r.fail("\"units\" is not a list of 1 to 4 units");
    for (std::size_t i = 0; i < a->size(); ++i) {
        SimUnitConfig u;
        if (!parseUnit((*a)[i], fmt::format("{}.units[{}]", where, i), u, why)) return false;
        for (const auto& other : d.units) {
            if (other.spec.type == u.spec.type) return r.fail("two units of the same type");
        }
        d.units.push_back(std::move(u));
    }
    // The first unit listed is the default, so the order of "units" matters when "openUnit" is
    // absent.
    d.openUnit = d.units.front().spec.type;
    if (openUnit >= 0) {
        d.openUnit = static_cast<FunctionalUnitType>(openUnit);
        const bool found = std::any_of(d.units.begin(), d.units.end(),
                                       [&](const SimUnitConfig& u) { return u.spec.type == d.openUnit; });
        if (!found) return r.fail("\"openUnit\" names no unit of the device");
    }
    return r.finish();
}

}  // namespace

// An unknown key at the root is refused before a device is parsed. An empty device list is valid
// and gives an empty set, which differs from the nullopt of a failure.
std::optional<SimDeviceSet> parseDeviceSet(const Value& root, std::string* why) {
    DictReader r(root, "device set", why);
    const Value* devices = r.take("devices");
    if (!r.finish()) return std::nullopt;
    const auto* a = devices != nullptr ? devices->asArray() : nullptr;
    if (a == nullptr || a->size() > 64) {
        if (why != nullptr) *why = "device set: \"devices\" is not a list of at most 64 devices";
        return std::nullopt;
    }
    SimDeviceSet set;
    for (std::size_t i = 0; i < a->size(); ++i) {
        SimDeviceConfig d;
        if (!parseDevice((*a)[i], fmt::format("devices[{}]", i), d, why)) return std::nullopt;
        // Names are compared exactly, so two that differ in case count as distinct.
        for (const auto& other : set.devices) {
            if (other.info.name == d.info.name) {
                if (why != nullptr) *why = fmt::format("devices[{}]: the name \"{}\" is taken", i, d.info.name);
                return std::nullopt;
            }
        }
        set.devices.push_back(std::move(d));
    }
    return set;
}

std::optional<SimDeviceSet> parseDeviceSetText(std::string_view bytes, std::string* why) {
    foundation::Error error;
    auto v = foundation::plist::parse(bytes, &error);
    if (!v) {
        if (why != nullptr) *why = "not a property list: " + error.message;
        return std::nullopt;
    }
    return parseDeviceSet(*v, why);
}

SimDeviceSet builtInDeviceSet() {
    std::string why;
    auto set = parseDeviceSetText(kBuiltInDeviceSet, &why);
    if (!set) {
        // The built-in set is checked by the tests; this cannot happen in a build that passed them.
        diagnostic("simulated scanner: the built-in device set is invalid: " + why);
        return {};
    }
    return *set;
}

// An unset or empty variable selects the built-in set. A path that fails to load gives no devices
// and does not fall back to the built-in set, so a mistake in the file shows up.
SimDeviceSet deviceSetFromEnvironment() {
    const char* path = std::getenv("ORBELLINA_SIMSCANNER");
    if (path == nullptr || *path == '\0') return builtInDeviceSet();
    foundation::Error error;
    auto v = foundation::plist::readFile(path, &error);
    std::string why;
    std::optional<SimDeviceSet> set;
    if (!v) {
        why = error.message.empty() ? "cannot be read" : error.message;
    } else {
        set = parseDeviceSet(*v, &why);
    }
    if (!set) {
        diagnostic(fmt::format("simulated scanner: ORBELLINA_SIMSCANNER={}: {}; no simulated devices", path, why));
        return {};
    }
    return *set;
}

}  // namespace imagecapture::sim
