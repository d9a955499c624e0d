#Requires -Version 5.1
#Requires -RunAsAdministrator
<#
.SYNOPSIS
Prepares a Windows Smaart thin-client host for the Norbantis agent.

.DESCRIPTION
Installs the prebuilt Norbantis agent program (or builds it from a source tree) together with
the support tool, the Smaart capture tool, the signed updater and the session helper into a
versioned program folder, creates the agent's configuration, data, log and backup folders with
protected access rules, writes a private bootstrap configuration that references the secret
store instead of holding raw secrets, provisions the DPAPI-protected secret store through the
agent, installs a captured and validated Smaart conformance profile with its sanitized wire
fixture, runs the agent's diagnostics and configuration fetch, and can register the
long-running Windows service (and the on-demand signed updater service) and start it.

Credentials are taken from -ReadSecretJsonFromStdin (one JSON object of at most 64 KiB on
standard input with deviceToken, hmacSecret and smaartApiPassword), from parameters, or from
hidden prompts. The setup program always uses standard input together with -ReleaseSetupMode.

.EXAMPLE
'{"deviceToken":"...","hmacSecret":"...","smaartApiPassword":""}' | powershell.exe -NoProfile -File install-windows-client.ps1 -DeviceId dev-1 -ReadSecretJsonFromStdin -BinaryPath .\norbantis-agent.exe -CaptureBinaryPath .\norbantis-smaart-capture.exe -UpdaterBinaryPath .\norbantis-updater.exe -ConformanceProfilePath .\smaart-conformance-profile.json -DryRun
#>
[CmdletBinding()]
param(
    [string]$ServerUrl = 'https://fleet.norbantis.example',
    [Parameter(Mandatory = $true)][string]$DeviceId,
    [string]$DeviceToken = '',
    [string]$HmacSecret = '',
    [string]$SmaartApiPassword = '',
    [switch]$PromptForSmaartApiPassword,
    [switch]$ReadSecretJsonFromStdin,
    [switch]$ReleaseSetupMode,
    [string]$SmaartApiUrl = 'ws://127.0.0.1:26000',
    [string]$SmaartBuild = 'unknown',
    [string]$ConformanceProfilePath = '',
    [switch]$ProductionMode,
    [string]$ProfileTrustCurrentKey = '',
    [string]$ProfileTrustCurrentKeyId = '',
    [string]$ProfileTrustNextKey = '',
    [string]$ProfileTrustNextKeyId = '',
    [string[]]$ProfileTrustRevokedKeyIds = @(),
    [string]$ReleaseTrustCurrentKey = '',
    [string]$ReleaseTrustCurrentKeyId = '',
    [string]$ReleaseTrustCurrentKeyPath = '',
    [string]$ReleaseTrustNextKey = '',
    [string]$ReleaseTrustNextKeyId = '',
    [string]$ReleaseTrustNextKeyPath = '',
    [string[]]$ReleaseTrustRevokedKeyIds = @(),
    [string]$ReleaseTrustAuthenticodeSignerFingerprint = '',
    [switch]$EnableSignedUpdates,
    [ValidateSet('lan', '5g', 'mixed', 'unknown', IgnoreCase = $true)][string]$NetworkMode = 'unknown',
    [string]$InstallDir = (Join-Path $env:ProgramFiles 'Norbantis\Agent'),
    [string]$ConfigDir = (Join-Path $env:ProgramData 'Norbantis\Agent\config'),
    [string]$DataDir = (Join-Path $env:ProgramData 'Norbantis\Agent\data'),
    [string]$LogDir = (Join-Path $env:ProgramData 'Norbantis\Agent\logs'),
    [string]$BackupDir = (Join-Path $env:ProgramData 'Norbantis\Agent\backups'),
    [string]$SecretStorePath = '',
    [string]$BinaryPath = '',
    [string]$SupportBinaryPath = '',
    [string]$CaptureBinaryPath = '',
    [string]$UpdaterBinaryPath = '',
    [string]$SessionBinaryPath = '',
    [string]$SourceDir = '',
    [switch]$BuildFromSource,
    [string]$BuildVersion = '0.0.0-dev',
    [string]$RepositoryCommit = 'unknown',
    [string]$BuildHash = 'unknown',
    [string]$BuildTime = '1970-01-01T00:00:00Z',
    [string]$UpdateChannel = 'disabled',
    [switch]$FetchConfigAfterInstall,
    [switch]$RegisterService,
    [switch]$StartService,
    [string]$ServiceName = 'NorbantisAgent',
    [string]$UpdaterServiceName = 'NorbantisUpdater',
    [switch]$AllowLocalHttp,
    [switch]$ForceNonLocalSmaartApi,
    [switch]$DryRun
)

Set-StrictMode -Version Latest
$ErrorActionPreference = 'Stop'

# ---------------------------------------------------------------------------------------------
# Console, steps and outside programs

function Write-Step {
    param([Parameter(Mandatory = $true)][string]$Message)
    Write-Host "[norbantis-client] $Message"
}

function Invoke-Step {
    param(
        [Parameter(Mandatory = $true)][string]$Message,
        [Parameter(Mandatory = $true)][scriptblock]$Action
    )
    if ($DryRun) {
        Write-Step "DRY-RUN: $Message"
        return
    }
    Write-Step $Message
    & $Action
}

# Windows PowerShell turns lines that a native program writes to a redirected error stream into
# error records, which the script-wide stop setting would turn into a failure of the script.
# The two helpers run a program with that setting relaxed and hand back its exit code; the
# caller decides what a non-zero code means. A program that cannot be found still ends the
# script (it would otherwise leave the exit code of an earlier program behind).

# The full path of a program in the system folder. The setup runs elevated with the environment
# of the administrator's session, so sc.exe and icacls.exe are never looked up on PATH, where a
# folder that a standard user can write to may come first.
function Get-SystemProgramPath {
    param([Parameter(Mandatory = $true)][string]$Name)
    $windows = $env:SystemRoot
    if ([string]::IsNullOrWhiteSpace($windows) -or -not [System.IO.Path]::IsPathRooted($windows)) {
        throw "SystemRoot does not name the Windows folder, so $Name cannot be found."
    }
    Join-Path (Join-Path $windows 'System32') $Name
}

# Runs a program and throws its output away (both streams).
function Invoke-NativeQuiet {
    param([Parameter(Mandatory = $true)][string]$FilePath, [string[]]$ArgumentList = @())
    $program = Get-Command -Name $FilePath -CommandType Application -ErrorAction Stop | Select-Object -First 1
    $ErrorActionPreference = 'Continue'
    & $program @ArgumentList 2>&1 | Out-Null
    $LASTEXITCODE
}

# Runs a program with its output on the console.
function Invoke-NativeShown {
    param([Parameter(Mandatory = $true)][string]$FilePath, [string[]]$ArgumentList = @())
    $program = Get-Command -Name $FilePath -CommandType Application -ErrorAction Stop | Select-Object -First 1
    $ErrorActionPreference = 'Continue'
    & $program @ArgumentList | Out-Host
    $LASTEXITCODE
}

# Parses JSON text the same way in Windows PowerShell and PowerShell 7: PowerShell 7 turns
# strings that look like dates into dates (which would change credentials and build metadata)
# and hands out the elements of a top-level array one by one; Windows PowerShell does
# neither. The options that switch this off exist only where it happens.
function ConvertFrom-JsonText {
    param([Parameter(Mandatory = $true)][AllowEmptyString()][string]$Text)
    $options = @{}
    $parameters = (Get-Command -Name ConvertFrom-Json).Parameters
    if ($parameters.ContainsKey('DateKind')) { $options['DateKind'] = 'String' }
    if ($parameters.ContainsKey('NoEnumerate')) { $options['NoEnumerate'] = $true }
    , (ConvertFrom-Json -InputObject $Text @options)
}

# ---------------------------------------------------------------------------------------------
# Checks and credential input

function Validate-ServerUrl {
    param([string]$Value)
    $uri = $null
    if (-not [System.Uri]::TryCreate($Value, [System.UriKind]::RelativeOrAbsolute, [ref]$uri)) {
        throw 'ServerUrl must be an absolute URL.'
    }
    if (-not $uri.IsAbsoluteUri -or [string]::IsNullOrWhiteSpace($uri.Host)) {
        throw 'ServerUrl must be an absolute URL.'
    }
    if ($uri.Scheme -eq 'https') { return }
    if ($uri.Scheme -eq 'http' -and $AllowLocalHttp) {
        Write-Warning 'HTTP server URL is allowed only for local development. Do not use this for real-agent mode.'
        return
    }
    throw 'ServerUrl must use HTTPS unless -AllowLocalHttp is explicitly set for local development.'
}

function Validate-SmaartApiUrl {
    param([string]$Value)
    $uri = $null
    if (-not [System.Uri]::TryCreate($Value, [System.UriKind]::RelativeOrAbsolute, [ref]$uri) -or -not $uri.IsAbsoluteUri) {
        throw 'SmaartApiUrl must be an absolute ws:// or wss:// URL.'
    }
    if ($uri.Scheme -ne 'ws' -and $uri.Scheme -ne 'wss') {
        throw 'SmaartApiUrl must use ws:// or wss://.'
    }
    $hostName = $uri.Host.Trim('[', ']')
    if ($ForceNonLocalSmaartApi) { return }
    if (@('127.0.0.1', 'localhost', '::1') -notcontains $hostName) {
        throw 'SmaartApiUrl should point at the local Smaart API, for example ws://127.0.0.1:26000. Use -ForceNonLocalSmaartApi only for a documented lab exception.'
    }
}

