/*
 * Turns a dictionary value into a SimScript and refuses the whole script at the first bad entry.
 * The parser walks the entries once and hands most of them to a typed helper, which checks kind
 * and range before it writes the field. The helpers share one convention: on failure they return
 * false and leave the reason in the caller's string. Keys that are absent leave the SimScript
 * defaults standing. Each key is checked by itself, so no rule here spans two keys.
 */
#include "imagecapture/sim/script.h"

#include <fmt/format.h>

#include <cmath>

#include "imagecapture/driver_codes.h"

namespace imagecapture::sim {

namespace {

using foundation::Value;

// Returns false in every case, so a caller can store the reason and fail in one expression, as in
// "ok = fail(...)". A null pointer means the caller wants no reason.
bool fail(std::string* why, std::string what) {
    if (why != nullptr) *why = std::move(what);
    return false;
}

// An integer code or a name of the driver-code table.
bool code(const Value& v, const std::string& key, long& out, std::string* why) {
    if (auto i = v.asInteger()) {
        // Both ends are accepted, and the check comes before the narrowing to long. An integer 0
        // passes here, which lets a list of codes hold a "no error" entry.
        if (*i < -100000 || *i > 100000) return fail(why, "\"" + key + "\" is out of range");
        out = static_cast<long>(*i);
        return true;
    }
    if (const auto* s = v.asString()) {
        out = driverCodeByName(*s);
        // The lookup's 0 is taken as "no such name", so success can be written as a number but not
        // as a name.
        return out != 0 || fail(why, "\"" + key + "\" names no driver code");
    }
    return fail(why, "\"" + key + "\" is not a code");
}

// Both bounds belong to the range, and the output is left untouched on failure. The check runs on
// the wide integer, so the cast to int cannot cut off a value.
bool integer(const Value& v, const std::string& key, int& out, int lo, int hi, std::string* why) {
    auto i = v.asInteger();
    if (!i || *i < lo || *i > hi) return fail(why, fmt::format("\"{}\" is not an integer in {}..{}", key, lo, hi));
    out = static_cast<int>(*i);
    return true;
}

bool boolean(const Value& v, const std::string& key, bool& out, std::string* why) {
    auto b = v.asBool();
    if (!b) return fail(why, "\"" + key + "\" is not a boolean");
    out = *b;
    return true;
}

bool seconds(const Value& v, const std::string& key, double& out, std::string* why) {
    auto d = v.asReal();
    // The finite test is needed for NaN, which would pass both comparisons because each of them is
    // false for it.
    if (!d || !std::isfinite(*d) || *d < 0 || *d > 3600) return fail(why, "\"" + key + "\" is not 0..3600 seconds");
    out = *d;
    return true;
}

}  // namespace

// Returns nothing on failure, with the reason in the string if one was given. A partly filled
// script never reaches the caller.
std::optional<SimScript> parseScript(const Value& v, std::string* why) {
    const auto* dict = v.asDictionary();
    if (dict == nullptr) {
        fail(why, "script is not a dictionary");
        return std::nullopt;
    }
    SimScript s;
    for (const auto& [key, value] : *dict) {
        bool ok = true;
        if (key == "openErrors") {
            const auto* a = value.asArray();
            if (a == nullptr || a->size() > 100) {
                ok = fail(why, "\"openErrors\" is not a list of at most 100 codes");
            } else {
                for (const auto& e : *a) {
                    long c = 0;
                    // Assigns and tests in one step: the first bad code leaves the flag false and
                    // ends the loop, and the check after the key chain then rejects the script.
                    // Codes keep their list order, which matters because session opens use them up
                    // one by one.
                    if (!(ok = code(e, key, c, why))) break;
                    s.openErrors.push_back(c);
                }
            }
        } else if (key == "openAnsweredAfterReady") {
            ok = boolean(value, key, s.openAnsweredAfterReady, why);
        } else if (key == "delegateHeldFor") {
            ok = seconds(value, key, s.delegateHeldFor, why);
        } else if (key == "sessionHeldFor") {
            ok = seconds(value, key, s.sessionHeldFor, why);
        } else if (key == "selectUnitError") {
            ok = code(value, key, s.selectUnitError, why);
        } else if (key == "closeError") {
            ok = code(value, key, s.closeError, why);
        } else if (key == "failAtPage") {
            // The page keys accept 0, which matches no page because the scan counts pages from 1.
            ok = integer(value, key, s.failAtPage, 0, 10000, why);
        } else if (key == "failCode") {
            ok = code(value, key, s.failCode, why);
        } else if (key == "removeAtPage") {
            ok = integer(value, key, s.removeAtPage, 0, 10000, why);
        } else if (key == "hangAtPage") {
            ok = integer(value, key, s.hangAtPage, 0, 10000, why);
        } else if (key == "hangDeafToCancel") {
            ok = boolean(value, key, s.hangDeafToCancel, why);
        } else if (key == "withholdSourceType") {
            ok = boolean(value, key, s.withholdSourceType, why);
        } else if (key == "duplicateFileAtPage") {
            ok = integer(value, key, s.duplicateFileAtPage, 0, 10000, why);
        } else if (key == "damagedAtPage") {
            ok = integer(value, key, s.damagedAtPage, 0, 10000, why);
        } else if (key == "pauseAtPage") {
            // The limit is one above that of the other page keys, because a pause may also be set
            // after the last page: for a scan of 10000 pages that is 10001.
            ok = integer(value, key, s.pauseAtPage, 0, 10001, why);
        } else if (key == "keepRenderedPages") {
            ok = boolean(value, key, s.keepRenderedPages, why);
        } else if (key == "rawPages") {
            ok = boolean(value, key, s.rawPages, why);
        } else if (key == "sourceTypes") {
            const auto* a = value.asArray();
            if (a == nullptr || a->size() > 10000) {
                ok = fail(why, "\"sourceTypes\" is not a list of at most 10000 integers");
            } else {
                for (const auto& e : *a) {
                    auto i = e.asInteger();
                    if (!i || *i < 0 || *i > 0xFFFF) {
                        ok = fail(why, "\"sourceTypes\" holds a value outside 0..65535");
                        break;
                    }
                    // The position in the list is the page: the first entry belongs to page 1, the
                    // second to page 2.
                    s.sourceTypes.push_back(*i);
                }
            }
        } else if (key == "messages") {
            const auto* a = value.asArray();
            if (a == nullptr || a->size() > 100) {
                ok = fail(why, "\"messages\" is not a list of at most 100 messages");
            } else {
                for (const auto& e : *a) {
                    SimMessage m;
                    const Value* point = e.find("point");
                    const Value* page = e.find("page");
                    const Value* text = e.find("text");
                    const auto* d = e.asDictionary();
                    const std::string* p = point != nullptr ? point->asString() : nullptr;
                    const std::string* t = text != nullptr ? text->asString() : nullptr;
                    // The size test turns away unknown keys without listing them. With "page"
                    // present the dictionary must hold exactly 3 entries, otherwise 2, so "point",
                    // "text" and one stray key fail.
                    if (d == nullptr || p == nullptr || t == nullptr || t->size() > 1024 ||
                        d->size() != (page != nullptr ? 3u : 2u)) {
                        ok = fail(why, "a message needs \"point\" and \"text\" (and \"page\") only");
                        break;
                    }
                    if (*p == "start") {
                        m.point = MessagePoint::ScanStart;
                    } else if (*p == "before") {
                        m.point = MessagePoint::BeforePage;
                    } else if (*p == "after") {
                        m.point = MessagePoint::AfterPage;
                    } else if (*p == "end") {
                        m.point = MessagePoint::ScanEnd;
                    } else {
                        ok = fail(why, "a message's \"point\" is not start, before, after or end");
                        break;
                    }
                    // The page is optional for all four points; when given it must be at least 1.
                    if (page != nullptr && !(ok = integer(*page, "page", m.page, 1, 10000, why))) break;
                    m.text = *t;
                    s.messages.push_back(std::move(m));
                }
            }
        } else if (key == "mged") {
            const std::string* m = value.asString();
            static const std::pair<const char*, MgedReply> kinds[] = {
                {"dictionary", MgedReply::Dictionary}, {"old", MgedReply::OldEvent},
                {"empty", MgedReply::Empty},           {"garbage", MgedReply::Garbage},
                {"oversize", MgedReply::Oversize},     {"none", MgedReply::NoAnswer}};
            // Starts as a failure, so a value that is no string and a string that matches no name
            // both end in the same error.
            ok = false;
            for (const auto& [name, kind] : kinds) {
                if (m != nullptr && *m == name) {
                    s.mged = kind;
                    ok = true;
                }
            }
            if (!ok) fail(why, "\"mged\" is not dictionary, old, empty, garbage, oversize or none");
        } else if (key == "mgedDictionary") {
            ok = value.asDictionary() != nullptr || fail(why, "\"mgedDictionary\" is not a dictionary");
            // The value is kept whole and its contents are not checked here.
            if (ok) s.mgedDictionary = value;
        } else {
            ok = fail(why, "unknown script key \"" + key + "\"");
        }
        // The one exit for bad entries: each branch above only has to leave the flag false.
        if (!ok) return std::nullopt;
    }
    return s;
}

}  // namespace imagecapture::sim
