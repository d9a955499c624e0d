# The Windows programs end to end under wine: the Windows setup program, built with the
# development fleet server's origin and carrying the Windows programs, enrolls over WinHTTP,
# opens its envelope through CNG, imports the trust files into the machine's stores and has the
# installation script's stand-in install the agent, which keeps its secrets with DPAPI and
# runs under wine's service manager. The scripts themselves are proven on the Linux station
# simulator; here the stand-ins play their part (WineStation.psm1, standins/).

BeforeAll {
    Import-Module (Join-Path $PSScriptRoot 'WineStation.psm1') -Force
    Import-Module (Join-Path $PSScriptRoot '../e2e/E2EStation.psm1') -Force
    $script:Build = Get-WineBuild
    $script:Timings = [ordered]@{}

    $script:Banner = 'Norbantis Setup 0.2.0'
    $script:BrowserNotice = 'Browser-Anmeldung wird geöffnet.'
    $script:Assignment = 'Zuordnung empfangen: Development Park / Main Stage / Development Station'
    $script:Closing = 'Norbantis ist eingerichtet. Dieses Fenster schließt automatisch.'
    $script:Hint = 'Dieser Fehler kann vollständig in Codex kopiert werden.'

    function script:Get-Result($Station) {
        Get-Content -Raw -LiteralPath (Join-Path $Station.AgentData 'setup-result.json') | ConvertFrom-Json -DateKind String
    }
    function script:Enrollment($Fleet) { @((Get-FleetState $Fleet).enrollments)[-1] }
    # What the setup started through the stand-ins, less the harness's own trust of the fleet CA
    # and the certificate stand-in's records of what it imported.
    function script:Get-SetupCalls($Station) {
        @(Get-StandinCalls $Station | Where-Object {
            -not ($_.program -eq 'certutil.exe' -and $_.args -contains '-user') -and -not $_.PSObject.Properties['imported'] })
    }
    function script:Assert-NothingInstalled($Station) {
        Join-Path $Station.AgentFiles 'versions' | Should -Not -Exist
        Get-WineServiceState $Station 'NorbantisAgent' | Should -BeNullOrEmpty
        # No trust import, no script, no session task: only the inventory's Smaart probe (and the
        # browser) ran.
        $changes = @(Get-SetupCalls $Station | Where-Object {
            $_.program -eq 'certutil.exe' -or ($_.program -eq 'powershell.exe' -and (($_.args -notcontains '-Command') -or
                ($_.args -join ' ') -match 'Register-ScheduledTask')) })
        $changes | Should -BeNullOrEmpty
    }
}

AfterAll {
    Remove-WineTemplate
    if ($script:Timings) {
        foreach ($k in $script:Timings.Keys) { Write-Host ("scenario '{0}' under wine: setup ran {1} s" -f $k, $script:Timings[$k]) }
    }
}