function Read-PublicReleaseKey {
    param([string]$InlineValue, [string]$Path, [string]$Name)
    $hasInline = -not [string]::IsNullOrWhiteSpace($InlineValue)
    $hasPath = -not [string]::IsNullOrWhiteSpace($Path)
    if ($hasInline -and $hasPath) {
        throw "$Name must be supplied as inline public PEM or file path, not both."
    }
    if ($hasPath) {
        if (-not (Test-Path -LiteralPath $Path -PathType Leaf)) {
            throw "$Name public key file was not found."
        }
        $value = [System.IO.File]::ReadAllText((Resolve-Path -LiteralPath $Path).ProviderPath)
    }
    else {
        $value = $InlineValue
    }
    if ([string]::IsNullOrWhiteSpace($value) -or $value -match 'PRIVATE KEY' -or $value -notmatch '-----BEGIN PUBLIC KEY-----') {
        throw "$Name must be a public PEM key."
    }
    $value.Trim()
}

# ProductionMode runs only with a conformance profile and both profile trust keys with their ids.
function Assert-ProductionModeInputs {
    param([string]$ConformanceProfilePath, [string]$CurrentKey, [string]$CurrentKeyId, [string]$NextKey, [string]$NextKeyId)
    foreach ($required in @($ConformanceProfilePath, $CurrentKey, $CurrentKeyId, $NextKey, $NextKeyId)) {
        if ([string]::IsNullOrWhiteSpace($required)) {
            throw 'ProductionMode requires the conformance profile and current/next profile trust keys with key IDs.'
        }
    }
}

# Signed updates need two release keys under two ids that differ and that are not revoked (ids
# compared without the blanks around them), and the fingerprint of the trusted signer.
function Assert-SignedUpdateInputs {
    param([string]$CurrentKey, [string]$CurrentKeyId, [string]$NextKey, [string]$NextKeyId, [string[]]$RevokedKeyIds, [string]$SignerFingerprint)
    $currentId = $CurrentKeyId.Trim()
    $nextId = $NextKeyId.Trim()
    $revoked = @((ConvertTo-TextList $RevokedKeyIds) | ForEach-Object { $_.Trim() })
    if ([string]::IsNullOrWhiteSpace($CurrentKey) -or [string]::IsNullOrWhiteSpace($CurrentKeyId) -or
        [string]::IsNullOrWhiteSpace($NextKey) -or [string]::IsNullOrWhiteSpace($NextKeyId) -or
        $currentId -eq $nextId -or $revoked -contains $currentId -or $revoked -contains $nextId -or
        $SignerFingerprint -notmatch '^[0-9a-fA-F]{64}\z') {
        throw 'EnableSignedUpdates requires distinct, non-revoked current and next Ed25519 release trust keys with key IDs and a trusted 64-hex Authenticode signer fingerprint.'
    }
}

# The version names a folder of the installation, so it is SemVer and nothing else.
function Assert-BuildVersion {
    param([string]$Version)
    if ($Version -cnotmatch '^(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)(?:-[0-9A-Za-z.-]+)?(?:\+[0-9A-Za-z.-]+)?\z') {
        throw 'BuildVersion must be SemVer because Windows binaries are installed into a versioned directory.'
    }
}

# Where the credentials come from: standard input excludes every other source, and the setup's
# release mode takes them from standard input only. Checked before anything is read. It is told
# only whether credentials came as arguments, never their values (see below).
function Assert-SecretSource {
    param([switch]$FromStdin, [switch]$ReleaseMode, [switch]$PasswordPrompt, [switch]$SecretArguments)
    if ($FromStdin) {
        if ($SecretArguments -or $PasswordPrompt) {
            throw 'ReadSecretJsonFromStdin conflicts with secret parameters or prompts.'
        }
    }
    elseif ($ReleaseMode) {
        throw 'ReleaseSetupMode requires bounded secret JSON on stdin and never prompts or accepts secret arguments.'
    }
}

# The credentials never pass through a command's parameters or output: PowerShell's module
# logging records parameter bindings and pipeline objects in the event log, where any local
# account may read them. They are parsed and serialized by .NET methods only and live in the
# script's own variables ($deviceTokenPlain, $hmacSecretPlain, $smaartApiPasswordPlain).

# Windows PowerShell runs on the .NET Framework, which has no System.Text.Json.
$useSystemTextJson = $PSVersionTable.PSVersion.Major -ge 6
if (-not $useSystemTextJson) {
    Add-Type -AssemblyName System.Web.Extensions
}

# Reads the credential JSON from standard input (or, in the tests, from InputStream) into the
# three credential variables of the script scope.
function Read-BoundedSecretJson {
    param([System.IO.Stream]$InputStream)

    $limit = 65536
    $buffer = New-Object byte[] 4096
    $collected = New-Object System.IO.MemoryStream
    $text = $null
    $values = @{}
    try {
        $stdin = $InputStream
        if ($null -eq $stdin) { $stdin = [Console]::OpenStandardInput() }
        while ($true) {
            $read = $stdin.Read($buffer, 0, $buffer.Length)
            if ($read -le 0) { break }
            # Checked before the block is kept, so an oversized input is never held whole.
            if ($collected.Length + $read -gt $limit) {
                throw 'Secret JSON on stdin exceeds 64 KiB.'
            }
            $collected.Write($buffer, 0, $read)
        }
        $strictUtf8 = New-Object System.Text.UTF8Encoding($false, $true)
        $text = $strictUtf8.GetString($collected.GetBuffer(), 0, [int]$collected.Length)
        if ([string]::IsNullOrWhiteSpace($text)) {
            throw 'Secret JSON on stdin must be one JSON object.'
        }
        # Member names ignore letter case (the table's keys do too); a member given twice
        # would leave it open which value counts.
        if ($useSystemTextJson) {
            # A JsonObject rather than a JsonDocument: foreach would copy the document's struct
            # enumerator and never move past the first member.
            $parsed = [System.Text.Json.Nodes.JsonNode]::Parse($text)
            if ($parsed -isnot [System.Text.Json.Nodes.JsonObject]) {
                throw 'Secret JSON on stdin must be one JSON object.'
            }
            foreach ($member in $parsed) {
                $value = $null
                if ($null -ne $member.Value) {
                    if ($member.Value.GetValueKind() -eq [System.Text.Json.JsonValueKind]::String) { $value = $member.Value.ToString() }
                    else { $value = $member.Value.ToJsonString() }
                }
                if ($values.ContainsKey($member.Key)) { throw 'Secret JSON contains a repeated field.' }
                $values[$member.Key] = $value
            }
        }
        else {
            $serializer = New-Object System.Web.Script.Serialization.JavaScriptSerializer
            $parsed = $serializer.DeserializeObject($text)
            if ($parsed -isnot [System.Collections.Generic.IDictionary[string, object]]) {
                throw 'Secret JSON on stdin must be one JSON object.'
            }
            foreach ($name in $parsed.Keys) {
                $value = $parsed[$name]
                if ($null -ne $value -and $value -isnot [string]) { $value = $serializer.Serialize($value) }
                if ($values.ContainsKey($name)) { throw 'Secret JSON contains a repeated field.' }
                $values[$name] = $value
            }
        }
        $parsed = $null
        foreach ($name in @($values.Keys)) {
            if (@('deviceToken', 'hmacSecret', 'smaartApiPassword') -notcontains $name) {
                throw 'Secret JSON contains an unknown field.'
            }
        }
        if ([string]::IsNullOrWhiteSpace([string]$values['deviceToken']) -or [string]::IsNullOrWhiteSpace([string]$values['hmacSecret'])) {
            throw 'Secret JSON requires deviceToken and hmacSecret.'
        }
        if (-not $values.ContainsKey('smaartApiPassword')) {
            throw "The property 'smaartApiPassword' cannot be found on this object."
        }
        $script:deviceTokenPlain = [string]$values['deviceToken']
        $script:hmacSecretPlain = [string]$values['hmacSecret']
        $script:smaartApiPasswordPlain = [string]$values['smaartApiPassword']
    }
    finally {
        $values.Clear()
        $parsed = $null
        $text = $null
        [Array]::Clear($buffer, 0, $buffer.Length)
        $raw = $collected.GetBuffer()
        [Array]::Clear($raw, 0, $raw.Length)
        $collected.Dispose()
    }
}

# Asks for one credential with hidden input; the caller unwraps the secure string with a .NET
# call, so the answer never becomes a command's output.
function Read-SecretPrompt {
    param([Parameter(Mandatory = $true)][string]$Name)
    Read-Host -Prompt $Name -AsSecureString
}

# ---------------------------------------------------------------------------------------------
# Folders, access rules, programs and shortcut

# The agent service may change the folders it writes to, and a standard user may create folders
# in the program-data folder before the first installation. A junction or symbolic link there
# would carry an access rule, a grant or a copied file of this elevated run to wherever it
# points, so nothing that the run changes may lie behind one below the station's folders.

