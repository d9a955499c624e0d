#Requires -Version 5.1
#Requires -RunAsAdministrator
<#
Sets the station's Windows power configuration for continuous operation and can put the
original configuration back.

Apply   records the current values once (the snapshot file) before the first change, sets the
        continuous-operation values on the scheme recorded in the snapshot, verifies them and,
        on any failure, puts the snapshot's values back.
Restore puts the snapshot's values back and removes the snapshot; on failure it puts back the
        values that were in place just before it started.

The snapshot is never rewritten by Apply, so it always holds the values from before the Apply
that created it; only a successful Restore removes it.
#>
[CmdletBinding()]
param(
    [Parameter(Mandatory = $true)]
    [ValidateSet('Apply', 'Restore')]
    [string]$Mode,

    [string]$SnapshotPath = [System.IO.Path]::Combine($env:ProgramData, 'Norbantis', 'Agent', 'power-policy-v1.json')
)

Set-StrictMode -Version Latest
$ErrorActionPreference = 'Stop'

# The settings this policy owns, in the order they are captured, applied and verified.
# Identifiers are the Windows power subgroup and setting GUIDs; AC is the value index on mains
# power, DC on battery.
$PowerSettings = @(
    # sleep after: never
    [pscustomobject]@{ Name = 'sleepTimeout'; Subgroup = '238c9fa8-0aad-41ed-83f4-97be242c8f20'; Setting = '29f6c1db-86da-48c5-9fdb-f2b67b1f44da'; AcDesired = [uint32]0; DcDesired = [uint32]0 }
    # hibernate after: never
    [pscustomobject]@{ Name = 'hibernateTimeout'; Subgroup = '238c9fa8-0aad-41ed-83f4-97be242c8f20'; Setting = '9d7815a6-7ee4-497e-8888-515a05f02364'; AcDesired = [uint32]0; DcDesired = [uint32]0 }
    # turn off hard disk after: never
    [pscustomobject]@{ Name = 'diskTimeout'; Subgroup = '0012ee47-9041-4b5d-9b77-535fba8b1442'; Setting = '6738e2c4-e8a5-4a42-b16a-e040e769756e'; AcDesired = [uint32]0; DcDesired = [uint32]0 }
    # USB selective suspend: disabled
    [pscustomobject]@{ Name = 'usbSelectiveSuspend'; Subgroup = '2a737441-1930-4402-8d77-b2bebba308a3'; Setting = '48e6b7a6-50f5-4782-a5d4-53bb8f07e226'; AcDesired = [uint32]0; DcDesired = [uint32]0 }
    # wireless adapter power saving mode: maximum performance
    [pscustomobject]@{ Name = 'wifiPowerSaving'; Subgroup = '19cbb8fa-5279-450e-9fac-8a3d5fedd0c1'; Setting = '12bbebe6-58d6-4636-95bb-3217ef867c1a'; AcDesired = [uint32]0; DcDesired = [uint32]0 }
    # when sharing media: prevent idling to sleep
    [pscustomobject]@{ Name = 'multimediaSharing'; Subgroup = '9596fb26-9850-41fd-ac3e-f7c3c00afd4b'; Setting = '03680956-93bc-4294-bba6-4e0f09bb717f'; AcDesired = [uint32]1; DcDesired = [uint32]1 }
)

$SchemaVersion = 2

# Set when the station refused to switch hibernation on while a state was applied (hardware
# without hibernation): the state is then applied without it and verified without it.
$script:HibernationRefused = $false

# Windows PowerShell turns each line that a native program writes to a redirected error stream
# into an error record, which the script-wide stop setting turns into a failure before the exit
# code has been read. powercfg.exe therefore runs with that setting relaxed here, and its exit
# code alone decides; its error lines are kept as text. A program that cannot be found still
# fails the call.
function Invoke-PowerCfg {
    param([Parameter(Mandatory = $true)][string[]]$Arguments)

    # From the system folder by its full path: this runs elevated with the environment of the
    # administrator's session, and a program of that name earlier on PATH must not answer.
    $windows = $env:SystemRoot
    if ([string]::IsNullOrWhiteSpace($windows) -or -not [System.IO.Path]::IsPathRooted($windows)) {
        throw 'SystemRoot does not name the Windows folder, so powercfg.exe cannot be found.'
    }
    $program = Get-Command -Name (Join-Path (Join-Path $windows 'System32') 'powercfg.exe') -CommandType Application -ErrorAction Stop | Select-Object -First 1
    $ErrorActionPreference = 'Continue'
    $output = & $program @Arguments 2>&1
    $exitCode = $LASTEXITCODE
    $ErrorActionPreference = 'Stop'
    if ($exitCode -ne 0) {
        throw "powercfg failed for bounded operation '$($Arguments[0])'."
    }
    return ((@($output) | ForEach-Object { [string]$_ }) -join [Environment]::NewLine)
}

