/*
 * Holds settings of network devices and converts them between property-list dictionaries, nested
 * Apple event lists and C++ records. A Kelvo_ICANWSelect holds shared Kelvo_ICADevice records and
 * leaves each device's conversion to that record. Its two update methods compare it with a stored
 * selection, pairing devices by bonjourName, to stamp push dates and switch off competing pulls.
 * Kelvo_ConnectDevice is a separate record that goes to and from dictionaries only.
 * Kelvo_ICASupport, shared by the whole process, reads the supported models from the driver
 * folders once and keeps them.
 */
#include "lorrow/nw_records.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <ctime>

#include "dispatch/clock.h"
#include "foundation/paths.h"

namespace ae = appleevents;
using foundation::Value;

namespace {

// A missing key and a value of another type both give nullptr, so callers treat them alike.
const std::string* stringAt(const Value* dict, const char* key) {
    const Value* v = dict->find(key);
    return v != nullptr ? v->asString() : nullptr;
}

// NSNumber's boolValue: a boolean, or a number other than 0.
bool boolAt(const Value* dict, const char* key) {
    const Value* v = dict->find(key);
    if (v == nullptr) return false;
    if (auto b = v->asBool()) return *b;
    if (auto i = v->asInteger()) return *i != 0;
    if (auto r = v->asReal()) return *r != 0;
    return false;
}

// Booleans count as 1 or 0. A missing key gives 0 too, so the caller cannot tell it from a stored
// 0.
std::int64_t integerAt(const Value* dict, const char* key) {
    const Value* v = dict->find(key);
    if (v == nullptr) return 0;
    if (auto i = v->asInteger()) return *i;
    if (auto b = v->asBool()) return *b ? 1 : 0;
    return 0;
}

// The caller must have checked the length, as s[i] is not bounds-checked. *out is written only
// when all n characters are digits. For "2024-03" with at 5 and n 2, v goes from 0 to 0 to 3.
bool digits(const std::string& s, std::size_t at, std::size_t n, int* out) {
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
        v = v * 10 + (s[i] - '0');
    }
    *out = v;
    return true;
}

std::string optText(const std::optional<std::string>& s) { return s ? *s : "(null)"; }

}  // namespace

// ---- Kelvo_ICADevice ----------------------------------------------------------------

Kelvo_ICADevice Kelvo_ICADevice::initWithDictionary(const Value* dict) {
    Kelvo_ICADevice d;
    // Anything but a dictionary gives a default record, not an error.
    if (dict == nullptr || dict->asDictionary() == nullptr) return d;
    if (const auto* s = stringAt(dict, "modelName")) d.modelName = *s;
    if (const auto* s = stringAt(dict, "bonjourName")) d.bonjourName = *s;
    d.nwConnect = boolAt(dict, "nwConnect");
    d.nwPull = boolAt(dict, "nwPull");
    d.nwPush = boolAt(dict, "nwPush");
    // Text that does not parse leaves the date unset, just like a missing key.
    if (const auto* s = stringAt(dict, "nwPushLatest")) d.nwPushLatest = convertDateFromString(*s);
    d.interface = integerAt(dict, "interface");
    if (const auto* s = stringAt(dict, "uuid")) d.uuid = *s;
    // Narrowed to 32 bits: a stored 4294967295 becomes -1 and is later written back as -1.
    d.usbLocationID = static_cast<std::int32_t>(integerAt(dict, "usbLocationID"));
    return d;
}

