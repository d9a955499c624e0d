# Helpers for the scenarios under wine: a wine prefix made as a station, the Windows setup
# program run in it as an administrator would, and what the stations' stand-ins recorded.
#
# Debian 12's wine 8 cannot agree on ECDH secrets through CNG, which the setup needs to open
# its bootstrap envelope, so everything runs under wine 10 in the Debian 13 chroot that
# tools/install-windows-deps.sh makes. The development fleet server runs on the host; the
# chroot shares its network. Every command inside gets its own mount namespace, and its
# standard streams go to files: wine's own processes (the service manager among them) inherit
# them and outlive the command, and must never hold a pipe of this process or of CTest's.

Set-StrictMode -Version Latest

# The development fleet server and the credential audit are the simulator's: the scenarios
# under wine take them from there (re-exported below).
Import-Module (Join-Path $PSScriptRoot '../e2e/E2EStation.psm1') -Force

$script:Template = $null

function Get-WineBuild {
    foreach ($name in 'NB_WINE_E2E_BUILD', 'NB_WINE_STANDINS', 'NB_WINE_DEVTRUST', 'NB_WINE10_ROOT') {
        if (-not [Environment]::GetEnvironmentVariable($name)) { throw "$name is not set (tools/test-windows.sh sets it)" }
    }
    $root = $env:NB_WINE10_ROOT
    if (-not (Test-Path -LiteralPath (Join-Path $root '.norbantis-wine10-ready'))) {
        throw "no wine 10 chroot in ${root}: run tools/install-windows-deps.sh"
    }
    [pscustomobject]@{
        Setup    = Join-Path $env:NB_WINE_E2E_BUILD 'cmd/norbantis-setup/norbantis-setup-wine-station.exe'
        Standins = $env:NB_WINE_STANDINS
        DevTrust = $env:NB_WINE_DEVTRUST
        Chroot   = $root
    }
}

# The command line that runs `Command` inside the chroot, in `Folder` (a folder inside it),
# with wine's settings for the station's prefix there, its streams to files in that folder.
function Get-ChrootCommand($Station, [string[]]$Command, [string]$Name) {
    $b = Get-WineBuild
    $inside = $Station.Inside
    $mounts = 'mount -t proc proc "$0/proc" && mount --bind /dev "$0/dev" && mount --bind /dev/pts "$0/dev/pts" && exec chroot "$0" "$@"'
    $run = 'cd "$1" && out="$2" && shift 2 && exec "$@" <"/dev/null" >"$out.out" 2>"$out.err"'
    @('--mount', '--propagation', 'private', 'sh', '-c', $mounts, $b.Chroot,
      'env', '-i', 'PATH=/usr/local/bin:/usr/bin:/bin', 'HOME=/root', 'WINEDEBUG=-all', 'WINEARCH=win64',
      'WINEDLLOVERRIDES=mscoree,mshtml=', "WINEPREFIX=$inside/wineprefix",
      'sh', '-c', $run, 'run', $inside, "$inside/$Name") + $Command
}

# Starts `unshare` with the command line of Get-ChrootCommand. What the wrapper itself writes
# (a failed mount, say) is read into WrapperOutput; the command's own streams go to files.
function Start-ChrootProcess([string[]]$Arguments) {
    $psi = [Diagnostics.ProcessStartInfo]::new('unshare')
    foreach ($a in $Arguments) { $psi.ArgumentList.Add($a) }
    $psi.UseShellExecute = $false
    $psi.RedirectStandardOutput = $true
    $psi.RedirectStandardError = $true
    $process = [Diagnostics.Process]::Start($psi)
    [pscustomobject]@{
        Process = $process
        Stdout  = $process.StandardOutput.ReadToEndAsync()
        Stderr  = $process.StandardError.ReadToEndAsync()
    }
}

# Runs a command inside the chroot to its end; its output is in the station folder.
function Invoke-InStation($Station, [string[]]$Command, [string]$Name = 'command', [int]$TimeoutSeconds = 300) {
    $started = Start-ChrootProcess (Get-ChrootCommand $Station $Command $Name)
    if (-not $started.Process.WaitForExit($TimeoutSeconds * 1000)) {
        $started.Process.Kill($true)
        throw "$($Command -join ' ') did not end within $TimeoutSeconds s"
    }
    $started.Process.WaitForExit()
    [pscustomobject]@{
        ExitCode = $started.Process.ExitCode
        Stdout   = Read-StationText (Join-Path $Station.Root "$Name.out")
        Stderr   = (Read-StationText (Join-Path $Station.Root "$Name.err")) + $started.Stdout.Result + $started.Stderr.Result
    }
}