function Get-ActiveScheme {
    $output = Invoke-PowerCfg -Arguments @('/getactivescheme')
    $match = [regex]::Match($output, '(?i)\b[0-9a-f]{8}(?:-[0-9a-f]{4}){3}-[0-9a-f]{12}\b')
    if (-not $match.Success) {
        throw 'Active Windows power scheme could not be parsed.'
    }
    return $match.Value.ToLowerInvariant()
}

# Returns the AC and DC value indexes of one setting, or nothing when powercfg cannot query it:
# such a setting does not exist on this station and is left out of every state.
function Get-SettingValues {
    param(
        [Parameter(Mandatory = $true)][string]$Scheme,
        [Parameter(Mandatory = $true)][string]$Subgroup,
        [Parameter(Mandatory = $true)][string]$Setting
    )

    try {
        $output = Invoke-PowerCfg -Arguments @('/query', $Scheme, $Subgroup, $Setting)
    } catch {
        return
    }

    # The setting's range (minimum, maximum, increment) is printed in the same notation before
    # the current indexes, so only the last two values are the AC and DC indexes.
    $found = [regex]::Matches($output, '(?i)0x[0-9a-f]{8}')
    if ($found.Count -lt 2) {
        throw 'Windows power setting values could not be parsed.'
    }
    $ac = [Convert]::ToUInt32($found[$found.Count - 2].Value.Substring(2), 16)
    $dc = [Convert]::ToUInt32($found[$found.Count - 1].Value.Substring(2), 16)
    return [pscustomobject]@{ ac = $ac; dc = $dc }
}

# The one place that reads the registry directly. Any failure (value missing, access denied,
# not a number) means "unknown", and an unknown hibernation switch is left alone.
function Get-HibernateEnabled {
    try {
        $item = Get-ItemProperty -LiteralPath 'HKLM:\SYSTEM\CurrentControlSet\Control\Power' -Name 'HibernateEnabled' -ErrorAction Stop
        return [bool][int]$item.HibernateEnabled
    } catch {
        return $null
    }
}

function New-PowerState {
    param(
        [Parameter(Mandatory = $true)][string]$ActiveScheme,
        [AllowNull()]$HibernateEnabled,
        [Parameter(Mandatory = $true)][AllowEmptyCollection()][object[]]$Settings
    )

    return [pscustomobject]@{
        schemaVersion    = $SchemaVersion
        createdAtUtc     = [DateTime]::UtcNow.ToString('o', [System.Globalization.CultureInfo]::InvariantCulture)
        activeScheme     = $ActiveScheme
        hibernateEnabled = $HibernateEnabled
        settings         = $Settings
    }
}

function New-SettingEntry {
    param($Row, $Ac, $Dc)

    return [pscustomobject]@{
        name     = $Row.Name
        subgroup = $Row.Subgroup
        setting  = $Row.Setting
        ac       = $Ac
        dc       = $Dc
    }
}

function Capture-State {
    $scheme = Get-ActiveScheme
    $entries = New-Object System.Collections.Generic.List[object]
    foreach ($row in $PowerSettings) {
        $values = Get-SettingValues -Scheme $scheme -Subgroup $row.Subgroup -Setting $row.Setting
        if ($null -eq $values) {
            continue
        }
        $entries.Add((New-SettingEntry -Row $row -Ac $values.ac -Dc $values.dc))
    }
    $hibernate = Get-HibernateEnabled
    return New-PowerState -ActiveScheme $scheme -HibernateEnabled $hibernate -Settings $entries.ToArray()
}

function Assert-State {
    param([AllowNull()]$State)

    if ($null -eq $State) {
        throw 'Power policy snapshot is invalid.'
    }
    $version = 0
    if (-not [int]::TryParse([string]$State.schemaVersion, [System.Globalization.NumberStyles]::Integer, [System.Globalization.CultureInfo]::InvariantCulture, [ref]$version) -or $version -ne $SchemaVersion) {
        throw 'Power policy snapshot is invalid.'
    }
    if ([string]$State.activeScheme -notmatch '^[0-9a-f]{8}(?:-[0-9a-f]{4}){3}-[0-9a-f]{12}$') {
        throw 'Power policy snapshot is invalid.'
    }
    $entries = @()
    if ($null -ne $State.settings) {
        $entries = @($State.settings)
    }
    if ($entries.Count -lt 1 -or $entries.Count -gt $PowerSettings.Count) {
        throw 'Power policy snapshot is invalid.'
    }

    $seen = New-Object 'System.Collections.Generic.HashSet[string]' ([System.StringComparer]::Ordinal)
    foreach ($entry in $entries) {
        if ($null -eq $entry) {
            throw 'Power policy snapshot setting contract is invalid.'
        }
        $name = [string]$entry.name
        $row = $null
        foreach ($candidate in $PowerSettings) {
            if ($candidate.Name -ceq $name) {
                $row = $candidate
                break
            }
        }
        if ($null -eq $row -or -not $seen.Add($name)) {
            throw 'Power policy snapshot setting contract is invalid.'
        }
        if ([string]$entry.subgroup -cne $row.Subgroup -or [string]$entry.setting -cne $row.Setting) {
            throw 'Power policy snapshot setting contract is invalid.'
        }
        if ($null -eq $entry.ac -or $null -eq $entry.dc) {
            throw 'Power policy snapshot setting contract is invalid.'
        }
    }
}