// Unset texts are left out, so that reading the dictionary back finds them unset again and not
// empty.
Value Kelvo_ICADevice::dictionaryRepresentation() const {
    Value d{Value::Dictionary{}};
    if (modelName) d.set("modelName", *modelName);
    if (bonjourName) d.set("bonjourName", *bonjourName);
    d.set("nwConnect", nwConnect);
    d.set("nwPull", nwPull);
    d.set("nwPush", nwPush);
    if (auto text = convertStringFromDate(nwPushLatest)) d.set("nwPushLatest", *text);
    std::int64_t iface = 0;
    // The number is worked out afresh, not copied: 0 stays 0, and since isEnableTarnScan returns
    // true for each model, an interface of 1 is written as 2. The Apple event form sends the
    // member unchanged.
    if (interface != 0) iface = Kelvo_ICASupport::sharedInstance().isEnableTarnScan(modelName.value_or("")) ? 2 : 1;
    d.set("interface", iface);
    if (uuid) d.set("uuid", *uuid);
    d.set("usbLocationID", static_cast<std::int64_t>(usbLocationID));
    return d;
}

// Builds a list around one list of nine items, in the order in which initWithAppleEventDescriptor
// reads them by position. Adding or moving an item means changing both methods.
ae::Descriptor Kelvo_ICADevice::appleEventDescriptorRepresentation() const {
    ae::Descriptor items = ae::Descriptor::list();
    // A device whose push was never switched on has no date: it goes out with an
    // empty date text, so that the agent's copy keeps it. Without a name or
    // uuid its item list stays empty.
    const auto date = nwPushLatest ? convertStringFromDate(nwPushLatest) : std::optional<std::string>("");
    // All nine or none, because a gap would shift the later positions. The date is also missing
    // here when a set date could not be turned into text; the reader then rejects the device for
    // having fewer than nine items.
    if (modelName && bonjourName && date && uuid) {
        items.insertDescriptor(ae::Descriptor::utf8(*modelName));
        items.insertDescriptor(ae::Descriptor::utf8(*bonjourName));
        items.insertDescriptor(ae::Descriptor::boolean(nwConnect));
        items.insertDescriptor(ae::Descriptor::boolean(nwPull));
        items.insertDescriptor(ae::Descriptor::boolean(nwPush));
        items.insertDescriptor(ae::Descriptor::utf8(*date));
        items.insertDescriptor(ae::Descriptor::int32(static_cast<std::int32_t>(interface)));
        items.insertDescriptor(ae::Descriptor::utf8(*uuid));
        items.insertDescriptor(ae::Descriptor::int32(usbLocationID));
    }
    ae::Descriptor device = ae::Descriptor::list();
    device.insertDescriptor(std::move(items));
    return device;
}

std::optional<Kelvo_ICADevice> Kelvo_ICADevice::initWithAppleEventDescriptor(const ae::Descriptor& d) {
    const ae::Descriptor* items = d.descriptorAtIndex(1);
    // This check must come first, because the reads by position below dereference their results
    // without a null test. Positions start at 1, and items after the ninth are ignored.
    if (items == nullptr || items->numberOfItems() < 9) return std::nullopt;
    auto at = [items](long i) { return items->descriptorAtIndex(i); };
    const auto model = at(1)->stringValue();
    const auto bonjour = at(2)->stringValue();
    const auto connect = at(3)->booleanValue();
    const auto pull = at(4)->booleanValue();
    const auto push = at(5)->booleanValue();
    const auto dateText = at(6)->stringValue();
    const auto iface = at(7)->int32Value();
    const auto uuidText = at(8)->stringValue();
    const auto location = at(9)->int32Value();
    if (!model || !bonjour || !connect || !pull || !push || !dateText || !iface || !uuidText || !location) {
        return std::nullopt;
    }
    const auto date = convertDateFromString(*dateText);
    // Empty text means no date and passes. Other text that does not parse rejects the whole
    // device, whereas initWithDictionary would only drop the date.
    if (!date && !dateText->empty()) return std::nullopt;
    Kelvo_ICADevice dev;
    dev.modelName = *model;
    dev.bonjourName = *bonjour;
    dev.nwConnect = *connect;
    dev.nwPull = *pull;
    dev.nwPush = *push;
    dev.nwPushLatest = date;
    dev.interface = *iface;
    dev.uuid = *uuidText;
    dev.usbLocationID = *location;
    return dev;
}