Describe 'A clean setup under wine' {
    BeforeAll {
        $fleet = Start-DevFleet
        $station = New-WineStation 'clean' $fleet
        $run = Invoke-WineSetupRun $station $fleet
        $script:Timings['clean setup'] = $run.Seconds
        $enrollment = Enrollment $fleet
        $calls = @(Get-SetupCalls $station)
        # The installed agent's own diagnosis, after the setup: it reads its secret store and
        # checks the signer of its program.
        $agent = 'C:\Program Files\Norbantis\Agent\versions\0.2.0\norbantis-agent.exe'
        $diagnose = Invoke-InStation $station @('wine', $agent, '-config', 'C:\ProgramData\Norbantis\Agent\config\bootstrap.json',
            '-diagnose', '-format', 'json') 'diagnose'
        $diagnosis = @(($diagnose.Stdout -split "`r?`n") | Where-Object { $_.TrimStart().StartsWith('{') })[-1] | ConvertFrom-Json
    }
    AfterAll { Remove-WineStation $station; Stop-DevFleet $fleet }

    It 'ends with exit code 0 and nothing on the error stream' {
        $run.ExitCode | Should -Be 0 -Because $run.Stderr
        $run.Stderr | Should -BeNullOrEmpty
    }
    It 'shows the banner, the setup code and the assignment, the installation''s lines, then the closing line' {
        $lines = $run.StdoutLines
        $lines[0] | Should -Be $Banner
        $lines[1] | Should -Be $BrowserNotice
        $lines[2] | Should -Be "Einrichtungscode: $($enrollment.userCode)"
        $lines[3] | Should -Be $Assignment
        $lines[4] | Should -BeLike '`[norbantis-client`] *'
        $lines[-1] | Should -Be $Closing
    }
    It 'had wine''s desktop shell open the verification page in a browser without the setup''s elevation' {
        $run.VerificationUrl | Should -Be "https://127.0.0.1:$((Get-E2EBuild).Port)/activate?code=$($enrollment.userCode)"
        # wine has one account: the administrator's elevated token is what the setup runs with
        # and what a browser it started would get.
        $run.Browser.Token | Should -Be 'not-elevated'
        $run.Browser.Account | Should -Not -BeNullOrEmpty
    }
    It 'records "ready" with the device id in the program-data folder' {
        $result = Get-Result $station
        $result.state | Should -Be 'ready'
        $result.deviceId | Should -Be $enrollment.deviceId
        $result.version | Should -Be '0.2.0'
    }
    It 'imported the fleet root and the publisher into the machine''s stores' {
        $calls | Where-Object { $_.program -eq 'certutil.exe' } | ForEach-Object { "$($_.args[0]) $($_.args[1]) $($_.args[2])" } |
            Should -Be @('-addstore -f Root', '-addstore -f TrustedPublisher')
        $root = (Get-Thumbprint (Join-Path $Build.DevTrust 'fleet-root.cer')).ToLowerInvariant()
        $publisher = Get-Thumbprint (Join-Path $Build.DevTrust 'trusted-publisher.cer')
        # wine 10 puts its own roots back into the Root store once it builds a chain, so the
        # stand-in's check of the store right after the import is what shows the root there.
        Get-StandinCalls $station | Where-Object { $_.PSObject.Properties['imported'] -and $_.imported.location -eq 'machine' } |
            ForEach-Object { "$($_.imported.store) $($_.imported.sha1)" } |
            Should -Be @("Root $root", "TrustedPublisher $($publisher.ToLowerInvariant())")
        Get-MachineStoreThumbprints $station 'TrustedPublisher' | Should -Contain $publisher
    }
    It 'signed its programs as the publisher that the installed configuration names' {
        $signature = @($diagnosis.checks | Where-Object { $_.key -eq 'build_metadata_authenticode' })
        $signature.status | Should -Be 'pass'
        $signature.detail | Should -BeLike '*Authenticode signer matches'
    }
    It 'handed the credentials to the installation on standard input only' {
        $install = @($calls | Where-Object { $_.program -eq 'powershell.exe' -and $_.args -contains '-ReadSecretJsonFromStdin' })
        $install.Count | Should -Be 1
        $line = '{"deviceToken":' + (ConvertTo-Json $enrollment.deviceToken) + ',"hmacSecret":' + (ConvertTo-Json $enrollment.hmacSecret) +
            ',"smaartApiPassword":' + (ConvertTo-Json $enrollment.smaartPassword) + "}`n"
        $digest = [Convert]::ToHexString([Security.Cryptography.SHA256]::HashData([Text.Encoding]::UTF8.GetBytes($line))).ToLowerInvariant()
        $install[0].stdinBytes | Should -Be ([Text.Encoding]::UTF8.GetByteCount($line))
        $install[0].stdinSha256 | Should -Be $digest
    }
    It 'registered the session task and applied the power policy after the installation' {
        $order = @($calls | Where-Object { $_.program -eq 'powershell.exe' } | ForEach-Object {
            if ($_.args -contains '-ReadSecretJsonFromStdin') { 'install' }
            elseif (($_.args -join ' ') -match 'Register-ScheduledTask') { 'task' }
            elseif (($_.args -join ' ') -match 'configure-windows-power\.ps1') { 'power' }
            else { 'probe' } })
        $order | Should -Be @('probe', 'install', 'task', 'power')
    }
    It 'keeps the agent''s secrets in a DPAPI-protected store that the agent reads' {
        $config = Join-Path $station.AgentData 'config'
        (Get-Content -Raw (Join-Path $config 'agent-secrets.json') | ConvertFrom-Json).format | Should -Be 'windows-dpapi-v1'
        (Get-Content -Raw (Join-Path $config 'bootstrap.json') | ConvertFrom-Json).deviceId | Should -Be $enrollment.deviceId
        $diagnose.ExitCode | Should -Be 0 -Because $diagnose.Stdout
        @($diagnosis.checks | Where-Object { $_.status -eq 'fail' }) | Should -BeNullOrEmpty
        @($diagnosis.checks | Where-Object { $_.key -in 'dpapi', 'device_api_authentication' } | ForEach-Object { $_.status }) | Should -Be @('pass', 'pass')
    }
    It 'runs the agent service under wine''s service manager with a healthy runtime record' {
        Get-WineServiceState $station 'NorbantisAgent' | Should -Be 'RUNNING'
        $health = Get-Content -Raw (Join-Path $station.AgentData 'data/runtime-health.json') | ConvertFrom-Json
        $health.state | Should -Be 'running'
        $health.agent.version | Should -Be '0.2.0'
    }
    It 'removes its working folder' {
        $setupFolder = Join-Path $station.DriveC 'ProgramData/Norbantis/Setup'
        if (Test-Path -LiteralPath $setupFolder) { @(Get-ChildItem -LiteralPath $setupFolder -Force) | Should -BeNullOrEmpty }
    }
    It 'is acknowledged on the server' {
        $enrollment.status | Should -Be 'consumed'
        $enrollment.inventory.architecture | Should -Be 'amd64'
    }
    It 'leaves no credential outside the protected secret store, in no argument list or environment, not on the console' {
        # The audit reads the registry from the prefix's files: the wine server writes what it
        # holds there as it ends. This is the scenario's last look at the running station.
        Stop-WineStation $station
        (Get-Item -LiteralPath (Join-Path $station.Root 'wineprefix/system.reg')).LastWriteTimeUtc | Should -BeGreaterThan $station.Made
        @(Find-CredentialLeaks $station $fleet $run -Since $station.Made.AddSeconds(-2)) | Should -BeNullOrEmpty
        # The audit searched the stand-ins' record of every argument list and environment.
        Join-Path $station.Harness 'calls.jsonl' | Should -Exist
        @($calls | Where-Object { $_.environment.Count -gt 0 }).Count | Should -Be $calls.Count
    }
}