function Read-StationText([string]$Path) {
    if (-not (Test-Path -LiteralPath $Path)) { return '' }
    [IO.File]::ReadAllText($Path, [Text.UTF8Encoding]::new($false))
}

# A fresh prefix, made once per run, that every station copies: wine's null display driver,
# the stand-ins in the system folder (wine takes its own programs of those names unless told
# to load the native ones) and the elevated prompt.
function New-WineTemplate {
    $b = Get-WineBuild
    $name = 'nb-wine-template-' + [guid]::NewGuid().ToString('N').Substring(0, 8)
    $template = [pscustomobject]@{ Inside = "/tmp/$name"; Root = Join-Path $b.Chroot "tmp/$name" }
    New-Item -ItemType Directory -Path $template.Root | Out-Null
    $boot = Invoke-InStation $template @('sh', '-c', 'wineboot -i && wineserver -w') 'wineboot'
    if ($boot.ExitCode -ne 0) { throw "wineboot failed: $($boot.Stderr)" }
    # The rundll32 stand-in is the station's browser: the handler of https pages, which the
    # desktop shell (wine's explorer) starts when it is asked to open one.
    $settings = @('wine reg add "HKCU\Software\Wine\Drivers" /v Graphics /d null /f',
        'wine reg add "HKLM\Software\Classes\https\shell\open\command" /ve /d "\"C:\windows\system32\rundll32.exe\" url.dll,FileProtocolHandler \"%1\"" /f')
    foreach ($program in 'certutil.exe', 'powershell.exe', 'rundll32.exe') {
        $settings += "wine reg add `"HKCU\Software\Wine\DllOverrides`" /v $program /d native /f"
    }
    $registry = Invoke-InStation $template @('sh', '-c', (($settings -join ' && ') + ' && wineserver -w')) 'registry'
    if ($registry.ExitCode -ne 0) { throw "setting up wine's registry failed: $($registry.Stderr)" }
    $system32 = Join-Path $template.Root 'wineprefix/drive_c/windows/system32'
    Copy-Item -LiteralPath (Join-Path $b.Standins 'certutil.exe'), (Join-Path $b.Standins 'rundll32.exe') -Destination $system32 -Force
    $powershell = Join-Path $system32 'WindowsPowerShell/v1.0'
    New-Item -ItemType Directory -Force -Path $powershell | Out-Null
    Copy-Item -LiteralPath (Join-Path $b.Standins 'powershell.exe') -Destination $powershell -Force
    $script:Template = $template
    $template
}

function Remove-WineTemplate {
    if ($null -ne $script:Template) {
        Remove-Item -LiteralPath $script:Template.Root -Recurse -Force -ErrorAction SilentlyContinue
        $script:Template = $null
    }
}

# A station: a copy of the template prefix with its own wine server, which trusts the fleet
# server's CA for the user that runs everything (wine's chain engine reads only the user's Root
# store), as a station trusts the certificate of the fleet server it enrolls with.
function New-WineStation([string]$Name, $Fleet) {
    if ($null -eq $script:Template) { New-WineTemplate | Out-Null }
    $b = Get-WineBuild
    $folder = "nb-wine-$Name-" + [guid]::NewGuid().ToString('N').Substring(0, 8)
    $root = Join-Path $b.Chroot "tmp/$folder"
    New-Item -ItemType Directory -Path $root | Out-Null
    & cp -a (Join-Path $script:Template.Root 'wineprefix') (Join-Path $root 'wineprefix')
    if ($LASTEXITCODE -ne 0) { throw "copying the template prefix failed" }
    Copy-Item -LiteralPath (Join-Path $b.Standins 'nb-admin.exe') -Destination $root
    # On the station the program has the name an administrator downloads it by.
    Copy-Item -LiteralPath $b.Setup -Destination (Join-Path $root 'norbantis-setup.exe')
    Copy-Item -LiteralPath $Fleet.Ca -Destination (Join-Path $root 'fleet-ca.pem')
    $driveC = Join-Path $root 'wineprefix/drive_c'
    $station = [pscustomobject]@{
        Name       = $Name
        Inside     = "/tmp/$folder"
        Root       = $root
        DriveC     = $driveC
        AgentData  = Join-Path $driveC 'ProgramData/Norbantis/Agent'
        AgentFiles = Join-Path $driveC 'Program Files/Norbantis/Agent'
        Harness    = Join-Path $driveC 'nb-harness'
        Made       = [DateTime]::UtcNow
    }
    # The wine server lives as long as the station; started here with its streams to a file,
    # so that it holds no stream of a later command.
    $server = Invoke-InStation $station @('wineserver', '-p') 'wineserver'
    if ($server.ExitCode -ne 0) { throw "wineserver did not start: $($server.Stderr)" }
    $trust = Invoke-InStation $station @('wine', 'certutil.exe', '-user', '-addstore', '-f', 'Root', "Z:$($station.Inside -replace '/', '\')\fleet-ca.pem") 'trust-fleet'
    if ($trust.ExitCode -ne 0) { throw "trusting the fleet server's CA failed: $($trust.Stdout)$($trust.Stderr)" }
    $station
}

# Ends the station's programs and its wine server, and waits until the server has gone: it
# writes the registry it holds in memory to the prefix's .reg files as it ends (otherwise only
# about every 30 seconds), so what the station's programs wrote there can be read afterwards.
# A later wine command on the station starts a server of its own.
function Stop-WineStation($Station) {
    if ($null -eq $Station) { return }
    Invoke-InStation $Station @('sh', '-c', 'wineserver -k; wineserver -w') 'wineserver-stop' 60 | Out-Null
}

# Wine's server folders of the station's prefix, in the chroot's /tmp: server-DEV-INODE (the
# device and inode numbers of the prefix folder in hexadecimal) in wine's folder for the user,
# .wine-UID upstream, wine-XXXXXX (made with mkdtemp) in Debian's wine. The host sees the same
# numbers, as the chroot is a folder of the host's file system.
function Get-WineServerFolders($Station) {
    $prefix = Join-Path $Station.Root 'wineprefix'
    if (-not (Test-Path -LiteralPath $prefix)) { return @() }
    $numbers = (& stat -c '%d %i' -- $prefix) -split ' '
    if ($LASTEXITCODE -ne 0 -or $numbers.Count -ne 2) { return @() }
    $name = 'server-{0:x}-{1:x}' -f [uint64]$numbers[0], [uint64]$numbers[1]
    @(Get-ChildItem -LiteralPath (Join-Path (Get-WineBuild).Chroot 'tmp') -Directory -Force -ErrorAction SilentlyContinue |
        Where-Object { $_.Name -like '.wine-*' -or $_.Name -like 'wine-*' } |
        ForEach-Object { Join-Path $_.FullName $name } | Where-Object { Test-Path -LiteralPath $_ })
}

function Remove-WineStation($Station) {
    if ($null -eq $Station) { return }
    Stop-WineStation $Station
    if ($env:NB_WINE_KEEP_STATIONS) {
        Write-Host "kept the station $($Station.Name) in $($Station.Root)"
        return
    }
    # The folder is named after the prefix's inode, which the next prefix made may reuse.
    # A wine-XXXXXX folder left empty goes too.
    foreach ($folder in Get-WineServerFolders $Station) {
        Remove-Item -LiteralPath $folder -Recurse -Force -ErrorAction SilentlyContinue
        $parent = Split-Path -Parent $folder
        if ((Split-Path -Leaf $parent) -like 'wine-*' -and -not (Get-ChildItem -LiteralPath $parent -Force -ErrorAction SilentlyContinue)) {
            Remove-Item -LiteralPath $parent -Force -ErrorAction SilentlyContinue
        }
    }
    Remove-Item -LiteralPath $Station.Root -Recurse -Force -ErrorAction SilentlyContinue
}

# Runs the setup program on the station through the elevated prompt, as an administrator
# would, and plays the operator: once the station's browser has the verification page (the
# desktop shell opens it for the signed-in user), the page is opened, which completes the
# assignment, unless `-NoOperator` is given.
function Invoke-WineSetupRun($Station, $Fleet, [switch]$NoOperator) {
    $watch = [Diagnostics.Stopwatch]::StartNew()
    $started = Start-ChrootProcess (Get-ChrootCommand $Station @('wine', 'nb-admin.exe', 'norbantis-setup.exe') 'setup')
    $process = $started.Process
    $opened = $null
    $openedBy = $null
    $browserLog = Join-Path $Station.Harness 'browser.log'
    if (-not $NoOperator) {
        while (-not $process.HasExited -and -not $opened) {
            if (Test-Path -LiteralPath $browserLog) {
                $line = @(Get-Content -LiteralPath $browserLog | Where-Object { $_ -match 'https://' }) | Select-Object -First 1
                if ($line) {
                    $opened = [regex]::Match($line, 'https://\S+').Value
                    $fields = $line -split "`t"
                    $openedBy = [pscustomobject]@{ Account = $fields[0]; Token = $fields[1] }
                }
            }
            if (-not $opened) { Start-Sleep -Milliseconds 200 }
        }
        if ($opened) { & curl -sS --cacert $Fleet.Ca -o /dev/null $opened }
    }
    if (-not $process.WaitForExit(900000)) {
        Stop-WineStation $Station
        throw 'the setup program did not end within 15 minutes'
    }
    $process.WaitForExit()
    if ($started.Stderr.Result) { Write-Host "setup wrapper: $($started.Stderr.Result)" }
    $process.WaitForExit()
    $watch.Stop()
    $stdout = Read-StationText (Join-Path $Station.Root 'setup.out')
    $stderr = Read-StationText (Join-Path $Station.Root 'setup.err')
    [pscustomobject]@{
        ExitCode        = $process.ExitCode
        Stdout          = $stdout
        Stderr          = $stderr
        StdoutLines     = @(($stdout -split "`r?`n") | Where-Object { $_ -ne '' })
        StderrLines     = @(($stderr -split "`r?`n") | Where-Object { $_ -ne '' })
        VerificationUrl = $opened
        # The account the station's browser ran as and its token ("elevated", "not-elevated").
        Browser         = $openedBy
        Seconds         = [math]::Round($watch.Elapsed.TotalSeconds, 1)
    }
}