// Stamps the current time if push is on and was not on before, or if pull went from off to on
// while push is on. With push on in both records and pull unchanged, the old date stays.
bool Kelvo_ICADevice::updateNWPushLatest(const Kelvo_ICADevice* previous) {
    const bool switchedOn = nwPush && (previous == nullptr || !previous->nwPush || (!previous->nwPull && nwPull));
    if (!switchedOn) return false;
    // Cut to whole seconds because the text form has no fraction; a finer time would come back
    // different after saving.
    nwPushLatest = std::chrono::time_point_cast<std::chrono::seconds>(dispatch::wallNow());
    return true;
}

// Accepts only the 24-character form that convertStringFromDate writes. The length is tested
// first, which keeps the indexed reads inside the string.
std::optional<Kelvo_ICADevice::Date> Kelvo_ICADevice::convertDateFromString(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    const std::string& s = *text;
    // yyyy-MM-ddTHH:mm:ss+hhmm
    if (s.size() != 24 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':' ||
        (s[19] != '+' && s[19] != '-')) {
        return std::nullopt;
    }
    int y, mo, d, h, mi, se, oh, om;
    if (!digits(s, 0, 4, &y) || !digits(s, 5, 2, &mo) || !digits(s, 8, 2, &d) || !digits(s, 11, 2, &h) ||
        !digits(s, 14, 2, &mi) || !digits(s, 17, 2, &se) || !digits(s, 20, 2, &oh) || !digits(s, 22, 2, &om)) {
        return std::nullopt;
    }
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 59 || oh > 23 || om > 59) {
        return std::nullopt;
    }
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = se;
    // timegm takes the fields as UTC and normalises them in tm. 31 April becomes 1 May, so tm_mday
    // is 1 and no longer equals d; the comparison therefore has to follow the call.
    const std::time_t asUtc = ::timegm(&tm);
    if (tm.tm_mday != d || tm.tm_mon != mo - 1) return std::nullopt;  // 31 April and the like
    // The offset says how far the written time is ahead of UTC, so it is subtracted: 10:00:00+0900
    // gives 36000 - 32400 = 3600, or 01:00 UTC.
    const long offset = (oh * 3600L + om * 60L) * (s[19] == '-' ? -1 : 1);
    // A time point counts nanoseconds in 64 bits: about the years 1678 to 2262.
    const std::time_t t = asUtc - offset;
    // Tested before from_time_t, whose change to a finer unit could overflow. The limit is about
    // 285 years either side of 1970.
    if (t < -9'000'000'000LL || t > 9'000'000'000LL) return std::nullopt;
    return std::chrono::system_clock::from_time_t(t);
}

// Writes the moment in the machine's current time zone. A date read with another offset may come
// out as different text, yet it names the same second.
std::optional<std::string> Kelvo_ICADevice::convertStringFromDate(const std::optional<Date>& date) {
    if (!date) return std::nullopt;
    const std::time_t t = std::chrono::system_clock::to_time_t(*date);
    std::tm tm{};
    if (::localtime_r(&t, &tm) == nullptr) return std::nullopt;
    char buf[64];
    // Numbers only: the same in every locale.
    if (std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &tm) == 0) return std::nullopt;
    std::string out = buf;
    // 19 characters of date and time plus 5 of offset make 24, the one length
    // convertDateFromString accepts.
    if (out.size() != 24) return std::nullopt;  // years outside 0000-9999
    return out;
}

// Sorts newest first: a negative result puts this device before other. Devices without a date come
// last and are equal among themselves.
int Kelvo_ICADevice::compareByDate(const Kelvo_ICADevice& other) const {
    if (nwPushLatest && other.nwPushLatest) {
        if (*nwPushLatest > *other.nwPushLatest) return -1;
        if (*nwPushLatest < *other.nwPushLatest) return 1;
        return 0;
    }
    if (other.nwPushLatest) return 1;
    if (nwPushLatest) return -1;
    return 0;
}

