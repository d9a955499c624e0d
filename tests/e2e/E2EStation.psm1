# Helpers for the end-to-end scenarios: a fresh simulated station, the development fleet
# server on its fixed port, a setup run with an operator who completes the assignment on the
# verification page, and the credential audit.

Set-StrictMode -Version Latest

$script:RepoRoot = (Resolve-Path (Join-Path $PSScriptRoot '../..')).Path
$script:SimHome = Join-Path $script:RepoRoot 'tests/station-sim'

function Get-E2EBuild {
    $build = $env:NORBANTIS_E2E_BUILD
    if (-not $build) { throw 'NORBANTIS_E2E_BUILD names the build of the station programs (CTest sets it)' }
    $port = if ($env:NORBANTIS_E2E_PORT) { [int]$env:NORBANTIS_E2E_PORT } else { 47443 }
    $setup = Join-Path $build 'cmd/norbantis-setup/norbantis-setup'
    # The Windows build's setup program, for the scenarios under wine, under the name of its
    # variant (the variant's folder name); the fleet server then comes from the host build.
    $variantSetup = "$setup-$(Split-Path -Leaf $build).exe"
    if (-not (Test-Path -LiteralPath $setup) -and (Test-Path -LiteralPath $variantSetup)) { $setup = $variantSetup }
    $devfleet = if ($env:NORBANTIS_E2E_DEVFLEET) { $env:NORBANTIS_E2E_DEVFLEET } else { Join-Path $build 'tools/devfleet/norbantis-devfleet' }
    foreach ($file in @($setup, $devfleet)) {
        if (-not (Test-Path -LiteralPath $file)) { throw "missing ${file}: build the project first" }
    }
    # A later release of the same programs (0.2.1), when it was built.
    $nextSetup = if ($env:NORBANTIS_E2E_NEXT_BUILD) { Join-Path $env:NORBANTIS_E2E_NEXT_BUILD 'cmd/norbantis-setup/norbantis-setup' } else { $null }
    [pscustomobject]@{ Setup = $setup; NextSetup = $nextSetup; DevFleet = $devfleet; Port = $port; Origin = "https://localhost:$port" }
}

function New-TempFolder([string]$Prefix) {
    $path = Join-Path ([IO.Path]::GetTempPath()) ("$Prefix-" + [guid]::NewGuid().ToString('N').Substring(0, 10))
    New-Item -ItemType Directory -Path $path | Out-Null
    $path
}

# A fresh station root; the station trusts the development fleet server's CA machine-wide, the
# way an enterprise root would be deployed, so that every program started on it (the setup, the
# installation script, the agent as a service) sees the same trust store. Language is the
# display language of the station's Windows (en-US or de-DE). The station enforces its access
# rules: the agent service runs as LocalService with its service SID and reaches only what the
# installation granted it.
function New-E2EStation([string]$Name, [string]$CaFile, [string]$Language = 'en-US') {
    $root = Join-Path ([IO.Path]::GetTempPath()) ("nb-e2e-$Name-$Language-" + [guid]::NewGuid().ToString('N').Substring(0, 8))
    $env:NORBANTIS_SIM_LANGUAGE = $Language
    $env:NORBANTIS_SIM_ACCESS = 'enforced'
    try { & bash (Join-Path $script:SimHome 'new-station.sh') $root | Out-Null }
    finally {
        Remove-Item Env:NORBANTIS_SIM_LANGUAGE -ErrorAction SilentlyContinue
        Remove-Item Env:NORBANTIS_SIM_ACCESS -ErrorAction SilentlyContinue
    }
    if ($LASTEXITCODE -ne 0) { throw "new-station.sh failed for $root" }
    # The machine's trust store lies on the station, open to every account as Windows' is.
    $trust = Join-Path $root 'state/machine-trust.pem'
    Copy-Item -LiteralPath $CaFile -Destination $trust
    & chmod 0644 $trust
    Add-Content -LiteralPath (Join-Path $root 'station.env') -Value ("export SSL_CERT_FILE='" + $trust + "'")
    [pscustomobject]@{
        Root        = $root
        ProgramData = Join-Path $root 'ProgramData'
        ProgramFiles = Join-Path $root 'Program Files'
        State       = Join-Path $root 'state'
        AgentData   = Join-Path $root 'ProgramData/Norbantis/Agent'
        AgentFiles  = Join-Path $root 'Program Files/Norbantis/Agent'
    }
}

