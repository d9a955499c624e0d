// The computer's certificate stores of the station simulator. A store is the folder
// state/certstore/STORE under NORBANTIS_SIM_ROOT (certutil.exe's stand-in fills it): each
// certificate is THUMBPRINT.cer, its SHA-1 thumbprint in upper-case hex as Windows shows it.
// The enhanced-key-usage property of an entry is THUMBPRINT.eku beside it, one object
// identifier a line; certutil's stand-in drops it when it replaces the certificate, as
// certutil's -addstore -f adds a fresh entry without the old one's properties.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>

#include "internal/base/codec.h"
#include "internal/base/strings.h"
#include "internal/platform/certstore.h"
#include "internal/platform/environment.h"
#include "internal/platform/filesystem.h"
#include "internal/platform/sha1.h"

namespace nb::platform::certstore {

namespace {

// The system stores keep their own spelling; names compare without letter case.
constexpr std::array<std::string_view, 7> kSystemStores = {"Root", "AuthRoot", "CA", "My", "TrustedPublisher",
                                                           "TrustedPeople", "Disallowed"};

Result<std::filesystem::path> entryPath(std::string_view store, std::span<const std::uint8_t> der) {
    auto root = systemEnvironment().get("NORBANTIS_SIM_ROOT");
    if (!root || root->empty()) {
        return Error("certificate stores are unavailable: NORBANTIS_SIM_ROOT is not set", ErrorKind::NotFound);
    }
    std::string name(store);
    for (auto known : kSystemStores) {
        if (str::equalFoldAscii(name, known)) name = known;
    }
    if (!str::isPlainName(name, 64)) return Error("certificate store name \"" + str::withoutControls(store) + "\" is invalid");
    std::string thumbprint = codec::hexEncode(sha1(der));
    std::transform(thumbprint.begin(), thumbprint.end(), thumbprint.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    auto path = std::filesystem::path(*root) / "state" / "certstore" / name / (thumbprint + ".cer");
    auto held = readFile(path);
    if (!held || *held != std::string_view(reinterpret_cast<const char*>(der.data()), der.size())) {
        return Error("the certificate " + thumbprint + " is not in the store " + name, ErrorKind::NotFound);
    }
    return path;
}

std::filesystem::path propertyPath(std::filesystem::path entry) { return entry.replace_extension(".eku"); }

class SimulatedStores final : public Stores {
public:
    Status limitPurposes(std::string_view store, std::span<const std::uint8_t> der,
                         std::span<const std::string_view> purposes) override {
        std::string text;
        for (auto oid : purposes) {
            if (!isObjectIdentifier(oid)) return Error("limit certificate purposes: \"" + str::withoutControls(oid) + "\" is not an object identifier");
            text.append(oid).push_back('\n');
        }
        if (purposes.empty()) return Error("limit certificate purposes: no purpose given");
        auto entry = entryPath(store, der);
        if (!entry) return Error::wrap("limit certificate purposes: %w", entry.error());
        // Only an administrator may change the computer's stores.
        if (::geteuid() != 0) return Error("limit certificate purposes in " + std::string(store) + ": Access is denied.");
        if (auto st = replaceFile(propertyPath(*entry), text, Access::inherited); !st) {
            return Error::wrap("limit certificate purposes: %w", st.error());
        }
        auto back = this->purposes(store, der);
        if (!back) return Error::wrap("limit certificate purposes: read back: %w", back.error());
        if (!std::equal(back->begin(), back->end(), purposes.begin(), purposes.end())) {
            return Error("limit certificate purposes: the store does not show the purposes just set");
        }
        return {};
    }

    Result<std::vector<std::string>> purposes(std::string_view store, std::span<const std::uint8_t> der) override {
        auto entry = entryPath(store, der);
        if (!entry) return entry.error();
        auto text = readFile(propertyPath(*entry));
        if (!text) {
            if (text.error().is(ErrorKind::NotFound)) return std::vector<std::string>{};
            return text.error();
        }
        std::vector<std::string> out;
        for (auto& line : str::split(*text, '\n')) {
            if (!line.empty()) out.push_back(std::move(line));
        }
        return out;
    }
};

}  // namespace

Stores& systemStores() {
    static SimulatedStores stores;
    return stores;
}

}  // namespace nb::platform::certstore