Describe 'The server refusing the start, under wine' {
    BeforeAll {
        $fleet = Start-DevFleet @('-misbehave', 'start-refuse=NB-ENR-009:403')
        $station = New-WineStation 'refused' $fleet
        $run = Invoke-WineSetupRun $station $fleet -NoOperator
        $script:Timings['start refused'] = $run.Seconds
    }
    AfterAll { Remove-WineStation $station; Stop-DevFleet $fleet }

    It 'prints the server''s code and reason, then the hint, and ends with exit code 1' {
        $run.ExitCode | Should -Be 1
        $run.StdoutLines | Should -Be @($Banner)
        $run.StderrLines | Should -Be @('NB-SETUP-001: NB-ENR-009 refused by the development fleet server', $Hint)
    }
    It 'records "failed" without a device id, installs nothing and opens no browser' {
        $result = Get-Result $station
        $result.state | Should -Be 'failed'
        $result.deviceId | Should -Be ''
        $result.error | Should -Be 'NB-ENR-009 refused by the development fleet server'
        Assert-NothingInstalled $station
        Join-Path $station.Harness 'browser.log' | Should -Not -Exist
    }
}

Describe 'A tampered envelope, under wine' {
    BeforeAll {
        $fleet = Start-DevFleet @('-misbehave', 'tamper-envelope')
        $station = New-WineStation 'tampered' $fleet
        $run = Invoke-WineSetupRun $station $fleet
        $script:Timings['tampered envelope'] = $run.Seconds
        $enrollment = Enrollment $fleet
    }
    AfterAll { Remove-WineStation $station; Stop-DevFleet $fleet }

    It 'refuses the envelope after the assignment was made, with exit code 1' {
        $run.ExitCode | Should -Be 1
        $run.StdoutLines | Should -Be @($Banner, $BrowserNotice, "Einrichtungscode: $($enrollment.userCode)")
        $run.StderrLines | Should -Be @('NB-SETUP-001: NB-SETUP-SEC-005 bootstrap authentication failed', $Hint)
    }
    It 'records "failed", installs nothing and leaves the enrollment unacknowledged' {
        (Get-Result $station).error | Should -Be 'NB-SETUP-SEC-005 bootstrap authentication failed'
        Assert-NothingInstalled $station
        $enrollment.status | Should -Be 'delivered'
    }
    It 'leaves no credential of the envelope anywhere on the station' {
        Stop-WineStation $station
        @(Find-CredentialLeaks $station $fleet $run -Since $station.Made.AddSeconds(-2)) | Should -BeNullOrEmpty
    }
}

Describe 'The setup code expiring, under wine' {
    BeforeAll {
        $fleet = Start-DevFleet @('-misbehave', 'expired-code')
        $station = New-WineStation 'expired' $fleet
        $run = Invoke-WineSetupRun $station $fleet -NoOperator
        $script:Timings['setup code expired'] = $run.Seconds
        $enrollment = Enrollment $fleet
    }
    AfterAll { Remove-WineStation $station; Stop-DevFleet $fleet }

    It 'shows the setup code, then fails with the expiry' {
        $run.ExitCode | Should -Be 1
        $run.StdoutLines | Should -Be @($Banner, $BrowserNotice, "Einrichtungscode: $($enrollment.userCode)")
        $run.StderrLines | Should -Be @('NB-SETUP-001: NB-SETUP-ENR-005 setup code expired', $Hint)
        $enrollment.polls | Should -Be 0
    }
    It 'records "failed" and installs nothing' {
        (Get-Result $station).error | Should -Be 'NB-SETUP-ENR-005 setup code expired'
        Assert-NothingInstalled $station
    }
}