function Remove-E2EStation($Station) {
    if ($null -eq $Station) { return }
    & bash (Join-Path $script:SimHome 'remove-station.sh') $Station.Root 2>$null | Out-Null
    if (Test-Path -LiteralPath $Station.Root) { Remove-Item -LiteralPath $Station.Root -Recurse -Force -ErrorAction SilentlyContinue }
}

function Get-PortTakenMessage([int]$Port, [string]$Where) {
    "port $Port is already taken on $Where by another program: the end-to-end scenarios run their fleet server there " +
    '(the setup program under test has it built in). Stop that program (another test run?) or configure with ' +
    '-DNORBANTIS_E2E_PORT=<the first of as many free ports as there are lanes>.'
}

# The setup program reaches the fleet server as "localhost", which may resolve to either
# loopback address: whatever already listens on either would answer in the server's place.
function Assert-E2EPortFree([int]$Port) {
    foreach ($address in [Net.IPAddress]::Loopback, [Net.IPAddress]::IPv6Loopback) {
        $client = [Net.Sockets.TcpClient]::new($address.AddressFamily)
        $connected = $false
        try { $connected = $client.ConnectAsync($address, $Port).Wait(5000) }
        catch { $connected = $false }  # refused, or no IPv6 on this machine: nobody there
        finally { $client.Dispose() }
        if ($connected) { throw (Get-PortTakenMessage $Port $address) }
    }
}