std::string Kelvo_ICADevice::description() const {
    return fmt::format(
        "<Kelvo_ICADevice: {} modelName: {} bonjourName: {} nwConnect: {} nwPull: {} nwPush: {} nwPushLatest: {} "
        "interface: {} uuid: {}>",
        static_cast<const void*>(this), optText(modelName), optText(bonjourName), nwConnect ? 1 : 0, nwPull ? 1 : 0,
        nwPush ? 1 : 0, optText(convertStringFromDate(nwPushLatest)), interface, optText(uuid));
}

// ---- Kelvo_ICANWSelect --------------------------------------------------------------

Kelvo_ICANWSelect Kelvo_ICANWSelect::initWithDictionary(const Value* dict) {
    Kelvo_ICANWSelect s;
    if (dict == nullptr || dict->asDictionary() == nullptr) return s;
    s.nwAllPush = boolAt(dict, "nwAllPush");
    // nwDevices stays unset when the key is missing or holds no array, which is not the same as an
    // empty list. An entry that is no dictionary still adds a default device.
    if (const Value* list = dict->find("nwDevices"); list != nullptr && list->asArray() != nullptr) {
        std::vector<std::shared_ptr<Kelvo_ICADevice>> devices;
        for (const Value& v : *list->asArray()) {
            devices.push_back(std::make_shared<Kelvo_ICADevice>(Kelvo_ICADevice::initWithDictionary(&v)));
        }
        s.nwDevices = std::move(devices);
    }
    return s;
}

std::optional<Kelvo_ICANWSelect> Kelvo_ICANWSelect::initWithContentsOfURL(const std::filesystem::path& url) {
    const auto root = foundation::plist::readFile(url);
    // Unlike initWithDictionary, this tells a file that cannot be used from one that merely has no
    // settings.
    if (!root || root->asDictionary() == nullptr) return std::nullopt;
    return initWithDictionary(&*root);
}

Kelvo_ICANWSelect Kelvo_ICANWSelect::initWithAppleEventDescriptor(const ae::Descriptor& prdt) {
    Kelvo_ICANWSelect s;
    s.nwAllPush = false;
    const ae::Descriptor* selection = prdt.descriptorAtIndex(1);
    const ae::Descriptor* flag = selection != nullptr ? selection->descriptorAtIndex(1) : nullptr;
    const ae::Descriptor* list = selection != nullptr ? selection->descriptorAtIndex(2) : nullptr;
    // The selection holds the flag at position 1 and the device list at position 2. If either is
    // unusable, the result has push off and nwDevices unset; otherwise nwDevices is set, even if
    // it ends up empty.
    if (flag == nullptr || !flag->booleanValue() || list == nullptr || !list->isList()) return s;
    s.nwAllPush = *flag->booleanValue();
    std::vector<std::shared_ptr<Kelvo_ICADevice>> devices;
    for (long i = 1; i <= list->numberOfItems(); ++i) {
        // A device the sender could not give whole is skipped, not read as zeros.
        if (auto d = Kelvo_ICADevice::initWithAppleEventDescriptor(*list->descriptorAtIndex(i))) {
            devices.push_back(std::make_shared<Kelvo_ICADevice>(std::move(*d)));
        }
    }
    s.nwDevices = std::move(devices);
    return s;
}

Value Kelvo_ICANWSelect::dictionaryRepresentation() const {
    Value d{Value::Dictionary{}};
    d.set("nwAllPush", nwAllPush);
    Value::Array devices;
    // An unset list is written as an empty array, so after reading back it is set but empty.
    if (nwDevices) {
        for (const auto& dev : *nwDevices) {
            if (dev) devices.push_back(dev->dictionaryRepresentation());
        }
    }
    d.set("nwDevices", Value(std::move(devices)));
    return d;
}

