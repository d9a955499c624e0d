/*
 * Decodes the updater's trust document. parseTrust reads one JSON object, refuses text after it,
 * copies the known members through an ObjectReader that rejects any other, then turns the PEM
 * texts into raw Ed25519 keys and folds the lists into sets and the fingerprint to lower case.
 * loadTrust only adds reading the file and the "read update trust:" prefix on a read error.
 */
#include "internal/windowsupdate/trust.h"

#include "internal/base/json.h"
#include "internal/base/pem.h"
#include "internal/base/strings.h"
#include "internal/platform/ed25519.h"
#include "internal/platform/filesystem.h"

namespace nb::windowsupdate {

namespace {

// The first PEM block of the text, whatever its type and whatever surrounds it, must hold
// an Ed25519 SubjectPublicKeyInfo; the key parser's own failures pass through.
Result<std::vector<std::uint8_t>> parsePublicKeyPem(std::string_view text) {
    auto block = pem::decode(text);
    if (!block) return Error("public key PEM is invalid");
    return platform::ed25519::publicKeyFromSpki(block->bytes);
}

}  // namespace

Result<Trust> parseTrust(std::string_view text) {
    auto doc = json::parseFirst(text);
    if (!doc.ok()) return doc.error();
    // parseFirst accepts a leading value and ignores the rest, so this check is what refuses a
    // second object or stray text after the first.
    if (!json::onlyWhiteSpaceFrom(text, json::firstValueEnd(text))) return Error("JSON contains trailing content");

    std::string currentPem, nextPem;
    std::vector<std::string> revokedKeys, revokedReleases;
    Trust trust;
    json::ObjectReader reader(*doc);
    reader.text("currentKeyId", trust.currentKeyId)
        .text("currentPublicKeyPem", currentPem)
        .text("nextKeyId", trust.nextKeyId)
        .text("nextPublicKeyPem", nextPem)
        .textList("revokedKeyIds", revokedKeys)
        .textList("revokedReleaseIds", revokedReleases)
        .text("authenticodeSignerFingerprint", trust.authenticodeSignerFingerprint)
        .rejectUnknown();
    NB_TRY(reader.status());

    auto current = parsePublicKeyPem(currentPem);
    if (!current.ok()) return current.error();
    trust.currentPublicKey = std::move(*current);
    // Only the next key may be blank, meaning none; a blank or missing current key stays empty and
    // fails above as invalid PEM.
    if (!str::isBlank(nextPem)) {
        auto next = parsePublicKeyPem(nextPem);
        if (!next.ok()) return next.error();
        trust.nextPublicKey = std::move(*next);
    }
    // The sets drop duplicate ids but keep texts exact, so "0.1.0" and "0.1.0 " stay two entries.
    trust.revokedKeyIds.insert(revokedKeys.begin(), revokedKeys.end());
    trust.revokedReleaseIds.insert(revokedReleases.begin(), revokedReleases.end());
    trust.authenticodeSignerFingerprint = str::toLowerAscii(trust.authenticodeSignerFingerprint);
    return trust;
}

Result<Trust> loadTrust(const std::filesystem::path& path) {
    auto text = platform::readFile(path);
    if (!text.ok()) return Error::wrap("read update trust: %w", text.error());
    return parseTrust(*text);
}

}  // namespace nb::windowsupdate