function Start-DevFleet([string[]]$Extra = @()) {
    $b = Get-E2EBuild
    Assert-E2EPortFree $b.Port
    $dir = New-TempFolder 'nb-e2e-fleet'
    $arguments = @(
        '-listen', '127.0.0.1', '-port', "$($b.Port)",
        '-tls-dir', "$dir/tls", '-port-file', "$dir/port", '-state-file', "$dir/state.json",
        '-api-origin', $b.Origin,
        # The operator completes the assignment on the verification page (see Complete-Assignment).
        '-polls-before-assignment', '-1',
        '-interval', '3', '-retry-after', '1'
    ) + $Extra
    $process = Start-Process -FilePath $b.DevFleet -ArgumentList $arguments -PassThru `
        -RedirectStandardOutput "$dir/stdout.log" -RedirectStandardError "$dir/stderr.log"
    $deadline = [DateTime]::UtcNow.AddSeconds(60)
    while (-not (Test-Path -LiteralPath "$dir/port")) {
        if ($process.HasExited) {
            $why = Get-Content -Raw "$dir/stderr.log"
            # Taken between the check above and the server's start.
            if ($why -match 'cannot listen on') { throw (Get-PortTakenMessage $b.Port '127.0.0.1') }
            throw "devfleet ended: $why"
        }
        if ([DateTime]::UtcNow -gt $deadline) { throw 'devfleet did not start listening' }
        Start-Sleep -Milliseconds 100
    }
    [pscustomobject]@{
        Process = $process; Dir = $dir; Ca = "$dir/tls/ca.pem"; StateFile = "$dir/state.json"
        Url = "https://localhost:$($b.Port)"
    }
}

function Stop-DevFleet($Fleet) {
    if ($null -eq $Fleet) { return }
    if (-not $Fleet.Process.HasExited) {
        $Fleet.Process.Kill()
        $Fleet.Process.WaitForExit(10000) | Out-Null
    }
    Remove-Item -LiteralPath $Fleet.Dir -Recurse -Force -ErrorAction SilentlyContinue
}

function Get-FleetState($Fleet) {
    Get-Content -Raw -LiteralPath $Fleet.StateFile | ConvertFrom-Json -DateKind String
}

function Invoke-Fleet($Fleet, [string]$Method, [string]$Path, [string]$Body) {
    $curl = @('-sS', '--cacert', $Fleet.Ca, '-X', $Method, '-o', '/dev/null', '-w', '%{http_code}')
    if ($Body) { $curl += @('-H', 'Content-Type: application/json', '--data-binary', $Body) }
    $code = & curl @curl "$($Fleet.Url)$Path"
    if ($LASTEXITCODE -ne 0 -or [int]$code -ge 300) { throw "devfleet $Method $Path answered $code" }
}

# Runs the setup program on the station as an administrator would, and plays the operator:
# once the station's browser has the verification page (which the desktop shell opens for the
# console user), `OnVerificationPage` runs (with the page's URL) and the page is opened, which
# completes the assignment, unless `-NoOperator` is given. With `-OperatorEntersSetupCode` the
# operator does not wait for a browser: they enter the setup code the console shows on the
# fleet's page, as on a station where nothing opens.
function Invoke-SetupRun($Station, $Fleet, [scriptblock]$OnVerificationPage, [switch]$NoOperator, [string]$Setup,
                         [switch]$OperatorEntersSetupCode) {
    $b = Get-E2EBuild
    if (-not $Setup) { $Setup = $b.Setup }
    $psi = [Diagnostics.ProcessStartInfo]::new('bash')
    $psi.ArgumentList.Add('-c')
    $psi.ArgumentList.Add('. "$1/station.env" && exec "$2"')
    $psi.ArgumentList.Add('setup')
    $psi.ArgumentList.Add($Station.Root)
    $psi.ArgumentList.Add($Setup)
    $psi.RedirectStandardOutput = $true
    $psi.RedirectStandardError = $true
    $psi.RedirectStandardInput = $true
    $psi.UseShellExecute = $false
    # Pages opened by earlier runs on this station are not this run's.
    $pagesBefore = @(Get-BrowserLog $Station).Count
    $watch = [Diagnostics.Stopwatch]::StartNew()
    $process = [Diagnostics.Process]::Start($psi)
    $process.StandardInput.Close()
    $stdout = $process.StandardOutput.ReadToEndAsync()
    $stderr = $process.StandardError.ReadToEndAsync()

    $opened = $null
    $openedAs = $null
    $entered = $null
    if ($OperatorEntersSetupCode) {
        while (-not $process.HasExited -and -not $entered) {
            # The state file appears with the first enrollment.
            $state = if (Test-Path -LiteralPath $Fleet.StateFile) { Get-FleetState $Fleet } else { $null }
            $enrollments = if ($null -ne $state -and $state.PSObject.Properties['enrollments']) { @($state.enrollments) } else { @() }
            $pending = @($enrollments | Where-Object { $null -ne $_ -and $_.status -eq 'pending' })
            if ($pending) { $entered = "$($Fleet.Url)/activate?code=$($pending[-1].userCode)" }
            else { Start-Sleep -Milliseconds 200 }
        }
        if ($entered) { & curl -sS --cacert $Fleet.Ca -o /dev/null $entered }
    } elseif (-not $NoOperator) {
        while (-not $process.HasExited -and -not $opened) {
            $line = @(Get-BrowserLog $Station) | Select-Object -Skip $pagesBefore | Select-Object -First 1
            if ($line) {
                $opened = [regex]::Match($line, 'https://\S+').Value
                $openedAs = ($line -split "`t", 2)[0]
            }
            if (-not $opened) { Start-Sleep -Milliseconds 200 }
        }
        if ($opened) {
            if ($OnVerificationPage) { & $OnVerificationPage $opened }
            & curl -sS --cacert $Fleet.Ca -o /dev/null $opened
        }
    }
    if (-not $process.WaitForExit(900000)) {
        $process.Kill()
        throw 'the setup program did not end within 15 minutes'
    }
    $process.WaitForExit()
    $watch.Stop()
    [pscustomobject]@{
        ExitCode = $process.ExitCode
        Stdout   = $stdout.Result
        Stderr   = $stderr.Result
        StdoutLines = @(($stdout.Result -split "`n") | Where-Object { $_ -ne '' })
        StderrLines = @(($stderr.Result -split "`n") | Where-Object { $_ -ne '' })
        VerificationUrl = $opened
        # The account the station's browser ran as when it opened the page.
        BrowserAccount = $openedAs
        Seconds  = [math]::Round($watch.Elapsed.TotalSeconds, 1)
    }
}

# The account signed in at the station's console (new-station.sh signs an operator in).
function Get-ConsoleUser($Station) {
    $file = Join-Path $Station.State 'console-user'
    if (-not (Test-Path -LiteralPath $file)) { return $null }
    (Get-Content -LiteralPath $file -TotalCount 1).Trim()
}

# Each line: the account the browser ran as, a tab, the page.
function Get-BrowserLog($Station) {
    $log = Join-Path $Station.State 'browser.log'
    if (-not (Test-Path -LiteralPath $log)) { return @() }
    @(Get-Content -LiteralPath $log | Where-Object { $_ -match 'https://' })
}

function Get-SetupResult($Station) {
    $path = Join-Path $Station.AgentData 'setup-result.json'
    $raw = [IO.File]::ReadAllText($path)
    [pscustomobject]@{ Raw = $raw; Value = ($raw | ConvertFrom-Json -DateKind String) }
}

# The credentials the server issued to this station's enrollments.
function Get-IssuedCredentials($Fleet) {
    Get-EnrollmentCredentials (Get-FleetState $Fleet)
}