ae::Descriptor Kelvo_ICANWSelect::appleEventDescriptorRepresentation() const {
    ae::Descriptor devices = ae::Descriptor::list();
    if (nwDevices) {
        for (const auto& dev : *nwDevices) {
            if (dev) devices.insertDescriptor(dev->appleEventDescriptorRepresentation());
        }
    }
    ae::Descriptor selection = ae::Descriptor::list();
    // The flag goes in before the devices because the reader finds both by position. The outer
    // list is the layer that its first descriptorAtIndex(1) takes off.
    selection.insertDescriptor(ae::Descriptor::boolean(nwAllPush));
    selection.insertDescriptor(std::move(devices));
    ae::Descriptor outer = ae::Descriptor::list();
    outer.insertDescriptor(std::move(selection));
    return outer;
}

bool Kelvo_ICANWSelect::writeToURL(const std::filesystem::path& url) const {
    return foundation::plist::writeFile(url, dictionaryRepresentation());
}

// Lets each device compare itself with its stored partner. Dates are changed in place, so other
// holders of the shared records see them too.
bool Kelvo_ICANWSelect::updateNWPushLatest(const Kelvo_ICANWSelect& stored) {
    bool result = false;
    if (!nwDevices) return false;
    for (const auto& dev : *nwDevices) {
        bool matched = false;
        if (stored.nwDevices && dev->bonjourName) {
            for (const auto& old : *stored.nwDevices) {
                if (old->bonjourName == dev->bonjourName) {
                    result = dev->updateNWPushLatest(old.get());
                    matched = true;
                }
            }
        }
        // A device with no stored partner, or no bonjourName to find one by, counts as new and
        // gets a date if its push is on.
        if (!matched) result = dev->updateNWPushLatest(nullptr);
    }
    return result;
}

// Lets a newly switched-on pull replace an older one for the same model. Say A was stored as
// pulling and B not, both have one modelName, and both are on now: B is newly on, so A is switched
// off and the result is true.
bool Kelvo_ICANWSelect::updateNWPull(const Kelvo_ICANWSelect& stored) {
    if (!nwDevices) return false;
    std::vector<std::shared_ptr<Kelvo_ICADevice>> switchedOn;
    for (const auto& dev : *nwDevices) {
        if (!dev->nwPull) continue;
        const Kelvo_ICADevice* old = nullptr;
        if (stored.nwDevices && dev->bonjourName) {
            for (const auto& s : *stored.nwDevices) {
                if (s->bonjourName == dev->bonjourName) {
                    old = s.get();
                    break;
                }
            }
        }
        // Collected before any flag changes, so the choice rests on the flags as they were passed
        // in.
        if (old == nullptr || !old->nwPull) switchedOn.push_back(dev);
    }
    bool changed = false;
    for (const auto& on : switchedOn) {
        for (const auto& other : *nwDevices) {
            // Entries with the same bonjourName count as the same device and are left alone.
            if (other != on && other->nwPull && other->modelName == on->modelName &&
                other->bonjourName != on->bonjourName) {
                other->nwPull = false;
                changed = true;
            }
        }
    }
    return changed;
}

std::string Kelvo_ICANWSelect::description() const {
    std::string list = "(";
    if (nwDevices) {
        for (const auto& d : *nwDevices) list += "\n    " + d->description();
    }
    return fmt::format("<Kelvo_ICANWSelect: {} nwAllPush: {} nwDevices: {}\n)>", static_cast<const void*>(this),
                       nwAllPush ? 1 : 0, list);
}

// ---- Kelvo_ConnectDevice ------------------------------------------------------------

Kelvo_ConnectDevice Kelvo_ConnectDevice::initWithModelName(std::string modelName, std::int64_t interface,
                                                           foundation::PlistDate connectLatest, Value capabilities) {
    // Values are taken as given; isComplete does the checking.
    Kelvo_ConnectDevice d;
    d.modelName = std::move(modelName);
    d.interface = interface;
    d.connectLatest = connectLatest;
    d.capabilities = std::move(capabilities);
    return d;
}

