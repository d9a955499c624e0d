#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/enrollmentclient/enrollmentclient.h"
#include "internal/platform/certstore.h"
#include "internal/platform/environment.h"
#include "internal/platform/clock.h"
#include "internal/platform/console.h"
#include "internal/platform/known_folder.h"
#include "internal/platform/process.h"
#include "internal/platform/station.h"
#include "internal/platform/x509.h"

// The setup program: one run elevates, enrolls the station, unpacks the payload set,
// verifies and imports the trust files, runs the installation script, registers the session
// task, applies the power policy and acknowledges the enrollment.
namespace nb::setup {

using enrollmentclient::Bootstrap;
using enrollmentclient::Inventory;
using enrollmentclient::PendingEnrollment;

// ---------------------------------------------------------------------------------------
// Build-time settings: fixed when the program is built, never read from the station.

struct Settings {
    std::string setupVersion;
    std::string productionOrigin;
    std::string releaseCurrentKeyId;
    std::string releaseNextKeyId;
    std::string fleetRootSha256;
    std::string trustedPublisherSha256;
    std::string releaseCurrentKeySha256;
    std::string releaseNextKeySha256;
    std::string authenticodeSignerFingerprint;
    // The fixed prefix every device token begins with; a failure text that holds it is
    // never shown.
    std::string deviceTokenPrefix;
};

// The values this program was built with.
const Settings& buildSettings();

// ---------------------------------------------------------------------------------------
// Collaborators.

// The three calls of the station-enrollment protocol, as the run uses them.
class Enrollment {
public:
    virtual ~Enrollment() = default;
    virtual Result<PendingEnrollment> start(const Context& ctx, const Inventory& inventory) = 0;
    virtual Result<Bootstrap> wait(const Context& ctx, const PendingEnrollment& pending) = 0;
    virtual Status acknowledge(const Context& ctx, const PendingEnrollment& pending) = 0;
};

// The payload set: a read-only file tree whose root folder is "payload". Paths are
// separated by slashes and begin with "payload".
class PayloadFS {
public:
    struct Entry {
        std::string name;
        bool isFolder = false;
    };

    PayloadFS() = default;
    // Files by their full path ("payload/fleet-root.cer"); folders follow from the paths.
    // Their digests are computed here.
    explicit PayloadFS(std::map<std::string, std::string> files);

    // Reads the archive that the build packs the payload set into (see payload_archive.h).
    static Result<PayloadFS> fromArchive(std::span<const std::uint8_t> archive);
    // The same, but a damaged archive gives a set that answers every call with the damage, so
    // that the extraction refuses it before it writes anything.
    static PayloadFS fromArchiveOrDamaged(std::span<const std::uint8_t> archive);