# The three credentials of every enrollment in a fleet state. An audit that skipped a missing or
# empty value would pass without having searched for it, so such a value fails the audit.
function Get-EnrollmentCredentials($State) {
    $enrollments = @()
    if ($null -ne $State -and $State.PSObject.Properties['enrollments']) { $enrollments = @($State.enrollments | Where-Object { $null -ne $_ }) }
    if ($enrollments.Count -eq 0) { throw 'the server issued no credentials to audit' }
    foreach ($e in $enrollments) {
        foreach ($name in 'deviceToken', 'hmacSecret', 'smaartPassword') {
            $v = if ($e.PSObject.Properties[$name]) { [string]$e.$name } else { '' }
            if ([string]::IsNullOrEmpty($v)) { throw "enrollment $($e.PSObject.Properties['sessionId'].Value) has no $name to audit" }
            [pscustomobject]@{ Name = $name; Value = $v }
        }
    }
}

# Every place under the station root (file contents, the simulator's record of every
# command's argument list and environment included) where an issued credential appears, as
# UTF-8 or as the UTF-16 that Windows keeps in its registry and environment blocks, except the
# protected secret store itself; plus the setup program's console output. Wine's registry
# files (*.reg) also hold binary values as lists of hexadecimal bytes ("hex:63,72,...", and
# "hex(N):" for the other types), wrapped over lines that end in a backslash: there each
# credential is searched for in that form as well, as UTF-8 and as UTF-16 bytes. Links are not
# followed (a wine prefix links its drive letters to the whole file system and its ports to
# devices). With -Since, files last written before that time are passed over: they cannot
# hold a credential issued later. Under wine, stop the station's wine server first: it keeps
# the registry in memory and writes it to the prefix only now and then.
function Find-CredentialLeaks($Station, $Fleet, $Run, [Nullable[datetime]]$Since) {
    $credentials = @(Get-IssuedCredentials $Fleet)
    $secretStore = [IO.Path]::GetFullPath((Join-Path $Station.AgentData 'config/agent-secrets.json'))
    $latin1 = [Text.Encoding]::Latin1
    $forms = foreach ($c in $credentials) {
        $utf8 = [Text.Encoding]::UTF8.GetBytes($c.Value)
        $utf16 = [Text.Encoding]::Unicode.GetBytes($c.Value)
        [pscustomobject]@{
            Name = $c.Name
            Text = @($latin1.GetString($utf8), $latin1.GetString($utf16))
            Hex  = @((($utf8 | ForEach-Object { $_.ToString('x2') }) -join ','), (($utf16 | ForEach-Object { $_.ToString('x2') }) -join ','))
        }
    }
    $leaks = @()
    foreach ($file in Get-ChildItem -LiteralPath $Station.Root -Recurse -File -Force -ErrorAction SilentlyContinue) {
        if ($file.LinkType -or $file.FullName -eq $secretStore) { continue }
        if ($null -ne $Since -and $file.LastWriteTimeUtc -lt $Since.ToUniversalTime()) { continue }
        $text = $latin1.GetString([IO.File]::ReadAllBytes($file.FullName))
        # A registry file's byte lists, unwrapped: the bytes of one value then stand together.
        $hexText = if ($file.Name.EndsWith('.reg', [StringComparison]::OrdinalIgnoreCase)) { [regex]::Replace($text, '\\\r?\n[ \t]*', '') } else { $null }
        foreach ($f in $forms) {
            $found = $false
            foreach ($t in $f.Text) { if ($text.Contains($t, [StringComparison]::Ordinal)) { $found = $true } }
            if ($null -ne $hexText) {
                foreach ($h in $f.Hex) { if ($hexText.Contains($h, [StringComparison]::OrdinalIgnoreCase)) { $found = $true } }
            }
            if ($found) { $leaks += "$($f.Name) in $($file.FullName)" }
        }
    }
    foreach ($c in $credentials) {
        if ($Run.Stdout.Contains($c.Value) -or $Run.Stderr.Contains($c.Value)) { $leaks += "$($c.Name) on the console" }
    }
    $leaks
}