function ConvertTo-ValueIndexText {
    param($Value)

    # A value outside the unsigned 32-bit range fails here, before powercfg sees it.
    return ([uint32]$Value).ToString([System.Globalization.CultureInfo]::InvariantCulture)
}

# Hibernation is switched on before the values are written and off after them, and the scheme
# is made active last, so the scheme's new values take effect together. A station whose hardware
# cannot hibernate (or no longer can: a firmware setting, virtualisation-based security) refuses
# to switch it on; that cannot be put back by any script, so the rest of the state is applied
# all the same and the refusal is remembered for the verification and the closing lines.
function Set-State {
    param([AllowNull()]$State)

    Assert-State -State $State
    $scheme = [string]$State.activeScheme
    $hibernate = $State.hibernateEnabled

    if ($hibernate -is [bool] -and $hibernate) {
        try {
            Invoke-PowerCfg -Arguments @('/hibernate', 'on') | Out-Null
        } catch {
            $script:HibernationRefused = $true
        }
    }
    foreach ($entry in @($State.settings)) {
        Invoke-PowerCfg -Arguments @('/setacvalueindex', $scheme, [string]$entry.subgroup, [string]$entry.setting, (ConvertTo-ValueIndexText -Value $entry.ac)) | Out-Null
        Invoke-PowerCfg -Arguments @('/setdcvalueindex', $scheme, [string]$entry.subgroup, [string]$entry.setting, (ConvertTo-ValueIndexText -Value $entry.dc)) | Out-Null
    }
    if ($hibernate -is [bool] -and -not $hibernate) {
        Invoke-PowerCfg -Arguments @('/hibernate', 'off') | Out-Null
    }
    Invoke-PowerCfg -Arguments @('/setactive', $scheme) | Out-Null
}

function Assert-AppliedState {
    param([Parameter(Mandatory = $true)]$Expected)

    $scheme = [string]$Expected.activeScheme
    foreach ($entry in @($Expected.settings)) {
        $values = Get-SettingValues -Scheme $scheme -Subgroup ([string]$entry.subgroup) -Setting ([string]$entry.setting)
        if ($null -eq $values) {
            continue
        }
        if ($values.ac -ne $entry.ac -or $values.dc -ne $entry.dc) {
            throw 'Windows power policy verification failed.'
        }
    }
    if ((Get-ActiveScheme) -cne $scheme) {
        throw 'Windows active power scheme verification failed.'
    }
    # Hibernation that the station refused to switch on stays off; it is not verified.
    if ($null -ne $Expected.hibernateEnabled -and -not ($Expected.hibernateEnabled -and $script:HibernationRefused)) {
        $current = Get-HibernateEnabled
        if ($null -eq $current -or $current -ne $Expected.hibernateEnabled) {
            throw 'Windows hibernation capability verification failed.'
        }
    }
}

function New-DesiredState {
    param([Parameter(Mandatory = $true)]$Snapshot)

    $entries = New-Object System.Collections.Generic.List[object]
    foreach ($entry in @($Snapshot.settings)) {
        $row = $PowerSettings | Where-Object { $_.Name -ceq [string]$entry.name } | Select-Object -First 1
        $entries.Add((New-SettingEntry -Row $row -Ac $row.AcDesired -Dc $row.DcDesired))
    }
    $hibernate = $null
    if ($null -ne $Snapshot.hibernateEnabled) {
        $hibernate = $false
    }
    return New-PowerState -ActiveScheme ([string]$Snapshot.activeScheme) -HibernateEnabled $hibernate -Settings $entries.ToArray()
}