    // The entries of a folder in ascending byte order of their names.
    Result<std::vector<Entry>> list(std::string_view folder) const;
    Result<std::string> read(std::string_view path) const;
    // The same without a copy; the view lives as long as this set or a copy of it.
    Result<std::string_view> view(std::string_view path) const;
    // The SHA-256 of a file as the payload index carries it, in lower-case hex.
    Result<std::string> sha256(std::string_view path) const;

private:
    // What the views of `files_` point into; shared, so that copies of a set stay cheap.
    std::shared_ptr<const void> storage_;
    std::map<std::string, std::string_view> files_;
    std::map<std::string, std::string> sha256_;
    std::optional<Error> damage_;
};

// The payload set compiled into this program.
const PayloadFS& embeddedPayload();

// Everything a stage may use besides its own arguments.
struct Setup {
    platform::Console& console;
    platform::Clock& clock;
    platform::Sleeper& sleeper;
    platform::ProcessRunner& processes;
    platform::Station& station;
    platform::certstore::Stores& certificates;
    // The process environment as the setup program found it when it started.
    const platform::Environment& environment;
    const Settings& settings;
    const PayloadFS& payload;
};

// The machine's ProgramData or Program Files folder as the system records it
// (platform::knownFolderPath); empty when it is not known.
std::filesystem::path sharedFolder(const Setup& setup, platform::KnownFolder folder);

// ---------------------------------------------------------------------------------------
// Result file and failure texts.

inline constexpr std::string_view kStateStarting = "starting";
inline constexpr std::string_view kStateWaiting = "waiting_for_assignment";
inline constexpr std::string_view kStateInstalling = "installing";
inline constexpr std::string_view kStateReady = "ready";
inline constexpr std::string_view kStateFailed = "failed";

// The one redaction of failure texts: a message that names a credential becomes a fixed
// code line; any other is trimmed and cut to 800 bytes. No error gives the empty text.
std::string safeError(const Error* error, const Settings& settings);

// The bytes of setup-result.json for one state.
std::string encodeResult(std::string_view state, std::string_view deviceId, const Error* error,
                         std::chrono::system_clock::time_point now, const Settings& settings);

// Replaces setup-result.json under ProgramData\Norbantis\Agent with the given state.
Status writeResult(const Setup& setup, std::string_view state, std::string_view deviceId, const Error* error);

// ---------------------------------------------------------------------------------------
// Station inventory.

// SHA-256 over "norbantis-machine-v1", a zero byte and the GUID's bytes, in lower-case hex.
std::string machineFingerprint(std::string_view machineGuid);

struct SmaartInfo {
    std::string product;
    std::string build;
};

// The PowerShell probe that finds the Smaart program and prints "product|version".
extern const std::string_view kSmaartProbeScript;

// Splits the probe's output into product and build.
SmaartInfo parseSmaartProbe(std::string_view output);
// Runs the probe; never fails (every failure gives two empty texts).
SmaartInfo detectSmaart(const Setup& setup);
Result<Inventory> collectInventory(const Setup& setup);

// ---------------------------------------------------------------------------------------
// Payload set and extraction.

// The files later stages need, in the order they are checked.
extern const std::vector<std::string_view> kRequiredBinaries;
extern const std::vector<std::string_view> kTrustFiles;

// Writes the payload set into ProgramData\Norbantis\Setup\<sessionId> and returns that path.
// The whole set is read, and so checked against its index, before anything is written: a
// damaged set stops the extraction with nothing touched. The folders on that path are
// administrators only; one that someone else owns, or a link, stops the extraction before
// anything is written.
Result<std::filesystem::path> extractPayload(const Setup& setup, std::string_view sessionId);

// Checks a file of the payload set (its path relative to "payload", e.g. "fleet-root.cer")
// at `path` against the digest of the payload index: right before it is run or handed over.
Status verifyPayloadFile(const Setup& setup, std::string_view name, const std::filesystem::path& path);
// The same for every file of the payload set in the working folder.
Status verifyWorkingFolder(const Setup& setup, const std::filesystem::path& workDir);

// ---------------------------------------------------------------------------------------
// Trust files and certificate import.

bool isSha256(std::string_view text);
bool isKeyId(std::string_view text);
Status verifyFileSha256(const std::filesystem::path& path, std::string_view expected);
Result<platform::x509::Certificate> parseCertificate(const std::filesystem::path& path);
Result<std::vector<std::uint8_t>> parseEd25519PublicKey(const std::filesystem::path& path);
Status importCertificate(const Setup& setup, std::string_view store, const std::filesystem::path& path);
// Limits what the imported certificate vouches for in the computer's store `store`.
Status limitPurposes(const Setup& setup, std::string_view store, const platform::x509::Certificate& certificate,
                     std::span<const std::string_view> purposes);
Status verifyAndInstallTrust(const Setup& setup, const std::filesystem::path& workDir);

// ---------------------------------------------------------------------------------------
// Installer launch, session task and power policy.

// The environment without the credential variables (names compared ignoring case).
std::vector<std::string> withoutSecretEnvironment(const std::vector<std::string>& environment);

// The environment the setup's scripts get: its own without the secret variables, with
// "ProgramData" and "ProgramFiles" set to the folders the setup itself uses (sharedFolder),
// so that a script's defaults name the same folders whatever the setup was started with.
std::vector<std::string> childEnvironment(const Setup& setup);
// The version that names the installed version folder.
std::string normalizedVersion(std::string_view version);
// The first name that exists in `folder`, joined to it; empty when none does.
std::filesystem::path firstExisting(const std::filesystem::path& folder, const std::vector<std::string_view>& names);

// The credential line written to the installation script's standard input.
std::string installerSecretsLine(std::string_view deviceToken, std::string_view hmacSecret,
                                 std::string_view smaartApiPassword);

// An auxiliary PowerShell run: hidden, no input, output collected for the failure message,
// `environment` (already without credentials) as its whole environment.
platform::ProcessSpec auxiliaryPowerShell(std::vector<std::string> args, std::vector<std::string> environment);
// Runs the command; on a start failure or a non-zero exit code, the trimmed output cut to
// 200 bytes (empty when it never started), else nothing.
std::optional<std::string> auxiliaryFailureOutput(const Setup& setup, const platform::ProcessSpec& spec);

// Runs the installation script with the credentials of `bundle` on its standard input.
// Empties the credential fields of `bundle` (the caller's own copy) as soon as they have
// been handed over.
Status install(const Setup& setup, const std::filesystem::path& workDir, Bootstrap& bundle, const Inventory& inventory);

// The installer's copy of the bundle, with the credentials moved out of `bundle`: what
// stays behind is the identity and the assignment, with every credential wiped.
Bootstrap handOverToInstaller(Bootstrap& bundle);

// Registers the scheduled task that starts the installed session helper in the console
// user's session.
extern const std::string_view kStationTaskScript;
Status registerStationTask(const Setup& setup);

// Installs the payload's power script below the agent's configuration folder and applies it.
Status applyPowerPolicy(const Setup& setup, const std::filesystem::path& workDir);

// ---------------------------------------------------------------------------------------
// The run.

struct RunOptions {
    // The one deadline that the enrollment start, polling and acknowledgement share.
    std::chrono::seconds enrollmentTimeout{900};
};

struct RunOutcome {
    Status status;
    // The unelevated start handed over to an elevated copy: end at once with code 0.
    bool handedToElevatedCopy = false;
};

// Launches the elevated copy; an error when it could not be launched.
Status elevate(const Setup& setup);
// Has the desktop shell open an https URL for the user signed in at the console, without
// waiting; an error only for a URL that is not one. When the shell cannot open it, nothing
// opens and there is no error.
Status openBrowser(const Setup& setup, std::string_view url);
RunOutcome run(const Setup& setup, Enrollment& enrollment, const RunOptions& options = {});
// What the entry point does: run, print the closing or failure lines, write "failed", pause,
// and return the exit code.
int setupMain(const Setup& setup, Enrollment& enrollment, const RunOptions& options = {});

}  // namespace nb::setup