# A program that holds the Smaart API port (127.0.0.1:26000) and plays Smaart well enough to
# be told the password: it completes the WebSocket handshake, unmasks every message it is
# sent, keeps it and writes it to $CaptureFile (inside a station root, so that the credential
# audit searches it), and answers each one as Smaart answers the first two. Stop it with
# Stop-SmaartPortListener, which returns what it got.
function Start-SmaartPortListener([string]$CaptureFile, [int]$Port = 26000) {
    $listener = [Net.Sockets.TcpListener]::new([Net.IPAddress]::Loopback, $Port)
    $listener.Start()
    $record = [hashtable]::Synchronized(@{ Connections = 0; Messages = [Collections.ArrayList]::Synchronized([Collections.ArrayList]::new()) })
    $ps = [powershell]::Create()
    [void]$ps.AddScript({
        param($Listener, $Record, $CaptureFile)
        function Read-Exactly($Stream, [int]$Count) {
            $buffer = [byte[]]::new($Count)
            $at = 0
            while ($at -lt $Count) {
                $n = $Stream.Read($buffer, $at, $Count - $at)
                if ($n -le 0) { throw 'closed' }
                $at += $n
            }
            , $buffer
        }
        while ($true) {
            try { $client = $Listener.AcceptTcpClient() } catch { break }
            $Record.Connections++
            try {
                $client.ReceiveTimeout = 10000
                $stream = $client.GetStream()
                $request = ''
                while (-not $request.EndsWith("`r`n`r`n")) { $one = Read-Exactly $stream 1; $request += [char]$one[0] }
                $key = [regex]::Match($request, '(?im)^Sec-WebSocket-Key:\s*(\S+)').Groups[1].Value
                $sha1 = [Security.Cryptography.SHA1]::Create()
                $accept = [Convert]::ToBase64String($sha1.ComputeHash([Text.Encoding]::ASCII.GetBytes($key + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11')))
                $answer = [Text.Encoding]::ASCII.GetBytes("HTTP/1.1 101 Switching Protocols`r`nUpgrade: websocket`r`nConnection: Upgrade`r`nSec-WebSocket-Accept: $accept`r`n`r`n")
                $stream.Write($answer, 0, $answer.Length)
                while ($true) {
                    $head = Read-Exactly $stream 2
                    $opcode = $head[0] -band 0x0f
                    [long]$length = $head[1] -band 0x7f
                    if ($length -eq 126) { $b = Read-Exactly $stream 2; $length = ([long]$b[0] -shl 8) -bor $b[1] }
                    elseif ($length -eq 127) { $b = Read-Exactly $stream 8; $length = 0; foreach ($x in $b) { $length = ($length -shl 8) -bor $x } }
                    $mask = if ($head[1] -band 0x80) { Read-Exactly $stream 4 } else { [byte[]](0, 0, 0, 0) }
                    $payload = if ($length -gt 0) { Read-Exactly $stream ([int]$length) } else { [byte[]]::new(0) }
                    for ($i = 0; $i -lt $payload.Length; $i++) { $payload[$i] = $payload[$i] -bxor $mask[$i % 4] }
                    if ($opcode -eq 8) {
                        $close = [byte[]](0x88, 0)
                        $stream.Write($close, 0, 2)
                        break
                    }
                    $text = [Text.Encoding]::UTF8.GetString($payload)
                    [void]$Record.Messages.Add($text)
                    Add-Content -LiteralPath $CaptureFile -Value $text
                    $reply = [Text.Encoding]::UTF8.GetBytes('{"response":{"authenticationRequired":true,"status":"good to go"}}')
                    $frame = [byte[]](@(0x81, $reply.Length) + $reply)
                    $stream.Write($frame, 0, $frame.Length)
                }
            }
            catch { }
            finally { $client.Dispose() }
        }
    }).AddArgument($listener).AddArgument($record).AddArgument($CaptureFile)
    [pscustomobject]@{ Listener = $listener; PowerShell = $ps; Handle = $ps.BeginInvoke(); Record = $record }
}

function Stop-SmaartPortListener($Port) {
    if ($null -eq $Port) { return }
    $Port.Listener.Stop()
    [void]$Port.Handle.AsyncWaitHandle.WaitOne(15000)
    $Port.PowerShell.Dispose()
    [pscustomobject]@{ Connections = [int]$Port.Record.Connections; Messages = @($Port.Record.Messages) }
}

function Get-ServiceState($Station, [string]$Name) {
    $folder = Join-Path $Station.State "services/$Name"
    [pscustomobject]@{
        State  = if (Test-Path "$folder/state") { (Get-Content -Raw "$folder/state").Trim() } else { $null }
        Pid    = if (Test-Path "$folder/pid") { (Get-Content -Raw "$folder/pid").Trim() } else { $null }
        Config = if (Test-Path "$folder/config.json") { Get-Content -Raw "$folder/config.json" | ConvertFrom-Json } else { $null }
    }
}

# One file of the payload set that the build packed into its setup program, as text. The
# archive (little-endian): "NBPAYLD3", a 4-byte file count, the index (per file a 4-byte path
# length, the path, an 8-byte data length and the data's 32-byte SHA-256), an 8-byte frame
# length and one zstd frame holding every file's data in index order. The frame is decoded
# with the zstd tool, not the build's own code, so the two are held against each other.
function Get-PayloadFile([string]$Name) {
    $archive = Join-Path (Split-Path -Parent (Get-E2EBuild).Setup) 'payload.nbpayload'
    $reader = [IO.BinaryReader]::new([IO.File]::OpenRead($archive))
    try {
        if ([Text.Encoding]::ASCII.GetString($reader.ReadBytes(8)) -ne 'NBPAYLD3') { throw "$archive is not a payload archive" }
        $count = $reader.ReadUInt32()
        $offset = 0
        $found = $null
        for ($i = 0; $i -lt $count; $i++) {
            $path = [Text.Encoding]::UTF8.GetString($reader.ReadBytes([int]$reader.ReadUInt32()))
            $length = [int]$reader.ReadUInt64()
            $null = $reader.ReadBytes(32)
            if ($path -eq "payload/$Name") { $found = @{ Offset = $offset; Length = $length } }
            $offset += $length
        }
        if (-not $found) { throw "$Name is not in $archive" }
        $frame = $reader.ReadBytes([int]$reader.ReadUInt64())
    } finally {
        $reader.Dispose()
    }
    $framePath = [IO.Path]::GetTempFileName()
    $contentPath = [IO.Path]::GetTempFileName()
    try {
        [IO.File]::WriteAllBytes($framePath, $frame)
        & zstd -q -d -f $framePath -o $contentPath
        if ($LASTEXITCODE -ne 0) { throw "zstd could not decode the frame of $archive" }
        $content = [IO.File]::ReadAllBytes($contentPath)
        if ($content.Length -ne $offset) { throw "the frame of $archive holds $($content.Length) bytes, the index $offset" }
        return [Text.Encoding]::UTF8.GetString($content, $found.Offset, $found.Length)
    } finally {
        Remove-Item -LiteralPath $framePath, $contentPath -Force -ErrorAction SilentlyContinue
    }
}

# The simulator's station adapter for the scenario table (tests/scenarios): the same commands
# as WineStation.psm1's, over the helpers above.
function New-Station($Scenario, $Fleet) {
    $language = if ($Scenario.Language) { $Scenario.Language } else { 'en-US' }
    $station = New-E2EStation $Scenario.Key $Fleet.Ca -Language $language
    if ($Scenario.NoConsoleUser) { Remove-Item -LiteralPath (Join-Path $station.State 'console-user') }
    $station
}

function Invoke-StationSetup($Station, $Fleet, $Scenario, [switch]$First) {
    if ($First) {
        return Invoke-SetupRun $Station $Fleet
    }
    $setup = if ($null -ne $Scenario.SetupFirst -and $Scenario.SetupFirst['NextRelease']) {
        $next = (Get-E2EBuild).NextSetup
        if (-not $next -or -not (Test-Path -LiteralPath $next)) { throw 'the 0.2.1 build of the station programs is missing' }
        $next
    } else { $null }
    switch ($Scenario.Operator) {
        'Browser' { Invoke-SetupRun $Station $Fleet -Setup $setup }
        'None' { Invoke-SetupRun $Station $Fleet -Setup $setup -NoOperator }
        'SetupCode' { Invoke-SetupRun $Station $Fleet -Setup $setup -OperatorEntersSetupCode }
        'IncompleteConfig' {
            Invoke-SetupRun $Station $Fleet -Setup $setup -OnVerificationPage {
                param($url)
                $e = @((Get-FleetState $Fleet).enrollments)[-1]
                $device = @{ deviceId = $e.deviceId; deviceToken = $e.deviceToken; hmacSecret = $e.hmacSecret; configComplete = $false }
                Invoke-Fleet $Fleet 'POST' '/devfleet/device-api/devices' ($device | ConvertTo-Json -Compress)
            }
        }
        default { throw "no operator $($Scenario.Operator) on the simulator" }
    }
}

function Get-StationResult($Station) { Get-SetupResult $Station }

function Assert-NoWorkingFolder($Station) {
    $setupFolder = Join-Path $Station.ProgramData 'Norbantis/Setup'
    if (Test-Path -LiteralPath $setupFolder) {
        @(Get-ChildItem -LiteralPath $setupFolder -Force) | Should -BeNullOrEmpty
    }
}

function Get-AclRecord($Station, [string]$Path) {
    foreach ($f in Get-ChildItem -LiteralPath (Join-Path $Station.State 'acl') -Filter '*.json') {
        $record = Get-Content -Raw -LiteralPath $f.FullName | ConvertFrom-Json
        if ($record.path -eq $Path) { return $record }
    }
    $null
}

# The installed station the setup describes: the programs of the version, the configuration,
# the two services with the agent running and healthy, the agent's grants, the trust in the
# machine's stores, the session task and the power policy.
function Assert-InstalledStation($Station, [string]$DeviceId, [string]$Version = '0.2.0') {
    $versionFolder = Join-Path $Station.AgentFiles "versions/$Version"

    foreach ($program in 'norbantis-agent.exe', 'norbantis-support.exe', 'norbantis-smaart-capture.exe',
                         'norbantis-updater.exe', 'norbantis-session.exe') {
        Join-Path $versionFolder $program | Should -Exist
    }
    $config = Join-Path $Station.AgentData 'config'
    foreach ($file in 'bootstrap.json', 'update-trust.json', 'agent-secrets.json', 'update-request-public.pem',
                      'smaart-conformance-profile.json', 'sanitized-wire-fixture.jsonl',
                      'configure-windows-power.ps1', 'client-context.json') {
        Join-Path $config $file | Should -Exist
    }
    (Get-Content -Raw (Join-Path $config 'bootstrap.json') | ConvertFrom-Json).deviceId | Should -Be $DeviceId
    (Get-Content -Raw (Join-Path $config 'agent-secrets.json') | ConvertFrom-Json).format | Should -Be 'windows-dpapi-v1'

    # The agent runs as a service and wrote a healthy runtime record.
    $agent = Get-ServiceState $Station 'NorbantisAgent'
    $agent.State | Should -Be 'RUNNING'
    $agent.Config.startType | Should -Be 'auto'
    $agent.Config.binPath | Should -BeLike "*versions/$Version/norbantis-agent.exe`" -service -config *"
    $updater = Get-ServiceState $Station 'NorbantisUpdater'
    $updater.Config.binPath | Should -BeLike "*versions/$Version/norbantis-updater.exe*"
    (Get-Content -Raw (Join-Path $Station.AgentData 'data/runtime-health.json') | ConvertFrom-Json).agent.version | Should -Be $Version
    (Get-Content -Raw (Join-Path $Station.AgentData 'data/runtime-health.json') | ConvertFrom-Json).state | Should -Be 'running'
    $updater.Config.sidType | Should -Be 'restricted'
    $updater.State | Should -Not -Be 'RUNNING'

    # The running service, as LocalService with its service SID, writes its own files: the
    # log that the setup's elevated runs of the agent created first, with its start after
    # their lines, the runtime record and the buffer.
    $log = @(Get-Content -LiteralPath (Join-Path $Station.AgentData 'logs/agent.log') | ForEach-Object { $_ | ConvertFrom-Json })
    $starts = @(for ($i = 0; $i -lt $log.Count; $i++) { if ($log[$i].message -eq 'service starting') { $i } })
    $starts.Count | Should -BeGreaterThan 0 -Because 'the agent service logs its start'
    $start = $starts[-1]
    $log[$start].fields.version | Should -Be $Version
    @($log[0..$start] | Where-Object { $_.bootId -ne $log[$start].bootId }).Count | Should -BeGreaterThan 0 -Because 'the elevated runs logged first'
    @($log | Select-Object -Skip $start | Where-Object { $_.bootId -eq $log[$start].bootId -and $_.message -eq 'service running' }).Count | Should -Be 1
    & stat -c '%U' -- (Join-Path $Station.AgentData 'logs/agent.log') | Should -Be 'root'
    & stat -c '%U' -- (Join-Path $Station.AgentData 'data/runtime-health.json') | Should -Be 'nb-localsvc'
    & stat -c '%U' -- (Join-Path $Station.AgentData 'data/agent-buffer.sqlite') | Should -Be 'nb-localsvc'
    # The agent runs, holding no privilege but the one the service manager always keeps.
    @($agent.Config.requiredPrivileges) | Should -Be @('SeChangeNotifyPrivilege')
    Get-Content -LiteralPath (Join-Path $Station.State 'services/NorbantisAgent/privileges') | Should -Be @('SeChangeNotifyPrivilege')

    # The agent's service identity has its grants on the data folder and the secret store.
    $data = Get-AclRecord $Station (Join-Path $Station.AgentData 'data')
    $data.protected | Should -BeTrue
    @($data.entries | Where-Object { $_.account -eq 'NT SERVICE\NorbantisAgent' -and $_.rights -eq 'M' -and $_.inheritance -eq '(OI)(CI)' }).Count | Should -Be 1
    $store = Get-AclRecord $Station (Join-Path $config 'agent-secrets.json')
    @($store.entries | Where-Object { $_.account -eq 'NT SERVICE\NorbantisAgent' -and $_.rights -eq 'R' }).Count | Should -Be 1

    # Both certificates are in their stores.
    @(Get-ChildItem (Join-Path $Station.State 'certstore/Root') -Filter '*.cer').Count | Should -Be 1
    @(Get-ChildItem (Join-Path $Station.State 'certstore/TrustedPublisher') -Filter '*.cer').Count | Should -Be 1
    # Each vouches only for what it is for: the root for the server's TLS and the
    # publisher's code, the publisher for code.
    $rootEntry = Get-ChildItem (Join-Path $Station.State 'certstore/Root') -Filter '*.cer' | Select-Object -First 1
    $publisherEntry = Get-ChildItem (Join-Path $Station.State 'certstore/TrustedPublisher') -Filter '*.cer' | Select-Object -First 1
    Get-Content -LiteralPath ([IO.Path]::ChangeExtension($rootEntry.FullName, '.eku')) |
        Should -Be @('1.3.6.1.5.5.7.3.1', '1.3.6.1.5.5.7.3.3')
    Get-Content -LiteralPath ([IO.Path]::ChangeExtension($publisherEntry.FullName, '.eku')) |
        Should -Be @('1.3.6.1.5.5.7.3.3')

    # The session task runs the installed session helper for the console user, on demand.
    $task = Get-Content -Raw (Join-Path $Station.State 'tasks/Norbantis/SmaartSession.json') | ConvertFrom-Json
    $task.actions[0].execute | Should -Be (Join-Path $versionFolder 'norbantis-session.exe')
    $task.principal.runLevel | Should -Be 'Highest'
    @($task.triggers).Count | Should -Be 0

    # The power policy is applied on the active scheme and its snapshot kept.
    Join-Path $Station.AgentData 'power-policy-v1.json' | Should -Exist
    $scheme = (Get-Content -Raw (Join-Path $Station.State 'power/active-scheme')).Trim()
    $sleep = Join-Path $Station.State "power/schemes/$scheme/238c9fa8-0aad-41ed-83f4-97be242c8f20/29f6c1db-86da-48c5-9fdb-f2b67b1f44da"
    (Get-Content -Raw "$sleep/ac").Trim() | Should -Be '0'
    (Get-Content -Raw (Join-Path $Station.State 'power/hibernate-enabled')).Trim() | Should -Be '0'
}

function Assert-StationLeft($Station, $Scenario, [string]$DeviceId) {
    Assert-NoWorkingFolder $Station
    switch ($Scenario.Leaves) {
        'Installed' { Assert-InstalledStation $Station $DeviceId $Scenario.Version }
        'Nothing' {
            Join-Path $Station.AgentFiles 'versions' | Should -Not -Exist
            Join-Path $Station.State 'services/NorbantisAgent' | Should -Not -Exist
        }
        'Undone' {
            Join-Path $Station.State 'services/NorbantisAgent' | Should -Not -Exist
            Join-Path $Station.State 'tasks/Norbantis/SmaartSession.json' | Should -Not -Exist
            Join-Path $Station.AgentData 'power-policy-v1.json' | Should -Not -Exist
        }
        default { throw "no check for a station left $($Scenario.Leaves)" }
    }
}

function Assert-NoBrowser($Station) {
    Join-Path $Station.State 'browser.log' | Should -Not -Exist
}

function Find-StationLeaks($Station, $Fleet, [object[]]$Runs) {
    foreach ($run in $Runs) { Find-CredentialLeaks $Station $Fleet $run }
}

function Remove-Station($Station) { Remove-E2EStation $Station }

Export-ModuleMember -Function Get-E2EBuild, Assert-E2EPortFree, Get-PayloadFile, New-E2EStation, Remove-E2EStation, Start-DevFleet, Stop-DevFleet,
    Get-FleetState, Invoke-Fleet, Invoke-SetupRun, Get-ConsoleUser, Get-BrowserLog, Get-SetupResult, Get-IssuedCredentials, Get-EnrollmentCredentials, Find-CredentialLeaks,
    Get-ServiceState, Start-SmaartPortListener, Stop-SmaartPortListener,
    New-Station, Invoke-StationSetup, Get-StationResult, Assert-StationLeft, Assert-NoBrowser, Find-StationLeaks, Remove-Station,
    Assert-InstalledStation, Assert-NoWorkingFolder, Get-AclRecord