# Path comparison follows the file system: without letter case on Windows.
$pathComparison = [StringComparison]::Ordinal
if ([System.IO.Path]::DirectorySeparatorChar -eq [char]'\') { $pathComparison = [StringComparison]::OrdinalIgnoreCase }

function ConvertTo-ComparablePath {
    param([Parameter(Mandatory = $true)][string]$Path)
    $full = [System.IO.Path]::GetFullPath($Path)
    $trimmed = $full.TrimEnd([System.IO.Path]::DirectorySeparatorChar, [System.IO.Path]::AltDirectorySeparatorChar)
    if ($trimmed.Length -eq 0 -or $trimmed.EndsWith(':')) { return $full }
    $trimmed
}

# The station's folders, below which every link is refused: the Norbantis folders under the
# program-data and program-files folders, and each folder of the installation, which the
# parameters may put elsewhere.
function Get-StationRoots {
    $roots = @($InstallDir, $ConfigDir, $DataDir, $LogDir, $BackupDir)
    foreach ($known in @($env:ProgramData, $env:ProgramFiles)) {
        if (-not [string]::IsNullOrWhiteSpace($known)) { $roots += Join-Path $known 'Norbantis' }
    }
    foreach ($root in $roots) {
        if (-not [string]::IsNullOrWhiteSpace($root)) { ConvertTo-ComparablePath -Path $root }
    }
}

# The outermost part of Path that is a junction, symbolic link or other reparse point, looked
# at from the outermost station folder that holds Path down to Path itself (a path outside
# them all: Path alone); $null when there is none. A link counts whether its target exists
# or not.
function Find-ReparsePoint {
    param([Parameter(Mandatory = $true)][string]$Path)
    $full = ConvertTo-ComparablePath -Path $Path
    $top = $full
    foreach ($root in Get-StationRoots) {
        $below = $full.Equals($root, $pathComparison) -or $full.StartsWith($root + [System.IO.Path]::DirectorySeparatorChar, $pathComparison)
        if ($below -and $root.Length -lt $top.Length) { $top = $root }
    }
    $parts = New-Object 'System.Collections.Generic.List[string]'
    $current = $full
    while (-not [string]::IsNullOrEmpty($current)) {
        $parts.Insert(0, $current)
        if ($current.Length -le $top.Length) { break }
        $current = [System.IO.Path]::GetDirectoryName($current)
    }
    foreach ($part in $parts) {
        $item = Get-Item -LiteralPath $part -Force -ErrorAction SilentlyContinue
        if ($null -eq $item) { break }
        if (($item.Attributes -band [System.IO.FileAttributes]::ReparsePoint) -ne 0) { return $part }
    }
    $null
}

# Ends the script before anything is changed at or through one of the paths when a part of it
# is a link (Find-ReparsePoint).
function Assert-NoReparsePoint {
    param([Parameter(Mandatory = $true)][AllowEmptyString()][AllowEmptyCollection()][string[]]$Paths)
    foreach ($path in $Paths) {
        if ([string]::IsNullOrWhiteSpace($path)) { continue }
        $link = Find-ReparsePoint -Path $path
        if ($null -eq $link) { continue }
        if ($link.Equals((ConvertTo-ComparablePath -Path $path), $pathComparison)) {
            throw "NB-SETUP-INSTALL-002 Refusing $path because it is a link or reparse point."
        }
        throw "NB-SETUP-INSTALL-002 Refusing $path because $link above it is a link or reparse point."
    }
}

# Copies a file into one of the station's folders, never through a link.
function Copy-IntoStation {
    param([Parameter(Mandatory = $true)][string]$Source, [Parameter(Mandatory = $true)][string]$Destination)
    Assert-NoReparsePoint -Paths @($Destination)
    Copy-Item -LiteralPath $Source -Destination $Destination -Force
}

# The protected folder rule, as one discretionary list written whole: "P" blocks inheritance
# from the parent and drops what was inherited, and the list holds exactly two entries, full
# control (FA) for LocalSystem and then for the built-in Administrators group, inherited by
# subfolders and files (OICI). The identities are SIDs, so the rule is the same in every
# display language of Windows. The owner becomes the Administrators group (BA) too: an owner
# may always rewrite the access list, so a folder that a standard user created before the
# installation would otherwise stay open to that user whatever list it gets.
$protectedFolderSddl = 'O:BAD:PAI(A;OICI;FA;;;S-1-5-18)(A;OICI;FA;;;S-1-5-32-544)'

function Set-NorbantisAcl {
    param([Parameter(Mandatory = $true)][string]$Path)
    if (-not (Test-Path -LiteralPath $Path)) {
        throw "Cannot set ACL because path does not exist: $Path"
    }
    Assert-NoReparsePoint -Paths @($Path)
    $acl = Get-Acl -LiteralPath $Path
    $sections = [System.Security.AccessControl.AccessControlSections]::Access -bor [System.Security.AccessControl.AccessControlSections]::Owner
    $acl.SetSecurityDescriptorSddlForm($protectedFolderSddl, $sections)
    Set-Acl -LiteralPath $Path -AclObject $acl
}

function Resolve-AgentSourceDir {
    $candidate = $SourceDir
    if ([string]::IsNullOrWhiteSpace($candidate)) {
        $candidate = Split-Path -Parent $PSScriptRoot
    }
    (Resolve-Path -LiteralPath $candidate).ProviderPath
}

function Restore-Env {
    param([Parameter(Mandatory = $true)][string]$Name, [AllowNull()][string]$Value)
    if ($null -eq $Value) {
        [Environment]::SetEnvironmentVariable($Name, $null, 'Process')
    }
    else {
        [Environment]::SetEnvironmentVariable($Name, $Value, 'Process')
    }
}

# The five build metadata values in the order of the agent's -version output, each with the
# CMake cache variable through which the build compiles it into the agent.
function Get-AgentLinkerFlags {
    $entries = @(
        [pscustomobject]@{ Key = 'version'; Value = $BuildVersion; Variable = 'NORBANTIS_VERSION' }
        [pscustomobject]@{ Key = 'repositoryCommit'; Value = $RepositoryCommit; Variable = 'NORBANTIS_REPOSITORY_COMMIT' }
        [pscustomobject]@{ Key = 'buildHash'; Value = $BuildHash; Variable = 'NORBANTIS_BUILD_HASH' }
        [pscustomobject]@{ Key = 'buildTime'; Value = $BuildTime; Variable = 'NORBANTIS_BUILD_TIME' }
        [pscustomobject]@{ Key = 'updateChannel'; Value = $UpdateChannel; Variable = 'NORBANTIS_UPDATE_CHANNEL' }
    )
    foreach ($entry in $entries) {
        if ([string]::IsNullOrWhiteSpace($entry.Value) -or $entry.Value -cnotmatch '^[A-Za-z0-9._:+/@-]+\z') {
            throw "$($entry.Key) contains unsupported linker metadata characters"
        }
    }
    [pscustomobject]@{
        Settings = @($entries | ForEach-Object { "-D$($_.Variable)=$($_.Value)" })
        Entries  = $entries
    }
}

# Configures and builds the CMake target norbantis-agent of the source tree into the folder of
# $TargetExe: a release build without debug information, stripped (-s), with source paths
# trimmed from the program (-ffile-prefix-map) and the metadata passed explicitly, so the build
# never asks version control for it. The build tree is a temporary folder.
function Invoke-AgentBuild {
    param([string]$ResolvedSourceDir, [string]$TargetExe, [string[]]$MetadataSettings)
    $buildDir = Join-Path ([System.IO.Path]::GetTempPath()) ('norbantis-agent-build-' + [Guid]::NewGuid().ToString('N'))
    New-Item -ItemType Directory -Path $buildDir | Out-Null
    try {
        # The program is named norbantis-agent.exe on every platform the script builds on.
        $overrides = Join-Path $buildDir 'executable-suffix.cmake'
        Write-Utf8NoBom -Path $overrides -Content 'set(CMAKE_EXECUTABLE_SUFFIX ".exe")'
        $outputDir = Split-Path -Parent $TargetExe
        $trimSources = "-ffile-prefix-map=$ResolvedSourceDir=."
        $configure = @(
            '-S', $ResolvedSourceDir, '-B', $buildDir,
            '-DCMAKE_BUILD_TYPE=Release', '-DNORBANTIS_BUILD_TESTS=OFF',
            "-DCMAKE_USER_MAKE_RULES_OVERRIDE=$overrides",
            "-DCMAKE_RUNTIME_OUTPUT_DIRECTORY=$outputDir", "-DCMAKE_RUNTIME_OUTPUT_DIRECTORY_RELEASE=$outputDir",
            "-DCMAKE_C_FLAGS=$trimSources", "-DCMAKE_CXX_FLAGS=$trimSources", '-DCMAKE_EXE_LINKER_FLAGS=-s'
        ) + $MetadataSettings
        $exitCode = Invoke-NativeShown -FilePath 'cmake' -ArgumentList $configure
        if ($exitCode -eq 0) {
            $exitCode = Invoke-NativeShown -FilePath 'cmake' -ArgumentList @('--build', $buildDir, '--config', 'Release', '--target', 'norbantis-agent')
        }
        $exitCode
    }
    finally {
        Remove-Item -LiteralPath $buildDir -Recurse -Force -ErrorAction SilentlyContinue
    }
}

function Install-AgentBinary {
    param([Parameter(Mandatory = $true)][string]$TargetExe)
    if ($BuildFromSource) {
        if (-not (Get-Command -Name gcc -CommandType Application -ErrorAction SilentlyContinue) -or
            -not (Get-Command -Name pkg-config -CommandType Application -ErrorAction SilentlyContinue)) {
            throw 'BuildFromSource requires the agent build toolchain with C support: a C compiler found as gcc, pkg-config, and the SQLite development headers and library. Use a tested prebuilt norbantis-agent.exe with -BinaryPath when they are unavailable.'
        }
        if ((Invoke-NativeShown -FilePath 'pkg-config' -ArgumentList @('--exists', 'sqlite3')) -ne 0) {
            throw 'BuildFromSource requires SQLite development headers/library discoverable as pkg-config sqlite3.'
        }
        $resolvedSourceDir = Resolve-AgentSourceDir
        Invoke-Step "Building norbantis-agent.exe from $resolvedSourceDir" {
            Push-Location -LiteralPath $resolvedSourceDir
            try {
                # CMake takes the C compiler of a new build tree from CC: the gcc checked above.
                $previousCompiler = [Environment]::GetEnvironmentVariable('CC', 'Process')
                try {
                    [Environment]::SetEnvironmentVariable('CC', 'gcc', 'Process')
                    $metadata = Get-AgentLinkerFlags
                    $buildExitCode = Invoke-AgentBuild -ResolvedSourceDir $resolvedSourceDir -TargetExe $TargetExe -MetadataSettings $metadata.Settings
                }
                finally {
                    Restore-Env -Name 'CC' -Value $previousCompiler
                }
                if ($buildExitCode -ne 0) {
                    throw "Building norbantis-agent from source failed with exit code $buildExitCode"
                }
                $versionText = (& $TargetExe -version | Out-String)
                $reported = ConvertFrom-JsonText -Text $versionText
                foreach ($entry in $metadata.Entries) {
                    $member = $reported.PSObject.Properties[$entry.Key]
                    if ($null -eq $member -or [string]$member.Value -cne $entry.Value) {
                        throw "built binary metadata mismatch for $($entry.Key)"
                    }
                }
            }
            finally {
                Pop-Location
            }
        }
        return
    }

    $sourceBinary = $BinaryPath
    if ([string]::IsNullOrWhiteSpace($sourceBinary)) {
        $candidate = Join-Path (Resolve-AgentSourceDir) 'norbantis-agent.exe'
        if (Test-Path -LiteralPath $candidate) { $sourceBinary = $candidate }
    }
    if ([string]::IsNullOrWhiteSpace($sourceBinary)) {
        throw 'Provide -BinaryPath or use -BuildFromSource.'
    }
    if (-not $DryRun -and -not (Test-Path -LiteralPath $sourceBinary)) {
        throw "Agent binary not found: $sourceBinary"
    }
    Invoke-Step "Copying agent binary to $TargetExe" {
        Copy-IntoStation -Source $sourceBinary -Destination $TargetExe
    }
}

# Windows writes the events of a source that has no registration, but Event Viewer then finds
# no message file for them and shows "The description for Event ID ... cannot be found" in
# place of their text. The programs write each event as one inserted text; the .NET
# Framework's EventLogMessages.dll, part of every Windows 10 and 11, maps every event id to
# exactly that text ("%1"), and is what Windows PowerShell's New-EventLog registers. The
# registry values are written directly, which every PowerShell can do (PowerShell 7 has no
# New-EventLog). A registration that names a message file is left as it is.
function Register-EventSource {
    $key = 'HKLM:\SYSTEM\CurrentControlSet\Services\EventLog\Application\Norbantis'
    $registered = Get-ItemProperty -LiteralPath $key -Name 'EventMessageFile' -ErrorAction SilentlyContinue
    if ($null -ne $registered -and -not [string]::IsNullOrWhiteSpace([string]$registered.EventMessageFile)) {
        return
    }
    Invoke-Step 'Registering the event source Norbantis in the Application log' {
        # New-Item on an existing key would make it anew, without its values.
        if (-not (Test-Path -LiteralPath $key)) {
            New-Item -Path $key | Out-Null
        }
        New-ItemProperty -LiteralPath $key -Name 'EventMessageFile' -PropertyType ExpandString `
            -Value '%SystemRoot%\Microsoft.NET\Framework64\v4.0.30319\EventLogMessages.dll' -Force | Out-Null
        # EVENTLOG_ERROR_TYPE, EVENTLOG_WARNING_TYPE and EVENTLOG_INFORMATION_TYPE.
        New-ItemProperty -LiteralPath $key -Name 'TypesSupported' -PropertyType DWord -Value 7 -Force | Out-Null
    }
}

function Install-SupportShortcut {
    param(
        [Parameter(Mandatory = $true)][string]$SupportExe,
        [Parameter(Mandatory = $true)][string]$AgentExe,
        [Parameter(Mandatory = $true)][string]$BootstrapPath
    )
    if (-not (Test-Path -LiteralPath $SupportExe -PathType Leaf)) { return }
    $shortcutDir = Join-Path $env:ProgramData 'Microsoft\Windows\Start Menu\Programs\Norbantis'
    New-Item -ItemType Directory -Force -Path $shortcutDir | Out-Null
    $shell = New-Object -ComObject WScript.Shell
    $shortcut = $shell.CreateShortcut((Join-Path $shortcutDir 'Norbantis Diagnose.lnk'))
    $shortcut.TargetPath = $SupportExe
    $shortcut.Arguments = "-agent `"$AgentExe`" -config `"$BootstrapPath`" -server `"$ServerUrl`""
    $shortcut.WorkingDirectory = Split-Path -Parent $SupportExe
    $shortcut.Description = 'Norbantis Diagnose'
    $shortcut.Save()
}

# ---------------------------------------------------------------------------------------------
# Configuration files and agent preparation

function Write-Utf8NoBom {
    param([Parameter(Mandatory = $true)][string]$Path, [Parameter(Mandatory = $true)][AllowEmptyString()][string]$Content)
    [System.IO.File]::WriteAllText($Path, $Content, (New-Object System.Text.UTF8Encoding($false)))
}

# A list parameter as a plain array of strings (never null, never holding null). Callers cast
# the result to [string[]] again: Windows PowerShell's ConvertTo-Json writes an array that
# comes wrapped from a pipeline as an object with "value" and "Count".
function ConvertTo-TextList {
    param([AllowNull()][string[]]$Values)
    [string[]]$list = @($Values | Where-Object { $null -ne $_ } | ForEach-Object { [string]$_ })
    , $list
}

function Install-ConformanceProfile {
    param([Parameter(Mandatory = $true)][string]$TargetPath)
    if ([string]::IsNullOrWhiteSpace($ConformanceProfilePath)) {
        if ($RegisterService -or $StartService) {
            throw 'ConformanceProfilePath is required before service registration. Capture and validate the installed Smaart build first.'
        }
        return ''
    }
    $fixtureSource = $null
    $fixtureTarget = $null
    if (-not $DryRun) {
        if (-not (Test-Path -LiteralPath $ConformanceProfilePath)) {
            throw "Smaart conformance profile not found: $ConformanceProfilePath"
        }
        $profileFile = (Resolve-Path -LiteralPath $ConformanceProfilePath).ProviderPath
        $profileDocument = ConvertFrom-JsonText -Text ([System.IO.File]::ReadAllText($profileFile))
        $fixtureName = [string]$profileDocument.evidence.fixtureFile
        if ([string]::IsNullOrWhiteSpace($fixtureName) -or $fixtureName -match '[\\/:]' -or
            $fixtureName -ne [System.IO.Path]::GetFileName($fixtureName) -or $fixtureName -eq '.' -or $fixtureName -eq '..') {
            throw 'Conformance profile evidence.fixtureFile must be a local file name.'
        }
        $fixtureSource = Join-Path (Split-Path -Parent $profileFile) $fixtureName
        if (-not (Test-Path -LiteralPath $fixtureSource)) {
            throw "Sanitized Smaart fixture not found: $fixtureSource"
        }
        $fixtureTarget = Join-Path (Split-Path -Parent $TargetPath) $fixtureName
    }
    Invoke-Step "Installing validated Smaart conformance profile to $TargetPath" {
        Copy-IntoStation -Source $ConformanceProfilePath -Destination $TargetPath
        Copy-IntoStation -Source $fixtureSource -Destination $fixtureTarget
    }
    $TargetPath
}

function Write-BootstrapConfig {
    param(
        [Parameter(Mandatory = $true)][string]$Path,
        [Parameter(Mandatory = $true)][string]$ResolvedSecretStorePath,
        [Parameter(Mandatory = $true)][AllowEmptyString()][string]$InstalledConformanceProfilePath
    )
    Invoke-Step "Writing bootstrap config without raw secrets to $Path" {
        $config = [ordered]@{
            serverUrl                                 = $ServerUrl
            deviceId                                  = $DeviceId
            secretStorePath                           = $ResolvedSecretStorePath
            dataDirectory                             = $DataDir
            logDirectory                              = $LogDir
            conformanceProfilePath                    = $InstalledConformanceProfilePath
            smaartApiUrl                              = $SmaartApiUrl
            smaartBuild                               = $SmaartBuild
            productionMode                            = [bool]$ProductionMode
            profileTrustCurrentKey                    = $ProfileTrustCurrentKey
            profileTrustCurrentKeyId                  = $ProfileTrustCurrentKeyId
            profileTrustNextKey                       = $ProfileTrustNextKey
            profileTrustNextKeyId                     = $ProfileTrustNextKeyId
            profileTrustRevokedKeyIds                 = [string[]](ConvertTo-TextList $ProfileTrustRevokedKeyIds)
            releaseTrustCurrentKey                    = $ReleaseTrustCurrentKey
            releaseTrustCurrentKeyId                  = $ReleaseTrustCurrentKeyId
            releaseTrustNextKey                       = $ReleaseTrustNextKey
            releaseTrustNextKeyId                     = $ReleaseTrustNextKeyId
            releaseTrustRevokedKeyIds                 = [string[]](ConvertTo-TextList $ReleaseTrustRevokedKeyIds)
            releaseTrustAuthenticodeSignerFingerprint = $ReleaseTrustAuthenticodeSignerFingerprint
            allowNonLocalSmaartApi                    = [bool]$ForceNonLocalSmaartApi
            autoUpdateEnabled                         = [bool]$EnableSignedUpdates
            signedUpdateVerificationEnabled           = [bool]$EnableSignedUpdates
        }
        Write-Utf8NoBom -Path $Path -Content ($config | ConvertTo-Json -Depth 5)
    }
}

function Write-UpdateTrustConfig {
    param([Parameter(Mandatory = $true)][string]$Path)
    Invoke-Step "Writing public updater trust configuration to $Path" {
        $trust = [ordered]@{
            currentKeyId                  = $ReleaseTrustCurrentKeyId
            currentPublicKeyPem           = $ReleaseTrustCurrentKey
            nextKeyId                     = $ReleaseTrustNextKeyId
            nextPublicKeyPem              = $ReleaseTrustNextKey
            revokedKeyIds                 = [string[]](ConvertTo-TextList $ReleaseTrustRevokedKeyIds)
            revokedReleaseIds             = [string[]]@()
            authenticodeSignerFingerprint = $ReleaseTrustAuthenticodeSignerFingerprint
        }
        Write-Utf8NoBom -Path $Path -Content ($trust | ConvertTo-Json -Depth 4)
    }
}

# The initialisation document as compact UTF-8 bytes, written from the credential variables by
# a .NET writer (see Read-BoundedSecretJson for why no command may see them).
function New-SecretStoreDocumentBytes {
    param([Parameter(Mandatory = $true)][string]$ResolvedSecretStorePath)
    $members = New-Object 'System.Collections.Generic.List[string[]]'
    $members.Add([string[]]@('deviceId', [string]$DeviceId))
    $members.Add([string[]]@('deviceToken', [string]$script:deviceTokenPlain))
    $members.Add([string[]]@('hmacSecret', [string]$script:hmacSecretPlain))
    $members.Add([string[]]@('secretStorePath', [string]$ResolvedSecretStorePath))
    $members.Add([string[]]@('smaartApiPassword', [string]$script:smaartApiPasswordPlain))
    try {
        if ($useSystemTextJson) {
            $stream = New-Object System.IO.MemoryStream
            $options = New-Object System.Text.Json.JsonWriterOptions
            # Text outside ASCII stays as it is, as the document always carried it.
            $options.Encoder = [System.Text.Encodings.Web.JavaScriptEncoder]::UnsafeRelaxedJsonEscaping
            $writer = New-Object System.Text.Json.Utf8JsonWriter($stream, $options)
            try {
                $writer.WriteStartObject()
                foreach ($member in $members) { $writer.WriteString($member[0], $member[1]) }
                $writer.WriteEndObject()
                $writer.Flush()
                , $stream.ToArray()
            }
            finally {
                $writer.Dispose()
                $raw = $stream.GetBuffer()
                [Array]::Clear($raw, 0, $raw.Length)
                $stream.Dispose()
            }
        }
        else {
            $serializer = New-Object System.Web.Script.Serialization.JavaScriptSerializer
            $builder = New-Object System.Text.StringBuilder
            [void]$builder.Append('{')
            foreach ($member in $members) {
                if ($builder.Length -gt 1) { [void]$builder.Append(',') }
                [void]$builder.Append($serializer.Serialize($member[0])).Append(':').Append($serializer.Serialize($member[1]))
            }
            [void]$builder.Append('}')
            , (New-Object System.Text.UTF8Encoding($false)).GetBytes($builder.ToString())
            [void]$builder.Clear()
        }
    }
    finally {
        $members.Clear()
    }
}

function Initialize-EncryptedSecretStore {
    param(
        [Parameter(Mandatory = $true)][string]$AgentExe,
        [Parameter(Mandatory = $true)][string]$ResolvedSecretStorePath
    )
    Invoke-Step "Creating encrypted local secret store at $ResolvedSecretStorePath" {
        $bytes = New-SecretStoreDocumentBytes -ResolvedSecretStorePath $ResolvedSecretStorePath
        $process = $null
        $previousInputEncoding = $null
        try {
            if ($bytes.Length -lt 1 -or $bytes.Length -gt 65536) {
                throw 'Secret-store initialization JSON exceeds 64 KiB.'
            }
            $startInfo = New-Object System.Diagnostics.ProcessStartInfo
            $startInfo.FileName = $AgentExe
            $startInfo.Arguments = '-init-secret-store-stdin'
            $startInfo.UseShellExecute = $false
            $startInfo.RedirectStandardInput = $true
            # The agent takes defaults for its legacy secret-store options from these and refuses
            # the standard-input mode while any of them is set.
            $legacyNames = @('NORBANTIS_DEVICE_TOKEN', 'NORBANTIS_HMAC_SECRET', 'NORBANTIS_DEVICE_ID', 'NORBANTIS_AGENT_SECRET_STORE', 'NORBANTIS_SMAART_API_PASSWORD')
            foreach ($name in @($startInfo.EnvironmentVariables.Keys)) {
                if ($legacyNames -contains $name) { $startInfo.EnvironmentVariables.Remove($name) }
            }
            # The document goes to the agent as UTF-8 bytes whatever the console's code page.
            # Windows PowerShell opens the pipe with the console's input encoding and writes
            # that encoding's byte-order mark at once, so the input encoding is UTF-8 without
            # one while the agent starts.
            try {
                $previousInputEncoding = [Console]::InputEncoding
                [Console]::InputEncoding = New-Object System.Text.UTF8Encoding($false)
            }
            catch {
                $previousInputEncoding = $null
            }
            try {
                $process = [System.Diagnostics.Process]::Start($startInfo)
            }
            finally {
                if ($null -ne $previousInputEncoding) { [Console]::InputEncoding = $previousInputEncoding }
            }
            if ($null -eq $process) {
                throw 'norbantis-agent -init-secret-store-stdin did not start.'
            }
            $process.StandardInput.BaseStream.Write($bytes, 0, $bytes.Length)
            $process.StandardInput.BaseStream.Flush()
            $process.StandardInput.Close()
            $process.WaitForExit()
            if ($process.ExitCode -ne 0) {
                throw "norbantis-agent -init-secret-store-stdin failed with exit code $($process.ExitCode)"
            }
        }
        finally {
            if ($null -ne $process) { $process.Dispose() }
            [Array]::Clear($bytes, 0, $bytes.Length)
        }
    }
}

function Test-AgentDiagnostics {
    param(
        [Parameter(Mandatory = $true)][string]$AgentExe,
        [Parameter(Mandatory = $true)][string]$BootstrapPath,
        [switch]$AllowIncompleteDeviceConfig
    )
    Invoke-Step 'Running local buffer, secret and conformance diagnostics' {
        $previousPreference = $ErrorActionPreference
        try {
            $ErrorActionPreference = 'Continue'
            $lines = @(& $AgentExe -config $BootstrapPath -diagnose -format json 2>$null)
            $diagnosticExitCode = $LASTEXITCODE
        }
        finally {
            $ErrorActionPreference = $previousPreference
        }
        $documentLine = $null
        foreach ($line in $lines) {
            if (([string]$line).TrimStart().StartsWith('{')) { $documentLine = [string]$line }
        }
        if ($null -eq $documentLine) {
            throw "norbantis-agent -diagnose returned no parseable JSON (exit code $diagnosticExitCode)"
        }
        $diagnosis = ConvertFrom-JsonText -Text $documentLine
        $failedChecks = @($diagnosis.checks | Where-Object { [string]$_.status -eq 'fail' })
        $preparationGate = $AllowIncompleteDeviceConfig -and $failedChecks.Count -eq 1 -and
            [string]$failedChecks[0].key -eq 'device_api_authentication' -and
            ([string]$failedChecks[0].detail).IndexOf('code=device_config_incomplete', [StringComparison]::OrdinalIgnoreCase) -ge 0
        if ($diagnosticExitCode -ne 0 -and -not $preparationGate) {
            $failedKeys = ($failedChecks | ForEach-Object { [string]$_.key }) -join ','
            throw "norbantis-agent -diagnose failed with exit code $diagnosticExitCode checks=$failedKeys"
        }
        if ($preparationGate) {
            Write-Step 'Server device configuration still awaits the approved Smaart profile.'
            $global:LASTEXITCODE = 0
        }
    }
}

function Test-AgentConfigFetch {
    param([Parameter(Mandatory = $true)][string]$AgentExe, [Parameter(Mandatory = $true)][string]$BootstrapPath)
    Invoke-Step 'Fetching redacted server-owned device config' {
        [void](Invoke-NativeShown -FilePath $AgentExe -ArgumentList @('-config', $BootstrapPath, '-fetch-config'))
        if ($LASTEXITCODE -ne 0) {
            throw "norbantis-agent -fetch-config failed with exit code $LASTEXITCODE"
        }
    }
}

# ---------------------------------------------------------------------------------------------
# Windows services

# Stops and deletes an existing service and waits until the service manager has let go of it.
function Remove-ExistingService {
    param([string]$Name, [string]$DeleteFailedMessage, [string]$DeletionTimeoutMessage)
    $state = Get-ServiceState -Name $Name
    if (-not $state.Exists) { return }
    if ($state.Running) { Add-RunningService -Name $Name }
    [void](Invoke-NativeQuiet -FilePath (Get-SystemProgramPath 'sc.exe') -ArgumentList @('stop', $Name))
    if ((Invoke-NativeQuiet -FilePath (Get-SystemProgramPath 'sc.exe') -ArgumentList @('delete', $Name)) -ne 0) {
        throw $DeleteFailedMessage
    }
    $deadline = [DateTime]::UtcNow.AddSeconds(15)
    do {
        Start-Sleep -Milliseconds 250
        $stillThere = (Invoke-NativeQuiet -FilePath (Get-SystemProgramPath 'sc.exe') -ArgumentList @('query', $Name)) -eq 0
    } while ($stillThere -and [DateTime]::UtcNow -lt $deadline)
    if ($stillThere) {
        throw $DeletionTimeoutMessage
    }
}

function ConvertTo-FullPath {
    param([Parameter(Mandatory = $true)][string]$Path)
    $ExecutionContext.SessionState.Path.GetUnresolvedProviderPathFromPSPath($Path)
}

function Register-AgentService {
    param([Parameter(Mandatory = $true)][string]$AgentExe, [Parameter(Mandatory = $true)][string]$BootstrapPath)
    Invoke-Step "Registering Windows service $ServiceName" {
        Remove-ExistingService -Name $ServiceName -DeleteFailedMessage 'sc.exe could not replace the existing agent service' -DeletionTimeoutMessage 'Existing agent service did not finish deletion'
        $commandLine = '"{0}" -service -config "{1}"' -f (ConvertTo-FullPath $AgentExe), (ConvertTo-FullPath $BootstrapPath)
        try {
            New-Service -Name $ServiceName -BinaryPathName $commandLine -StartupType Automatic -DisplayName 'Norbantis Smaart Agent' -ErrorAction Stop | Out-Null
        }
        catch {
            throw "New-Service could not register the agent service: $($_.Exception.Message)"
        }
        if ((Invoke-NativeShown -FilePath (Get-SystemProgramPath 'sc.exe') -ArgumentList @('config', $ServiceName, 'obj=', 'NT AUTHORITY\LocalService')) -ne 0) {
            throw 'sc.exe could not set the LocalService identity'
        }
        if ((Invoke-NativeShown -FilePath (Get-SystemProgramPath 'sc.exe') -ArgumentList @('sidtype', $ServiceName, 'unrestricted')) -ne 0) {
            throw 'sc.exe could not enable the service SID'
        }
        # The agent makes no call that needs a privilege beyond traversing folders it may not
        # list (SeChangeNotifyPrivilege, which the service manager always keeps); naming only
        # that one drops the rest of LocalService's, SeImpersonatePrivilege among them.
        if ((Invoke-NativeShown -FilePath (Get-SystemProgramPath 'sc.exe') -ArgumentList @('privs', $ServiceName, 'SeChangeNotifyPrivilege')) -ne 0) {
            throw 'sc.exe could not limit the agent service''s privileges'
        }
        if ((Invoke-NativeShown -FilePath (Get-SystemProgramPath 'sc.exe') -ArgumentList @('description', $ServiceName, 'Buffers and uploads local Rational Acoustics Smaart SPL measurements to Norbantis.')) -ne 0) {
            throw "sc.exe description failed with exit code $LASTEXITCODE"
        }
        if ((Invoke-NativeShown -FilePath (Get-SystemProgramPath 'sc.exe') -ArgumentList @('failure', $ServiceName, 'reset=', '86400', 'actions=', 'restart/5000/restart/15000/restart/60000')) -ne 0) {
            throw "sc.exe failure configuration failed with exit code $LASTEXITCODE"
        }
        if ((Invoke-NativeShown -FilePath (Get-SystemProgramPath 'sc.exe') -ArgumentList @('failureflag', $ServiceName, '1')) -ne 0) {
            throw "sc.exe failureflag configuration failed with exit code $LASTEXITCODE"
        }
    }
}

function Register-UpdaterService {
    param([Parameter(Mandatory = $true)][string]$UpdaterExe)
    Invoke-Step "Registering restricted Windows updater service $UpdaterServiceName" {
        Remove-ExistingService -Name $UpdaterServiceName -DeleteFailedMessage 'sc.exe could not replace the existing updater service' -DeletionTimeoutMessage 'Existing updater service did not finish deletion'
        $commandLine = '"{0}"' -f (ConvertTo-FullPath $UpdaterExe)
        try {
            New-Service -Name $UpdaterServiceName -BinaryPathName $commandLine -StartupType Manual -DisplayName 'Norbantis Signed Updater' -ErrorAction Stop | Out-Null
        }
        catch {
            throw "New-Service could not register the updater service: $($_.Exception.Message)"
        }
        if ((Invoke-NativeShown -FilePath (Get-SystemProgramPath 'sc.exe') -ArgumentList @('sidtype', $UpdaterServiceName, 'restricted')) -ne 0) {
            throw 'sc.exe could not restrict the updater service SID'
        }
        if ((Invoke-NativeShown -FilePath (Get-SystemProgramPath 'sc.exe') -ArgumentList @('description', $UpdaterServiceName, 'Verifies and atomically installs signed Norbantis Windows releases without network access.')) -ne 0) {
            throw 'sc.exe updater description failed'
        }
        $agentAccount = New-Object System.Security.Principal.NTAccount("NT SERVICE\$ServiceName")
        $agentServiceSid = $agentAccount.Translate([System.Security.Principal.SecurityIdentifier]).Value
        # The agent's service identity may query and start the updater (CC LC SW RP LO CR) but
        # not stop, reconfigure or delete it; LocalSystem and administrators keep every right;
        # nobody else gets any.
        $descriptor = "D:(A;;CCLCSWLOCRRP;;;$agentServiceSid)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)"
        if ((Invoke-NativeQuiet -FilePath (Get-SystemProgramPath 'sc.exe') -ArgumentList @('sdset', $UpdaterServiceName, $descriptor)) -ne 0) {
            throw 'sc.exe could not grant the agent service start-only updater permission'
        }
    }
}

function Grant-AgentServiceAccess {
    param(
        [Parameter(Mandatory = $true)][AllowEmptyString()][AllowEmptyCollection()][string[]]$Paths,
        [ValidateSet('R', 'RX', 'M')][string]$Permission = 'M'
    )
    if ($DryRun) { return }
    $account = "NT SERVICE\$ServiceName"
    foreach ($path in $Paths) {
        if ([string]::IsNullOrWhiteSpace($path) -or -not (Test-Path -LiteralPath $path)) { continue }
        # icacls.exe follows a link and would grant the service whatever it points to.
        Assert-NoReparsePoint -Paths @($path)
        $item = Get-Item -LiteralPath $path -Force
        if ($item.PSIsContainer) {
            $grant = "${account}:(OI)(CI)$Permission"
        }
        else {
            $grant = "${account}:$Permission"
        }
        if ((Invoke-NativeQuiet -FilePath (Get-SystemProgramPath 'icacls.exe') -ArgumentList @($path, '/grant', $grant, '/c')) -ne 0) {
            throw "icacls could not grant the service SID access to $path"
        }
    }
}

# sc.exe prints the labels of its status block in the display language of Windows ("STATE" in
# English, "STATUS" on a German station), but the state in every language as its number and its
# English name ("4  RUNNING"), so a state is recognised by those two alone.
$ServiceStateCodes = @{ STOPPED = 1; START_PENDING = 2; STOP_PENDING = 3; RUNNING = 4 }

# Whether sc.exe's output reports the service in one of the given states.
function Test-ServiceStatus {
    param([AllowEmptyString()][string]$Status, [Parameter(Mandatory = $true)][string[]]$State)
    foreach ($name in $State) {
        if ($Status -match (':\s+{0}\s+{1}\b' -f $ServiceStateCodes[$name], $name)) { return $true }
    }
    $false
}

function Start-AgentService {
    Invoke-Step "Starting Windows service $ServiceName" {
        if ((Invoke-NativeShown -FilePath (Get-SystemProgramPath 'sc.exe') -ArgumentList @('start', $ServiceName)) -ne 0) {
            throw "sc.exe start failed with exit code $LASTEXITCODE"
        }
        $deadline = [DateTime]::UtcNow.AddSeconds(30)
        do {
            Start-Sleep -Seconds 1
            $previousPreference = $ErrorActionPreference
            try {
                $ErrorActionPreference = 'Continue'
                $status = & (Get-SystemProgramPath 'sc.exe') query $ServiceName 2>&1 | Out-String
            }
            finally {
                $ErrorActionPreference = $previousPreference
            }
            if (Test-ServiceStatus -Status $status -State RUNNING) {
                Write-Step 'Windows service reached stable RUNNING state.'
                return
            }
            if (Test-ServiceStatus -Status $status -State STOPPED) {
                throw 'Windows service stopped during startup; inspect the Event Log and agent log.'
            }
        } while ([DateTime]::UtcNow -lt $deadline)
        throw 'Windows service did not reach RUNNING within 30 seconds.'
    }
}

# ---------------------------------------------------------------------------------------------
# Re-runs: what a failed run puts back

# A run on an installed station replaces files, access lists and services that the running
# agent depends on. Until the run has succeeded it keeps what it replaced, and a failure puts it
# back, so the station goes on with its previous identity, grants and services.
$rollback = [pscustomobject]@{
    Acls     = New-Object 'System.Collections.Generic.List[object]'
    Files    = New-Object 'System.Collections.Generic.List[object]'
    Services = New-Object 'System.Collections.Generic.List[string]'
    Folder   = $null
}

# Whether a service exists and whether it runs (or is starting), from sc.exe's status block.
function Get-ServiceState {
    param([Parameter(Mandatory = $true)][string]$Name)
    $previousPreference = $ErrorActionPreference
    try {
        $ErrorActionPreference = 'Continue'
        $status = & (Get-SystemProgramPath 'sc.exe') query $Name 2>&1 | Out-String
        $exists = $LASTEXITCODE -eq 0
    }
    finally {
        $ErrorActionPreference = $previousPreference
    }
    [pscustomobject]@{ Exists = $exists; Running = ($exists -and (Test-ServiceStatus -Status $status -State RUNNING, START_PENDING)) }
}

function Add-RunningService {
    param([Parameter(Mandatory = $true)][string]$Name)
    if (-not $rollback.Services.Contains($Name)) { $rollback.Services.Add($Name) }
}

# Asks a service to stop and waits until it has stopped.
function Wait-ServiceStopped {
    param([Parameter(Mandatory = $true)][string]$Name)
    [void](Invoke-NativeQuiet -FilePath (Get-SystemProgramPath 'sc.exe') -ArgumentList @('stop', $Name))
    $deadline = [DateTime]::UtcNow.AddSeconds(30)
    while ([DateTime]::UtcNow -lt $deadline) {
        $previousPreference = $ErrorActionPreference
        try {
            $ErrorActionPreference = 'Continue'
            $status = & (Get-SystemProgramPath 'sc.exe') query $Name 2>&1 | Out-String
        }
        finally {
            $ErrorActionPreference = $previousPreference
        }
        if (Test-ServiceStatus -Status $status -State STOPPED) { return }
        Start-Sleep -Milliseconds 250
    }
    throw "Windows service $Name did not stop within 30 seconds."
}

# Stops a running service before the run reads or changes anything in its folders, and
# remembers it for a start after a failure: a service that runs while its folders change can
# change them too (put a link where the run is about to grant access), and its program file in
# the version folder cannot be replaced while it runs.
function Stop-InstalledService {
    param([Parameter(Mandatory = $true)][string]$Name)
    if (-not (Get-ServiceState -Name $Name).Running) { return }
    Add-RunningService -Name $Name
    Write-Step "Stopping Windows service $Name before its folders change"
    Wait-ServiceStopped -Name $Name
}

# After a successful run that registered no service: starts the services that it stopped
# again, so that the station goes on as before.
function Resume-StoppedServices {
    foreach ($name in $rollback.Services) {
        $state = Get-ServiceState -Name $name
        if (-not $state.Exists -or $state.Running) { continue }
        Write-Step "Starting Windows service $name again"
        if ((Invoke-NativeQuiet -FilePath (Get-SystemProgramPath 'sc.exe') -ArgumentList @('start', $name)) -ne 0) {
            throw "Windows service $name did not start again."
        }
    }
}

$aclSections = [System.Security.AccessControl.AccessControlSections]::Access

# Remembers the access lists of the agent's folders that an earlier installation protected,
# with the grants it gave the service, and of the files in them. A list that is not protected
# was not made by an installation and is not put back.
function Save-RollbackAcls {
    param([Parameter(Mandatory = $true)][string[]]$Folders, [Parameter(Mandatory = $true)][string[]]$Files)
    foreach ($folder in $Folders) {
        if (-not (Test-Path -LiteralPath $folder -PathType Container)) { continue }
        $acl = Get-Acl -LiteralPath $folder
        if (-not $acl.AreAccessRulesProtected) { continue }
        $rollback.Acls.Add([pscustomobject]@{ Path = $folder; Sddl = $acl.GetSecurityDescriptorSddlForm($aclSections) })
    }
    foreach ($file in $Files) {
        if (-not (Test-Path -LiteralPath $file -PathType Leaf)) { continue }
        $rollback.Acls.Add([pscustomobject]@{ Path = $file; Sddl = (Get-Acl -LiteralPath $file).GetSecurityDescriptorSddlForm($aclSections) })
    }
}

# Copies the files that exist now into a folder inside the protected configuration folder.
function Save-RollbackFiles {
    param([Parameter(Mandatory = $true)][string[]]$Paths)
    $rollback.Folder = Join-Path $ConfigDir ('.install-rollback-' + [Guid]::NewGuid().ToString('N'))
    New-Item -ItemType Directory -Path $rollback.Folder | Out-Null
    $index = 0
    foreach ($path in $Paths) {
        if (-not (Test-Path -LiteralPath $path -PathType Leaf)) { continue }
        # A link is not the installation's file; putting it back would write through it.
        if ($null -ne (Find-ReparsePoint -Path $path)) { continue }
        $copy = Join-Path $rollback.Folder ([string]$index)
        $index++
        [System.IO.File]::Copy($path, $copy, $false)
        $rollback.Files.Add([pscustomobject]@{ Path = $path; Copy = $copy })
    }
}

function Remove-RollbackFolder {
    if ($null -ne $rollback.Folder -and (Test-Path -LiteralPath $rollback.Folder)) {
        Remove-Item -LiteralPath $rollback.Folder -Recurse -Force
    }
}

# Puts back what the run replaced: the files, then their access lists and the folders' lists,
# then starts the services that ran before. Both services are stopped first, as at the start
# of the run: a service that this run started could otherwise change the folders while their
# lists are put back, and nothing is written at or through a link. Returns the problems met on
# the way.
function Restore-Station {
    $problems = New-Object 'System.Collections.Generic.List[string]'
    if ($rollback.Files.Count -gt 0 -or $rollback.Acls.Count -gt 0) {
        foreach ($name in @($ServiceName, $UpdaterServiceName)) {
            if (-not (Get-ServiceState -Name $name).Running) { continue }
            try { Wait-ServiceStopped -Name $name }
            catch { $problems.Add("service ${name}: $($_.Exception.Message)") }
        }
    }
    foreach ($file in $rollback.Files) {
        try {
            Assert-NoReparsePoint -Paths @($file.Path)
            [System.IO.File]::Copy($file.Copy, $file.Path, $true)
        }
        catch { $problems.Add("$($file.Path): $($_.Exception.Message)") }
    }
    foreach ($entry in $rollback.Acls) {
        try {
            Assert-NoReparsePoint -Paths @($entry.Path)
            $acl = Get-Acl -LiteralPath $entry.Path
            $acl.SetSecurityDescriptorSddlForm($entry.Sddl, $aclSections)
            Set-Acl -LiteralPath $entry.Path -AclObject $acl
        }
        catch { $problems.Add("$($entry.Path): $($_.Exception.Message)") }
    }
    foreach ($name in $rollback.Services) {
        $state = Get-ServiceState -Name $name
        if (-not $state.Exists -or $state.Running) { continue }
        if ((Invoke-NativeQuiet -FilePath (Get-SystemProgramPath 'sc.exe') -ArgumentList @('start', $name)) -ne 0) { $problems.Add("service $name did not start again") }
    }
    try { Remove-RollbackFolder }
    catch { $problems.Add("$($rollback.Folder): $($_.Exception.Message)") }
    , $problems.ToArray()
}

# Dot-sourced (a test reaching the functions above), the script ends here: only a run of its
# own checks its inputs and changes the station.
if ($MyInvocation.InvocationName -eq '.') { return }

# ---------------------------------------------------------------------------------------------
# Checks and inputs

Validate-ServerUrl -Value $ServerUrl
Validate-SmaartApiUrl -Value $SmaartApiUrl

if ($EnableSignedUpdates -or
    -not [string]::IsNullOrWhiteSpace($ReleaseTrustCurrentKey) -or -not [string]::IsNullOrWhiteSpace($ReleaseTrustCurrentKeyPath) -or
    -not [string]::IsNullOrWhiteSpace($ReleaseTrustNextKey) -or -not [string]::IsNullOrWhiteSpace($ReleaseTrustNextKeyPath)) {
    $ReleaseTrustCurrentKey = Read-PublicReleaseKey -InlineValue $ReleaseTrustCurrentKey -Path $ReleaseTrustCurrentKeyPath -Name 'ReleaseTrustCurrentKey'
    $ReleaseTrustNextKey = Read-PublicReleaseKey -InlineValue $ReleaseTrustNextKey -Path $ReleaseTrustNextKeyPath -Name 'ReleaseTrustNextKey'
}

if ($ProductionMode) {
    Assert-ProductionModeInputs -ConformanceProfilePath $ConformanceProfilePath -CurrentKey $ProfileTrustCurrentKey -CurrentKeyId $ProfileTrustCurrentKeyId `
        -NextKey $ProfileTrustNextKey -NextKeyId $ProfileTrustNextKeyId
}

if ($EnableSignedUpdates) {
    Assert-SignedUpdateInputs -CurrentKey $ReleaseTrustCurrentKey -CurrentKeyId $ReleaseTrustCurrentKeyId -NextKey $ReleaseTrustNextKey `
        -NextKeyId $ReleaseTrustNextKeyId -RevokedKeyIds $ReleaseTrustRevokedKeyIds -SignerFingerprint $ReleaseTrustAuthenticodeSignerFingerprint
}

if ([string]::IsNullOrWhiteSpace($SecretStorePath)) {
    $SecretStorePath = Join-Path $ConfigDir 'agent-secrets.json'
}

Assert-BuildVersion -Version $BuildVersion

$versionDir = Join-Path (Join-Path $InstallDir 'versions') $BuildVersion
$agentExe = Join-Path $versionDir 'norbantis-agent.exe'
$supportExe = Join-Path $versionDir 'norbantis-support.exe'
$captureExe = Join-Path $versionDir 'norbantis-smaart-capture.exe'
$updaterExe = Join-Path $versionDir 'norbantis-updater.exe'
$sessionExe = Join-Path $versionDir 'norbantis-session.exe'
$bootstrapPath = Join-Path $ConfigDir 'bootstrap.json'
$clientContextPath = Join-Path $ConfigDir 'client-context.json'
$updateTrustPath = Join-Path $ConfigDir 'update-trust.json'
$installedConformanceProfilePath = Join-Path $ConfigDir 'smaart-conformance-profile.json'
$updateDir = Join-Path $DataDir 'update'
$stagingDir = Join-Path $updateDir 'staging'

$secretArguments = -not [string]::IsNullOrWhiteSpace($DeviceToken) -or -not [string]::IsNullOrWhiteSpace($HmacSecret) -or
    -not [string]::IsNullOrWhiteSpace($SmaartApiPassword)
Assert-SecretSource -FromStdin:$ReadSecretJsonFromStdin -ReleaseMode:$ReleaseSetupMode -PasswordPrompt:$PromptForSmaartApiPassword `
    -SecretArguments:$secretArguments
if ($ReadSecretJsonFromStdin) {
    Read-BoundedSecretJson
}
else {
    if ($DryRun) {
        $deviceTokenPlain = 'trial-mode-pwx'
        $hmacSecretPlain = 'trial-mode-pwx'
    }
    else {
        $deviceTokenPlain = $DeviceToken
        if ([string]::IsNullOrWhiteSpace($DeviceToken)) {
            $deviceTokenPlain = [System.Net.NetworkCredential]::new('', (Read-SecretPrompt -Name 'Device token')).Password
        }
        $hmacSecretPlain = $HmacSecret
        if ([string]::IsNullOrWhiteSpace($HmacSecret)) {
            $hmacSecretPlain = [System.Net.NetworkCredential]::new('', (Read-SecretPrompt -Name 'HMAC secret')).Password
        }
    }
    $smaartApiPasswordPlain = $SmaartApiPassword
    if ($PromptForSmaartApiPassword) {
        if ($DryRun) { $smaartApiPasswordPlain = 'trial-mode-pwx' }
        elseif ([string]::IsNullOrWhiteSpace($SmaartApiPassword)) {
            $smaartApiPasswordPlain = [System.Net.NetworkCredential]::new('', (Read-SecretPrompt -Name 'Smaart API password')).Password
        }
    }
}

# ---------------------------------------------------------------------------------------------
# Folders, access rules, programs and shortcut

# Any user may create folders in the program-data folder and owns what they create, so the
# Norbantis folders there (which also hold the setup's result and the power-policy snapshot)
# are taken over and protected before the folders below them.
$programDataNorbantis = Join-Path $env:ProgramData 'Norbantis'
$programDataAgent = Join-Path $programDataNorbantis 'Agent'
$agentFolders = @($programDataNorbantis, $programDataAgent, $InstallDir, $versionDir, $ConfigDir, $DataDir, $LogDir, $BackupDir, $updateDir, $stagingDir)
# The configuration files that the run replaces: everything directly in the configuration
# folder, the secret store and the public key that the store initialisation writes beside it.
$secretStoreFolder = Split-Path -Parent $SecretStorePath
$replacedFiles = @(@(Get-ChildItem -LiteralPath $ConfigDir -File -Force -ErrorAction SilentlyContinue | ForEach-Object { $_.FullName }) +
    @($SecretStorePath, (Join-Path $secretStoreFolder 'update-request-public.pem')) | Select-Object -Unique)

try {
    if (-not $DryRun) {
        # Every run, a repair or an upgrade too, first stops both services and then looks for
        # links: nothing runs any more that could put one in place behind that look.
        Stop-InstalledService -Name $ServiceName
        Stop-InstalledService -Name $UpdaterServiceName
        Assert-NoReparsePoint -Paths (@($agentFolders) + @($replacedFiles) + @($agentExe, $supportExe, $captureExe, $updaterExe, $sessionExe,
                $bootstrapPath, $clientContextPath, $updateTrustPath, $installedConformanceProfilePath))
        Save-RollbackAcls -Folders @($InstallDir, $versionDir, $ConfigDir, $DataDir, $LogDir, $BackupDir, $updateDir, $stagingDir) -Files $replacedFiles
    }

    Invoke-Step 'Creating Norbantis agent directories' {
        foreach ($folder in $agentFolders) {
            New-Item -ItemType Directory -Force -Path $folder | Out-Null
            Set-NorbantisAcl -Path $folder
        }
    }

    if (-not $DryRun) {
        Save-RollbackFiles -Paths $replacedFiles
    }

    # Before the first program that writes events runs. A failed run keeps the registration,
    # so that the events that explain the failure can be read.
    Register-EventSource

    Install-AgentBinary -TargetExe $agentExe

    if (-not [string]::IsNullOrWhiteSpace($SupportBinaryPath)) {
        Invoke-Step 'Installing independent norbantis-support.exe' {
            Copy-IntoStation -Source $SupportBinaryPath -Destination $supportExe
        }
        Invoke-Step 'Creating Norbantis Diagnose Start Menu shortcut' {
            Install-SupportShortcut -SupportExe $supportExe -AgentExe $agentExe -BootstrapPath $bootstrapPath
        }
    }

    if ([string]::IsNullOrWhiteSpace($CaptureBinaryPath) -or (-not $DryRun -and -not (Test-Path -LiteralPath $CaptureBinaryPath -PathType Leaf))) {
        throw 'CaptureBinaryPath must name the real signed norbantis-smaart-capture.exe.'
    }
    Invoke-Step 'Installing signed norbantis-smaart-capture.exe' {
        Copy-IntoStation -Source $CaptureBinaryPath -Destination $captureExe
    }

    if ([string]::IsNullOrWhiteSpace($UpdaterBinaryPath) -or (-not $DryRun -and -not (Test-Path -LiteralPath $UpdaterBinaryPath -PathType Leaf))) {
        throw 'UpdaterBinaryPath must name the real signed norbantis-updater.exe.'
    }
    Invoke-Step 'Installing signed norbantis-updater.exe' {
        Copy-IntoStation -Source $UpdaterBinaryPath -Destination $updaterExe
    }

    if (-not [string]::IsNullOrWhiteSpace($SessionBinaryPath)) {
        Invoke-Step 'Installing norbantis-session.exe' {
            Copy-IntoStation -Source $SessionBinaryPath -Destination $sessionExe
        }
    }

    # ---------------------------------------------------------------------------------------------
    # Configuration files and agent preparation

    $profileForBootstrap = Install-ConformanceProfile -TargetPath $installedConformanceProfilePath
    Write-BootstrapConfig -Path $bootstrapPath -ResolvedSecretStorePath $SecretStorePath -InstalledConformanceProfilePath $profileForBootstrap
    Write-UpdateTrustConfig -Path $updateTrustPath
    Initialize-EncryptedSecretStore -AgentExe $agentExe -ResolvedSecretStorePath $SecretStorePath
    $deviceTokenPlain = $null
    $hmacSecretPlain = $null
    $smaartApiPasswordPlain = $null

    Test-AgentDiagnostics -AgentExe $agentExe -BootstrapPath $bootstrapPath -AllowIncompleteDeviceConfig:([string]::IsNullOrWhiteSpace($profileForBootstrap))

    Invoke-Step "Writing local operator context to $clientContextPath" {
        $context = [ordered]@{
            networkMode    = $NetworkMode
            dataDir        = $DataDir
            logDir         = $LogDir
            generatedAtUtc = [DateTime]::UtcNow.ToString('o')
            notes          = 'Operator context only. The agent bootstrap parser intentionally ignores this file.'
        }
        Write-Utf8NoBom -Path $clientContextPath -Content ($context | ConvertTo-Json -Depth 4)
    }

    if ($FetchConfigAfterInstall) {
        Test-AgentConfigFetch -AgentExe $agentExe -BootstrapPath $bootstrapPath
    }

    # ---------------------------------------------------------------------------------------------
    # Windows services

    if ($RegisterService) {
        Register-AgentService -AgentExe $agentExe -BootstrapPath $bootstrapPath
        Register-UpdaterService -UpdaterExe $updaterExe
        Grant-AgentServiceAccess -Paths @($InstallDir, $versionDir, $ConfigDir) -Permission 'RX'
        Grant-AgentServiceAccess -Paths @($DataDir, $LogDir, $BackupDir, $updateDir, $stagingDir) -Permission 'M'
        Grant-AgentServiceAccess -Paths @($bootstrapPath, $SecretStorePath, $profileForBootstrap, $clientContextPath, $updateTrustPath) -Permission 'R'
    }

    if ($StartService) {
        if (-not $RegisterService) {
            if ((Invoke-NativeQuiet -FilePath (Get-SystemProgramPath 'sc.exe') -ArgumentList @('query', $ServiceName)) -ne 0) {
                throw "Service $ServiceName is not registered. Use -RegisterService with -StartService for first installation."
            }
        }
        Start-AgentService
    }

    if (-not $DryRun -and -not $RegisterService) {
        Resume-StoppedServices
    }

    Remove-RollbackFolder
}
catch {
    $failure = $_
    if (-not $DryRun) {
        $problems = Restore-Station
        if ($problems.Count -gt 0) {
            throw "$($failure.Exception.Message) (the previous installation could not be restored completely: $($problems -join '; '))"
        }
    }
    throw $failure
}

# ---------------------------------------------------------------------------------------------
# Closing lines

Write-Step 'Client preparation complete.'
Write-Step "Agent binary: $agentExe"
Write-Step "Support binary: $supportExe"
Write-Step "Capture binary: $captureExe"
Write-Step "Updater binary: $updaterExe"
Write-Step "Bootstrap config: $bootstrapPath"
Write-Step "Secret store: $SecretStorePath"
Write-Step "Smaart API URL: $SmaartApiUrl"
Write-Step "Network mode: $NetworkMode"
Write-Step "Optional manual env var: NORBANTIS_AGENT_CONFIG=$bootstrapPath"
Write-Step 'Next: run -diagnose, compare captured mappings with Smaart, then complete LAN/5G outage and restore gates.'
exit 0
