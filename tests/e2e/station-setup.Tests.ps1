# A whole station setup, end to end: the real setup program carrying the real payload enrolls
# against the development fleet server over TLS, runs the real installation and power-policy
# scripts under pwsh on a simulated station, installs the real agent, which starts as a service
# and passes its diagnostics. Every scenario also audits the station for the credentials the
# server issued.

BeforeAll {
    Import-Module (Join-Path $PSScriptRoot 'E2EStation.psm1') -Force
    $script:Build = Get-E2EBuild
    $script:Timings = [ordered]@{}

    $script:Banner = 'Norbantis Setup 0.2.0'
    $script:BrowserNotice = 'Browser-Anmeldung wird geöffnet.'
    $script:Assignment = 'Zuordnung empfangen: Development Park / Main Stage / Development Station'
    $script:Closing = 'Norbantis ist eingerichtet. Dieses Fenster schließt automatisch.'
    $script:Hint = 'Dieser Fehler kann vollständig in Codex kopiert werden.'

    # $ErrorText stays untyped: a [string] parameter would turn $null into '' and hide whether
    # the record must carry an "error" member at all.
    function script:Assert-ResultFile($Station, [string]$State, [string]$DeviceId, $ErrorText) {
        $result = Get-SetupResult $Station
        $names = if ($null -eq $ErrorText) { @('deviceId', 'schemaVersion', 'state', 'updatedAt', 'version') }
                 else { @('deviceId', 'error', 'schemaVersion', 'state', 'updatedAt', 'version') }
        @($result.Value.PSObject.Properties.Name) | Should -Be $names
        $result.Value.deviceId | Should -BeExactly $DeviceId
        if ($null -ne $ErrorText) { $result.Value.error | Should -BeExactly $ErrorText }
        $result.Value.schemaVersion | Should -Be 1
        $result.Value.state | Should -BeExactly $State
        $result.Value.version | Should -BeExactly '0.2.0'
        $result.Value.updatedAt | Should -Match '^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$'
        $result.Raw.StartsWith("{`n  `"deviceId`": ") | Should -BeTrue
        $result.Raw | Should -Not -Match "`n$"
    }

    function script:Assert-NoWorkingFolder($Station) {
        $setupFolder = Join-Path $Station.ProgramData 'Norbantis/Setup'
        if (Test-Path -LiteralPath $setupFolder) {
            @(Get-ChildItem -LiteralPath $setupFolder -Force) | Should -BeNullOrEmpty
        }
    }

    function script:Assert-NoCredentialLeak($Station, $Fleet, $Run) {
        @(Find-CredentialLeaks $Station $Fleet $Run) | Should -BeNullOrEmpty
    }

    function script:Get-AclRecord($Station, [string]$Path) {
        foreach ($f in Get-ChildItem -LiteralPath (Join-Path $Station.State 'acl') -Filter '*.json') {
            $record = Get-Content -Raw -LiteralPath $f.FullName | ConvertFrom-Json
            if ($record.path -eq $Path) { return $record }
        }
        $null
    }

    function script:Assert-InstalledStation($Station, [string]$DeviceId, [string]$Version = '0.2.0') {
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

    function script:Enrollment($Fleet) { @((Get-FleetState $Fleet).enrollments)[-1] }
}

AfterAll {
    if ($script:Timings) {
        foreach ($k in $script:Timings.Keys) { Write-Host ("scenario '{0}': setup ran {1} s" -f $k, $script:Timings[$k]) }
    }
}

Describe 'The installation script of a build for another origin' {
    # These scenarios' build has the development server's origin, not the default one: a run
    # of the script by hand must address the fleet that this setup program enrolls with.
    It 'defaults ServerUrl to the build''s production origin' {
        $Build.Origin | Should -Not -Be 'https://fleet.norbantis.example'
        $text = Get-PayloadFile 'install-windows-client.ps1'
        $tokens = $null; $errors = $null
        $ast = [Management.Automation.Language.Parser]::ParseInput($text, [ref]$tokens, [ref]$errors)
        $errors | Should -BeNullOrEmpty
        $serverUrl = @($ast.ParamBlock.Parameters | Where-Object { $_.Name.VariablePath.UserPath -eq 'ServerUrl' })
        $serverUrl.Count | Should -Be 1
        $serverUrl[0].DefaultValue.Value | Should -BeExactly $Build.Origin
        # Nothing else of the script differs from its source.
        $source = Get-Content -Raw -LiteralPath (Join-Path $PSScriptRoot '../../scripts/install-windows-client.ps1')
        $text | Should -BeExactly $source.Replace("'https://fleet.norbantis.example',", "'$($Build.Origin)',")
    }
}

# German stations are the station software's normal case: Windows prints the service
# manager's labels in its display language there.
Describe 'A clean first setup on a station in <Language>' -Tag 'lane-a' -ForEach @(
    @{ Language = 'en-US' }
    @{ Language = 'de-DE' }
) {
    BeforeAll {
        $fleet = Start-DevFleet
        $station = New-E2EStation 'clean' $fleet.Ca -Language $Language
        $run = Invoke-SetupRun $station $fleet
        $script:Timings["clean first setup ($Language)"] = $run.Seconds
        $enrollment = Enrollment $fleet
    }
    AfterAll { Remove-E2EStation $station; Stop-DevFleet $fleet }

    It 'ends with exit code 0 and nothing on the error stream' {
        $run.ExitCode | Should -Be 0
        $run.Stderr | Should -BeNullOrEmpty
    }
    It 'shows the banner, the setup code and the assignment, the script''s lines, then the closing line' {
        $lines = $run.StdoutLines
        $lines[0] | Should -Be $Banner
        $lines[1] | Should -Be $BrowserNotice
        $lines[2] | Should -Be "Einrichtungscode: $($enrollment.userCode)"
        $lines[3] | Should -Be $Assignment
        $lines[4] | Should -BeLike '`[norbantis-client`] *'
        $lines[-1] | Should -Be $Closing
        $run.Stdout | Should -Not -Match 'activate\?code='
    }
    It 'had the desktop shell open the verification page in the browser as the console user, not elevated' {
        $run.VerificationUrl | Should -Be "https://127.0.0.1:$($Build.Port)/activate?code=$($enrollment.userCode)"
        $run.BrowserAccount | Should -BeExactly (Get-ConsoleUser $station)
        $run.BrowserAccount | Should -Not -Be 'BUILTIN\Administrators'
    }
    It 'records "ready" with the device id' {
        Assert-ResultFile $station 'ready' $enrollment.deviceId $null
    }
    It 'leaves the installed station the setup describes' {
        Assert-InstalledStation $station $enrollment.deviceId
    }
    It 'removes its working folder' {
        Assert-NoWorkingFolder $station
    }
    It 'starts Windows PowerShell in the station''s system folder with the system''s search path' {
        $system = Join-Path $station.Root 'bin'
        $started = @(Get-Content -LiteralPath (Join-Path $station.State 'exec.log') | ForEach-Object { $_ | ConvertFrom-Json } |
            Where-Object cmd -EQ 'powershell.exe')
        $started.Count | Should -BeGreaterThan 1
        foreach ($child in $started) {
            $child.cwd | Should -Be $system -Because ($child.argv -join ' ')
            $child.env.PATH | Should -BeExactly "${system}:/usr/local/bin:/usr/bin:/bin" -Because ($child.argv -join ' ')
        }
    }
    It 'is acknowledged on the server with the station''s inventory' {
        $enrollment.status | Should -Be 'consumed'
        $enrollment.inventory.architecture | Should -Be 'amd64'
        $enrollment.inventory.agentVersion | Should -Be '0.2.0'
        $enrollment.inventory.machineFingerprintHash | Should -Match '^[0-9a-f]{64}$'
    }
    It 'leaves no credential outside the protected secret store' {
        Assert-NoCredentialLeak $station $fleet $run
    }
}

Describe 'A second setup, of a newer build, on the installed station' -Tag 'lane-a' {
    BeforeAll {
        if (-not $Build.NextSetup -or -not (Test-Path -LiteralPath $Build.NextSetup)) { throw 'the 0.2.1 build of the station programs is missing' }
        $fleet = Start-DevFleet
        $station = New-E2EStation 'again' $fleet.Ca
        $first = Invoke-SetupRun $station $fleet
        $firstEnrollment = Enrollment $fleet
        $snapshot = [IO.File]::ReadAllBytes((Join-Path $station.AgentData 'power-policy-v1.json'))
        $firstPid = (Get-ServiceState $station 'NorbantisAgent').Pid
        $execLinesBefore = @(Get-Content (Join-Path $station.State 'exec.log')).Count
        $run = Invoke-SetupRun $station $fleet -Setup $Build.NextSetup
        $script:Timings['second setup (0.2.1 over 0.2.0)'] = $run.Seconds
        $enrollment = Enrollment $fleet
        $secondRunCommands = @(Get-Content (Join-Path $station.State 'exec.log') | Select-Object -Skip $execLinesBefore |
            ForEach-Object { $c = $_ | ConvertFrom-Json; "$($c.cmd) $($c.argv -join ' ')" })
    }
    AfterAll { Remove-E2EStation $station; Stop-DevFleet $fleet }

    It 'succeeds both times, the second as a new enrollment' {
        $first.ExitCode | Should -Be 0 -Because $first.Stderr
        $run.ExitCode | Should -Be 0 -Because $run.Stderr
        $run.StdoutLines[0] | Should -Be 'Norbantis Setup 0.2.1'
        $run.StdoutLines[-1] | Should -Be $Closing
        $enrollment.deviceId | Should -Not -Be $firstEnrollment.deviceId
        $result = (Get-SetupResult $station).Value
        $result.state | Should -Be 'ready'
        $result.version | Should -Be '0.2.1'
        $result.deviceId | Should -Be $enrollment.deviceId
    }
    It 'replaces both services, which now run the new version folder for the new identity' {
        $secondRunCommands | Should -Contain 'sc.exe delete NorbantisAgent'
        $secondRunCommands | Should -Contain 'sc.exe delete NorbantisUpdater'
        (Get-ServiceState $station 'NorbantisAgent').Pid | Should -Not -Be $firstPid
        Assert-InstalledStation $station $enrollment.deviceId '0.2.1'
    }
    It 'replaces the session task in place' {
        @($secondRunCommands | Where-Object { $_ -like 'powershell.exe *Register-ScheduledTask*' }).Count | Should -Be 1
        @(Get-ChildItem (Join-Path $station.State 'tasks/Norbantis')).Count | Should -Be 1
    }
    It 'keeps the power snapshot taken before the first change' {
        [IO.File]::ReadAllBytes((Join-Path $station.AgentData 'power-policy-v1.json')) | Should -Be $snapshot
    }
    It 'leaves no credential of either enrollment outside the protected secret store' {
        Assert-NoCredentialLeak $station $fleet $first
        Assert-NoCredentialLeak $station $fleet $run
    }
}

Describe 'The same build set up again while its agent runs, on a station in <Language>' -ForEach @(
    @{ Language = 'en-US' }
    @{ Language = 'de-DE' }
) {
    # A re-run of the installed version is a repair: the script stops both services before it
    # touches the folders, so the running agent's program can be replaced, and the run ends
    # with the station installed for the new enrollment.
    BeforeAll {
        $fleet = Start-DevFleet
        $station = New-E2EStation 'same' $fleet.Ca -Language $Language
        $first = Invoke-SetupRun $station $fleet
        $firstEnrollment = Enrollment $fleet
        $firstPid = (Get-ServiceState $station 'NorbantisAgent').Pid
        $execLinesBefore = @(Get-Content (Join-Path $station.State 'exec.log')).Count
        $run = Invoke-SetupRun $station $fleet
        $script:Timings["same build again ($Language)"] = $run.Seconds
        $enrollment = Enrollment $fleet
        $secondRunCommands = @(Get-Content (Join-Path $station.State 'exec.log') | Select-Object -Skip $execLinesBefore |
            ForEach-Object { $c = $_ | ConvertFrom-Json; "$($c.cmd) $($c.argv -join ' ')" })
    }
    AfterAll { Remove-E2EStation $station; Stop-DevFleet $fleet }

    It 'succeeds both times, the second as a new enrollment' {
        $first.ExitCode | Should -Be 0 -Because $first.Stderr
        $run.ExitCode | Should -Be 0 -Because $run.Stderr
        $run.StdoutLines[-1] | Should -Be $Closing
        $enrollment.deviceId | Should -Not -Be $firstEnrollment.deviceId
        $result = (Get-SetupResult $station).Value
        $result.state | Should -Be 'ready'
        $result.deviceId | Should -Be $enrollment.deviceId
    }
    It 'stops both services before it replaces the programs, and runs the agent again for the new identity' {
        $stops = @($secondRunCommands | Where-Object { $_ -in 'sc.exe stop NorbantisAgent', 'sc.exe stop NorbantisUpdater' })
        $stops.Count | Should -BeGreaterOrEqual 2
        $agent = Get-ServiceState $station 'NorbantisAgent'
        $agent.State | Should -Be 'RUNNING'
        $agent.Pid | Should -Not -Be $firstPid
        Assert-InstalledStation $station $enrollment.deviceId
        Assert-NoWorkingFolder $station
    }
    It 'gives the agent its grants again' {
        $data = Get-AclRecord $station (Join-Path $station.AgentData 'data')
        @($data.entries | Where-Object { $_.account -eq 'NT SERVICE\NorbantisAgent' }).Count | Should -Be 1
    }
    It 'leaves no credential of either enrollment outside the protected secret store' {
        Assert-NoCredentialLeak $station $fleet $first
        Assert-NoCredentialLeak $station $fleet $run
    }
}

Describe 'The server refusing the start' {
    BeforeAll {
        $fleet = Start-DevFleet @('-misbehave', 'start-refuse=NB-ENR-009:403')
        $station = New-E2EStation 'refused' $fleet.Ca
        $run = Invoke-SetupRun $station $fleet -NoOperator
        $script:Timings['start refused'] = $run.Seconds
    }
    AfterAll { Remove-E2EStation $station; Stop-DevFleet $fleet }

    It 'prints the server''s code and reason, then the hint, and ends with exit code 1' {
        $run.ExitCode | Should -Be 1
        $run.StdoutLines | Should -Be @($Banner)
        $run.StderrLines | Should -Be @('NB-SETUP-001: NB-ENR-009 refused by the development fleet server', $Hint)
    }
    It 'records "failed" without a device id' {
        Assert-ResultFile $station 'failed' '' 'NB-ENR-009 refused by the development fleet server'
    }
    It 'installs nothing and opens no browser' {
        Join-Path $station.AgentFiles 'versions' | Should -Not -Exist
        Join-Path $station.State 'browser.log' | Should -Not -Exist
        Join-Path $station.State 'services/NorbantisAgent' | Should -Not -Exist
    }
}

# Nobody is signed in at the console, so there is no desktop shell to open the page as the
# user: the elevated setup opens no browser of its own and goes on polling; the operator
# enters the setup code from the console on the fleet's page. The session task then needs
# the console user the station lacks.
Describe 'A setup on a station nobody is signed in to' {
    BeforeAll {
        $fleet = Start-DevFleet
        $station = New-E2EStation 'nobody' $fleet.Ca
        Remove-Item -LiteralPath (Join-Path $station.State 'console-user')
        $run = Invoke-SetupRun $station $fleet -OperatorEntersSetupCode
        $script:Timings['nobody signed in'] = $run.Seconds
        $enrollment = Enrollment $fleet
    }
    AfterAll { Remove-E2EStation $station; Stop-DevFleet $fleet }

    It 'shows the browser notice and the setup code, then goes on to the assignment entered with that code' {
        $run.StdoutLines[0..3] | Should -Be @($Banner, $BrowserNotice, "Einrichtungscode: $($enrollment.userCode)", $Assignment)
        $enrollment.polls | Should -BeGreaterThan 0
    }
    It 'opens no browser, neither through a shell nor by itself' {
        Join-Path $station.State 'browser.log' | Should -Not -Exist
        Get-Content -LiteralPath (Join-Path $station.State 'exec.log') | Should -Not -Match '"cmd":"rundll32.exe"'
    }
    It 'installs, and stops where the session task needs the console user' {
        Join-Path $station.AgentFiles 'versions/0.2.0/norbantis-agent.exe' | Should -Exist
        $run.ExitCode | Should -Be 1
        $run.StderrLines[0] | Should -BeLike 'NB-SETUP-001: *interactive console user unavailable*'
    }
    It 'leaves no credential outside the protected secret store' {
        Assert-NoCredentialLeak $station $fleet $run
    }
}

Describe 'The setup code expiring' {
    BeforeAll {
        $fleet = Start-DevFleet @('-misbehave', 'expired-code')
        $station = New-E2EStation 'expired' $fleet.Ca
        $run = Invoke-SetupRun $station $fleet -NoOperator
        $script:Timings['setup code expired'] = $run.Seconds
        $enrollment = Enrollment $fleet
    }
    AfterAll { Remove-E2EStation $station; Stop-DevFleet $fleet }

    It 'shows the setup code, then fails with the expiry' {
        $run.ExitCode | Should -Be 1
        $run.StdoutLines | Should -Be @($Banner, $BrowserNotice, "Einrichtungscode: $($enrollment.userCode)")
        $run.StderrLines | Should -Be @('NB-SETUP-001: NB-SETUP-ENR-005 setup code expired', $Hint)
    }
    It 'never polls an expired code' {
        $enrollment.polls | Should -Be 0
    }
    It 'records "failed" and installs nothing' {
        Assert-ResultFile $station 'failed' '' 'NB-SETUP-ENR-005 setup code expired'
        Join-Path $station.AgentFiles 'versions' | Should -Not -Exist
    }
}

Describe 'The installation script failing its diagnostics gate' -Tag 'lane-a' {
    BeforeAll {
        $fleet = Start-DevFleet
        $station = New-E2EStation 'gate' $fleet.Ca
        # The operator assigns the station while the server holds no complete device
        # configuration for it: the agent's diagnostics then report device_config_incomplete,
        # which the installation script accepts only for a station without a profile.
        $run = Invoke-SetupRun $station $fleet -OnVerificationPage {
            param($url)
            $e = @((Get-FleetState $fleet).enrollments)[-1]
            $device = @{ deviceId = $e.deviceId; deviceToken = $e.deviceToken; hmacSecret = $e.hmacSecret; configComplete = $false }
            Invoke-Fleet $fleet 'POST' '/devfleet/device-api/devices' ($device | ConvertTo-Json -Compress)
        }
        $script:Timings['installation script failed'] = $run.Seconds
        $enrollment = Enrollment $fleet
    }
    AfterAll { Remove-E2EStation $station; Stop-DevFleet $fleet }

    It 'ends with the installer failure after the script''s own lines' {
        $run.ExitCode | Should -Be 1
        $run.StdoutLines[3] | Should -Be $Assignment
        $run.StdoutLines | Should -Not -Contain $Closing
        $run.StderrLines[-2] | Should -Be 'NB-SETUP-001: NB-SETUP-INSTALL-001 Installer fehlgeschlagen: exit status 1'
        $run.StderrLines[-1] | Should -Be $Hint
    }
    It 'records "failed" without the device id it had recorded while installing' {
        Assert-ResultFile $station 'failed' '' 'NB-SETUP-INSTALL-001 Installer fehlgeschlagen: exit status 1'
    }
    It 'removes the working folder and registers no service, task or power change' {
        Assert-NoWorkingFolder $station
        Join-Path $station.State 'services/NorbantisAgent' | Should -Not -Exist
        Join-Path $station.State 'tasks/Norbantis/SmaartSession.json' | Should -Not -Exist
        Join-Path $station.AgentData 'power-policy-v1.json' | Should -Not -Exist
    }
    It 'leaves the enrollment unacknowledged' {
        $enrollment.status | Should -Be 'delivered'
    }
    It 'leaves no credential outside the protected secret store' {
        Assert-NoCredentialLeak $station $fleet $run
    }
}

Describe 'The acknowledgement refused after a full installation' {
    BeforeAll {
        $fleet = Start-DevFleet @('-misbehave', 'ack-refuse=NB-ENR-010:409')
        $station = New-E2EStation 'ack' $fleet.Ca
        $run = Invoke-SetupRun $station $fleet
        $script:Timings['acknowledgement refused'] = $run.Seconds
        $enrollment = Enrollment $fleet
    }
    AfterAll { Remove-E2EStation $station; Stop-DevFleet $fleet }

    It 'fails with the acknowledgement error around the server''s refusal' {
        $run.ExitCode | Should -Be 1
        $run.StdoutLines | Should -Not -Contain $Closing
        $run.StderrLines | Should -Be @(
            'NB-SETUP-001: NB-SETUP-ACK-001 Installation fertig, Bestätigung fehlgeschlagen: NB-ENR-010 refused by the development fleet server',
            $Hint)
    }
    It 'records "failed"' {
        Assert-ResultFile $station 'failed' '' 'NB-SETUP-ACK-001 Installation fertig, Bestätigung fehlgeschlagen: NB-ENR-010 refused by the development fleet server'
    }
    It 'keeps the full installation, which a failure does not undo' {
        Assert-InstalledStation $station $enrollment.deviceId
        Assert-NoWorkingFolder $station
        $enrollment.status | Should -Be 'delivered'
    }
    It 'leaves no credential outside the protected secret store' {
        Assert-NoCredentialLeak $station $fleet $run
    }
}

Describe 'The fixed port already taken by another program' {
    It 'refuses to start the scenario while something listens on <Address>' -ForEach @(
        @{ Address = '127.0.0.1' }
        @{ Address = '::1' }
    ) {
        $listener = [Net.Sockets.TcpListener]::new([Net.IPAddress]::Parse($Address), $Build.Port)
        try { $listener.Start() }
        catch { Set-ItResult -Skipped -Because "this machine cannot listen on ${Address}: $($_.Exception.Message)"; return }
        try {
            { Start-DevFleet } | Should -Throw "port $($Build.Port) is already taken on $Address by another program*"
        }
        finally { $listener.Stop() }
    }
}