# Every call the stand-ins recorded on the station, oldest first.
function Get-StandinCalls($Station) {
    $log = Join-Path $Station.Harness 'calls.jsonl'
    if (-not (Test-Path -LiteralPath $log)) { return @() }
    @(Get-Content -LiteralPath $log | ForEach-Object { $_ | ConvertFrom-Json })
}

# The SHA-1 thumbprints, in upper-case hex, of the certificates in one of the machine's
# certificate stores, as wine's registry holds them.
function Get-MachineStoreThumbprints($Station, [string]$Store) {
    $key = "HKLM\Software\Microsoft\SystemCertificates\$Store\Certificates"
    $query = Invoke-InStation $Station @('wine', 'reg', 'query', $key) "store-$Store"
    @(($query.Stdout -split "`r?`n") | ForEach-Object { if ($_ -match '\\Certificates\\([0-9A-F]{40})\s*$') { $Matches[1] } })
}

function Get-Thumbprint([string]$Path) {
    [BitConverter]::ToString([Security.Cryptography.SHA1]::HashData([IO.File]::ReadAllBytes($Path))).Replace('-', '')
}

function Get-WineServiceState($Station, [string]$Name) {
    $query = Invoke-InStation $Station @('wine', 'sc', 'query', $Name) "service-$Name"
    if ($query.Stdout -match 'STATE\s*:\s*\d+\s+(\w+)') { return $Matches[1] }
    $null
}

