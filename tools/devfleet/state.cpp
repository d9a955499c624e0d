/*
 * Holds the development server's record of enrollments, events and extensions, and can write it as
 * JSON. The find methods search enrollments_ one by one and return pointers into it, or nullptr.
 * record() stamps an event with the current UTC time and saves the whole record. snapshot() locks
 * mu_ around snapshotLocked(), but record() and save() do not lock, so their callers must already
 * hold mutex().
 */
#include "tools/devfleet/devfleet.h"

#include "internal/base/utctime.h"
#include "internal/platform/console.h"
#include "internal/platform/filesystem.h"

namespace nb::devfleet {

Enrollment* State::findByDeviceCode(const std::string& deviceCode) {
    for (auto& e : enrollments_) {
        // An empty query never matches, even an enrollment whose code is empty; the same holds for
        // the other two finds.
        if (!deviceCode.empty() && e.deviceCode == deviceCode) return &e;
    }
    return nullptr;
}

Enrollment* State::findByUserCode(const std::string& userCode) {
    for (auto& e : enrollments_) {
        if (!userCode.empty() && e.userCode == userCode) return &e;
    }
    return nullptr;
}

Enrollment* State::findByDeviceId(const std::string& deviceId) {
    for (auto& e : enrollments_) {
        if (!deviceId.empty() && e.deviceId == deviceId) return &e;
    }
    return nullptr;
}

void State::record(json::Value event) {
    json::Value stamped = json::Value::object();
    // The stamp is written first, so an event that carries its own "time" key overwrites it.
    stamped["time"] = nb::formatUtcSeconds(std::chrono::system_clock::now());
    for (auto it = event.begin(); it != event.end(); ++it) stamped[it.key()] = it.value();
    events_.push_back(std::move(stamped));
    // Each event rewrites the whole file.
    save();
}

// The caller must hold mu_.
json::Value State::snapshotLocked() const {
    json::Value s = json::Value::object();
    s["origin"] = origin_;
    s["apiOrigin"] = apiOrigin_;
    json::Value list = json::Value::array();
    for (const auto& e : enrollments_) {
        json::Value v = json::Value::object();
        v["sessionId"] = e.sessionId;
        v["deviceCode"] = e.deviceCode;
        v["userCode"] = e.userCode;
        v["status"] = e.status;
        v["polls"] = e.polls;
        v["expiresAt"] = e.expiresAt;
        v["codeChallenge"] = e.codeChallenge;
        v["installerPublicKey"] = e.installerPublicKey;
        v["inventory"] = e.inventory;
        // The issued credentials in the clear: the end-to-end audit searches the station for
        // them. The file is owner-only and this is a development server.
        v["deviceId"] = e.deviceId;
        v["deviceToken"] = e.deviceToken;
        v["hmacSecret"] = e.hmacSecret;
        v["smaartPassword"] = e.smaartPassword;
        list.push_back(std::move(v));
    }
    s["enrollments"] = std::move(list);
    s["events"] = events_;
    s["extensions"] = extensions_;
    return s;
}

json::Value State::snapshot() {
    std::lock_guard lock(mu_);
    return snapshotLocked();
}

void State::save() {
    // Without a state file nothing is written.
    if (file_.empty()) return;
    // Best effort: a development server keeps serving when its record cannot be written,
    // but says so.
    auto st = platform::replaceFile(file_, json::encode(snapshotLocked(), {.indent = 2}) + "\n", platform::Access::currentUserOnly);
    if (!st.ok()) platform::systemConsole().err("devfleet: write state file: " + st.error().message());
}

}  // namespace nb::devfleet
