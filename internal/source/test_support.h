/*
 * Provides the data that profile tests share: a one-line wire fixture, the shipped commissioning
 * profile that vouches for it, and a dialogue script matching that profile's connection exchanges
 * with the password filled in. The evidence digest is computed from the fixture each time the
 * profile is built rather than written into the JSON, so the fixture and the digest that vouches
 * for it cannot drift apart.
 */
#pragma once

#include <string>

#include "internal/base/codec.h"
#include "internal/base/json.h"
#include "internal/platform/crypto.h"
#include "internal/source/dialogue.h"

namespace nb::source::testing {

// A wire fixture small enough to read in a failure message.
inline const std::string kWireFixture = "{\"capturedAt\":\"2026-07-27T12:36:11.2Z\",\"sample\":1}\n";

// The commissioning profile as the setup program ships it, vouching for kWireFixture.
inline json::Value shippedProfile() {
    // Parsed fresh on every call, so each caller may change its copy freely; fixtureSha256 is left
    // empty here and filled in below.
    json::Value p = json::Value::parse(R"({
  "profileVersion": 1,
  "profileId": "smaart-suite-9.1.6-commissioning-20260727",
  "product": "Smaart Suite",
  "builds": ["9.1.6"],
  "websocketPath": "/api/v4/",
  "connection": {
    "exchanges": [
      {"message": {"action": "get"}, "expect": {"response.authenticationRequired": true}},
      {"message": {"action": "set", "properties": [{"password": "${SMAART_API_PASSWORD}"}]},
       "expect": {"response.status": "good to go"}},
      {"message": {"action": "get", "target": "activeCalibratedInputs"}}
    ],
    "streamEndpointField": "response.devices.0.activeCalibratedChannels.0.streamEndpoint",
    "streamConnectMessages": [{"action": "set", "properties": [{"targetFPS": 5}]}]
  },
  "evidence": {
    "approvedBy": "Norbantis pilot observation 2026-07-27",
    "approvedForProduction": false,
    "capturedAt": "2026-07-27T12:41:11.15505Z",
    "comparisonDurationMinutes": 5,
    "fixtureSha256": "",
    "fixtureFile": "sanitized-wire-fixture.jsonl",
    "interoperabilityApprovalReference": "NB-P16-014J1 commissioning pilot; production 30-minute gate remains open",
    "maxObservedDeltaDb": 0.1
  },
  "event": {
    "timestampField": "timestamp", "meterIdField": "deviceName", "channelIdField": "channelName",
    "metricCollectionField": "metrics", "loggingActiveWhenConnected": true,
    "metrics": [{"normalizedKey": "splAFast", "sourceRawKey": "SPL A Fast", "jsonField": ""},
                {"normalizedKey": "splASlow", "sourceRawKey": "SPL A Slow", "jsonField": ""}]
  }
})");
    // Hex of the SHA-256 of the exact fixture bytes, trailing newline included, so a loader
    // hashing the file written from kWireFixture sees a match.
    p["evidence"]["fixtureSha256"] = codec::hexEncode(platform::crypto::sha256(codec::asBytes(kWireFixture)));
    return p;
}

// The shipped profile's dialogue as a ready script, with the password already in place.
inline DialogueScript commissioningScript(const std::string& password) {
    // Mirrors the three exchanges of shippedProfile: the first expects authenticationRequired, the
    // second expects "good to go" after the password is set, and the third expects nothing.
    DialogueScript s;
    s.websocketPath = "/api/v4/";
    s.exchanges = {
        {json::Value{{"action", "get"}}, {{"response.authenticationRequired", true}}},
        {json::Value{{"action", "set"}, {"properties", json::Value::array({{{"password", password}}})}},
         {{"response.status", "good to go"}}},
        {json::Value{{"action", "get"}, {"target", "activeCalibratedInputs"}}, {}},
    };
    s.streamEndpointField = "response.devices.0.activeCalibratedChannels.0.streamEndpoint";
    return s;
}

}  // namespace nb::source::testing