# The wine side's station adapter for the scenario table (tests/scenarios): the same commands
# as E2EStation.psm1's.
function New-Station($Scenario, $Fleet) {
    if ($Scenario.NoConsoleUser) { throw 'a wine station always has its user signed in' }
    New-WineStation $Scenario.Key $Fleet
}

function Invoke-StationSetup($Station, $Fleet, $Scenario, [switch]$First) {
    if ($First -or $null -ne $Scenario.SetupFirst) { throw 'the wine stations run one setup' }
    switch ($Scenario.Operator) {
        'Browser' { Invoke-WineSetupRun $Station $Fleet }
        'None' { Invoke-WineSetupRun $Station $Fleet -NoOperator }
        default { throw "no operator $($Scenario.Operator) under wine" }
    }
}

function Get-StationResult($Station) { Get-SetupResult $Station }

# What the setup started through the stand-ins, less the harness's own trust of the fleet CA
# and the certificate stand-in's records of what it imported.
function Get-SetupCalls($Station) {
    @(Get-StandinCalls $Station | Where-Object {
        -not ($_.program -eq 'certutil.exe' -and $_.args -contains '-user') -and -not $_.PSObject.Properties['imported'] })
}

function Assert-StationLeft($Station, $Scenario, [string]$DeviceId) {
    $setupFolder = Join-Path $Station.DriveC 'ProgramData/Norbantis/Setup'
    if (Test-Path -LiteralPath $setupFolder) { @(Get-ChildItem -LiteralPath $setupFolder -Force) | Should -BeNullOrEmpty }
    switch ($Scenario.Leaves) {
        # The agent service runs under wine's service manager with a healthy runtime record.
        'Installed' {
            (Get-Content -Raw (Join-Path $Station.AgentData 'config/bootstrap.json') | ConvertFrom-Json).deviceId | Should -Be $DeviceId
            Get-WineServiceState $Station 'NorbantisAgent' | Should -Be 'RUNNING'
            $health = Get-Content -Raw (Join-Path $Station.AgentData 'data/runtime-health.json') | ConvertFrom-Json
            $health.state | Should -Be 'running'
            $health.agent.version | Should -Be $Scenario.Version
        }
        'Nothing' {
            Join-Path $Station.AgentFiles 'versions' | Should -Not -Exist
            Get-WineServiceState $Station 'NorbantisAgent' | Should -BeNullOrEmpty
            # No trust import, no script, no session task: only the inventory's Smaart probe
            # (and the browser) ran.
            $changes = @(Get-SetupCalls $Station | Where-Object {
                $_.program -eq 'certutil.exe' -or ($_.program -eq 'powershell.exe' -and (($_.args -notcontains '-Command') -or
                    ($_.args -join ' ') -match 'Register-ScheduledTask')) })
            $changes | Should -BeNullOrEmpty
        }
        default { throw "no check for a wine station left $($Scenario.Leaves)" }
    }
}