function Write-AtomicSnapshot {
    param(
        [AllowNull()]$State,
        [Parameter(Mandatory = $true)][string]$Path
    )

    Assert-State -State $State
    $folder = [System.IO.Path]::GetDirectoryName($Path)
    if (-not (Test-Path -LiteralPath $folder -PathType Container)) {
        New-Item -ItemType Directory -Path $folder -Force | Out-Null
    }
    # The temporary file sits in the target folder so that the final move stays on one volume.
    $temporary = Join-Path $folder ('.power-policy-' + [guid]::NewGuid().ToString('N') + '.tmp')
    try {
        $json = ConvertTo-Json -InputObject $State -Depth 5
        [System.IO.File]::WriteAllText($temporary, $json, (New-Object System.Text.UTF8Encoding -ArgumentList $false))
        Move-Item -LiteralPath $temporary -Destination $Path -Force
    } finally {
        if (Test-Path -LiteralPath $temporary) {
            Remove-Item -LiteralPath $temporary -Force -ErrorAction SilentlyContinue
        }
    }
}

function Read-Snapshot {
    param([Parameter(Mandatory = $true)][string]$Path)

    if (-not (Test-Path -LiteralPath $Path -PathType Leaf)) {
        throw 'Power policy snapshot is absent.'
    }
    $text = [System.IO.File]::ReadAllText($Path, [System.Text.Encoding]::UTF8)
    $state = ConvertFrom-Json -InputObject $text
    Assert-State -State $state
    return $state
}

# The snapshot decides what a Restore or a failed Apply sets, so it is read and replaced only
# where a standard user cannot have prepared it: its folder and the file itself must not be
# links and must belong to LocalSystem or the Administrators group (a folder created in the
# program-data folder belongs to whoever created it).
function Assert-ProtectedSnapshotLocation {
    param([Parameter(Mandatory = $true)][string]$Path)

    foreach ($candidate in @([System.IO.Path]::GetDirectoryName($Path), $Path)) {
        $item = Get-Item -LiteralPath $candidate -Force -ErrorAction SilentlyContinue
        if ($null -eq $item) { continue }
        if (($item.Attributes -band [System.IO.FileAttributes]::ReparsePoint) -ne 0) {
            throw 'Power policy snapshot is not in a protected folder.'
        }
        $owner = (Get-Acl -LiteralPath $candidate).GetOwner([System.Security.Principal.SecurityIdentifier]).Value
        if (@('S-1-5-18', 'S-1-5-32-544') -notcontains $owner) {
            throw 'Power policy snapshot is not in a protected folder.'
        }
    }
}

# Runs one mode to its end; any failure is thrown with the text the caller is to see.
function Invoke-PowerPolicy {
    param(
        [Parameter(Mandatory = $true)][string]$Mode,
        [Parameter(Mandatory = $true)][string]$SnapshotPath
    )

    # .NET file calls resolve relative paths against the process folder, not the PowerShell
    # location, so the path is made absolute once.
    $snapshotFile = $ExecutionContext.SessionState.Path.GetUnresolvedProviderPathFromPSPath($SnapshotPath)
    Assert-ProtectedSnapshotLocation -Path $snapshotFile

    if ($Mode -eq 'Apply') {
        # An existing snapshot is never rewritten: it keeps the values from before the Apply
        # that created it, so a rollback always returns to the station's original policy.
        if (Test-Path -LiteralPath $snapshotFile) {
            $snapshot = Read-Snapshot -Path $snapshotFile
        } else {
            $snapshot = Capture-State
            Write-AtomicSnapshot -State $snapshot -Path $snapshotFile
        }
        $desired = New-DesiredState -Snapshot $snapshot

        try {
            Set-State -State $desired
            Assert-AppliedState -Expected $desired
        } catch {
            $applyFailure = $_.Exception.Message
            try {
                Set-State -State $snapshot
                Assert-AppliedState -Expected $snapshot
            } catch {
                throw 'Power policy apply failed and rollback failed.'
            }
            throw "Power policy apply failed; original state restored: $applyFailure"
        }
        Write-Host 'Norbantis continuous-operation power policy applied.'
    } else {
        $snapshot = Read-Snapshot -Path $snapshotFile
        $preRestore = Capture-State

        try {
            Set-State -State $snapshot
            Assert-AppliedState -Expected $snapshot
        } catch {
            try {
                Set-State -State $preRestore
                Assert-AppliedState -Expected $preRestore
            } catch {
                throw 'Power policy restore failed and rollback failed.'
            }
            throw 'Power policy restore failed; pre-restore state retained.'
        }
        Remove-Item -LiteralPath $snapshotFile -Force
        Write-Host 'Original Windows power policy restored.'
        if ($script:HibernationRefused) {
            Write-Host 'Hibernation stays off: this station refused to switch it on (powercfg.exe /hibernate on).'
        }
    }
}

# Dot-sourced (the tests), the script only defines its functions.
if ($MyInvocation.InvocationName -eq '.') { return }

try {
    Invoke-PowerPolicy -Mode $Mode -SnapshotPath $SnapshotPath
} catch {
    # Only the error's own text goes out, so that the caller's excerpt of the output starts
    # with it on every PowerShell host.
    [Console]::Error.WriteLine($_.Exception.Message)
    exit 1
}
exit 0