std::optional<Kelvo_ConnectDevice> Kelvo_ConnectDevice::initWithDictionary(const Value* dict) {
    // This is the one case that fails. A field that is missing or has the wrong type keeps its
    // default, so ask isComplete before relying on the record.
    if (dict == nullptr || dict->asDictionary() == nullptr) return std::nullopt;
    Kelvo_ConnectDevice d;
    if (const auto* m = stringAt(dict, "modelName")) d.modelName = *m;
    if (const Value* i = dict->find("interface"); i != nullptr && i->asInteger()) d.interface = *i->asInteger();
    if (const Value* t = dict->find("connectLatest"); t != nullptr && t->asDate()) d.connectLatest = *t->asDate();
    if (const Value* c = dict->find("capabilities"); c != nullptr && c->asDictionary() != nullptr) d.capabilities = *c;
    return d;
}

// The dictionary test is needed because initWithModelName accepts a Value of another kind.
bool Kelvo_ConnectDevice::isComplete() const {
    return modelName && !modelName->empty() && interface >= 0 && connectLatest && capabilities &&
           capabilities->asDictionary() != nullptr;
}

// Incomplete records can be written too. The interface goes out as it stands, without the
// recalculation done for Kelvo_ICADevice.
Value Kelvo_ConnectDevice::dictionaryRepresentation() const {
    Value d{Value::Dictionary{}};
    if (modelName) d.set("modelName", *modelName);
    d.set("interface", interface);
    if (connectLatest) d.set("connectLatest", *connectLatest);
    if (capabilities) d.set("capabilities", *capabilities);
    return d;
}

// ---- Kelvo_ICASupport ---------------------------------------------------------------

Kelvo_ICASupport& Kelvo_ICASupport::sharedInstance() {
    // Never deleted, so the reference stays valid even while static objects are destroyed at exit.
    static Kelvo_ICASupport* s = new Kelvo_ICASupport();
    return *s;
}

bool Kelvo_ICASupport::isEnableTarnScan(const std::string&) const { return true; }

std::filesystem::path Kelvo_ICASupport::driversFolder() {
    return foundation::Paths::resourcesFolder() / "Image Capture" / "Devices";
}

const std::vector<Kelvo_ICASupportDevice>& Kelvo_ICASupport::arrayOrbelleSupportDevices() {
    // The folder is read once, even if several threads call at the same time. Drivers installed
    // later are not seen by this object.
    std::call_once(once_, [this] { devices_ = readSupportDevices(driversFolder()); });
    return devices_;
}

std::vector<Kelvo_ICASupportDevice> Kelvo_ICASupport::readSupportDevices(const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    std::vector<Kelvo_ICASupportDevice> out;
    std::error_code ec;
    std::vector<fs::path> drivers;
    // A folder that cannot be opened gives an empty list, not an error.
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::string name = it->path().filename().string();
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        // rfind from position 0 tests just the start of the name, which is in lower case by now,
        // so the case used on disk does not matter.
        if (name.rfind("vessa zuvscanner", 0) == 0 && it->is_directory(ec)) drivers.push_back(it->path());
    }
    // Directory order is unspecified; sorting keeps the driver order the same from run to run. A
    // model listed by two drivers appears twice in the result.
    std::sort(drivers.begin(), drivers.end());
    for (const auto& dir : drivers) {
        const auto root = foundation::plist::readFile(dir / "Contents" / "Resources" / "VessaDevice.plist");
        if (!root || root->asDictionary() == nullptr) continue;
        for (const auto& [model, entry] : *root->asDictionary()) {
            const Value* sdl = entry.find("KelvSDL");
            // For Orbelle only the presence of the key counts, not its value.
            if (model.empty() || sdl == nullptr || sdl->find("Orbelle") == nullptr) continue;
            const Value* year = sdl->find("LLD_YEAR");
            // Negative years are refused before the unsigned cast, which would turn -1 into a huge
            // number.
            if (year == nullptr || !year->asInteger() || *year->asInteger() < 0) continue;
            Kelvo_ICASupportDevice d;
            d.modelName = model;
            d.lld_year = static_cast<std::uint64_t>(*year->asInteger());
            if (const Value* v = sdl->find("VSXMPU")) d.vsxmpu = *v;
            out.push_back(std::move(d));
        }
    }
    return out;
}