function Assert-NoBrowser($Station) {
    Join-Path $Station.Harness 'browser.log' | Should -Not -Exist
}

# The audit reads the registry from the prefix's files: the wine server writes what it holds
# there as it ends, so this ends the station's programs and is a scenario's last look at the
# running station. It searches the stand-ins' record of every argument list and environment.
function Find-StationLeaks($Station, $Fleet, [object[]]$Runs) {
    Stop-WineStation $Station
    (Get-Item -LiteralPath (Join-Path $Station.Root 'wineprefix/system.reg')).LastWriteTimeUtc | Should -BeGreaterThan $Station.Made
    Join-Path $Station.Harness 'calls.jsonl' | Should -Exist
    $calls = @(Get-SetupCalls $Station)
    @($calls | Where-Object { $_.environment.Count -gt 0 }).Count | Should -Be $calls.Count
    foreach ($run in $Runs) { Find-CredentialLeaks $Station $Fleet $run -Since $Station.Made.AddSeconds(-2) }
}

function Remove-Station($Station) { Remove-WineStation $Station }

Export-ModuleMember -Function Get-WineBuild, New-WineTemplate, Remove-WineTemplate, New-WineStation, Stop-WineStation, Remove-WineStation, Get-WineServerFolders,
    Invoke-InStation, Invoke-WineSetupRun, Get-StandinCalls, Get-MachineStoreThumbprints, Get-Thumbprint, Get-WineServiceState,
    New-Station, Invoke-StationSetup, Get-StationResult, Assert-StationLeft, Assert-NoBrowser, Find-StationLeaks, Remove-Station, Get-SetupCalls,
    Get-E2EBuild, Start-DevFleet, Stop-DevFleet, Get-FleetState, Find-CredentialLeaks
