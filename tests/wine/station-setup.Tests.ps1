# The Windows programs end to end under wine: the Windows setup program, built with the
# development fleet server's origin and carrying the Windows programs, enrolls over WinHTTP,
# opens its envelope through CNG, imports the trust files into the machine's stores and has the
# installation script's stand-in install the agent, which keeps its secrets with DPAPI and
# runs under wine's service manager. The scripts themselves are proven on the Linux station
# simulator; here the stand-ins play their part (WineStation.psm1, standins/). The scenarios
# are those of tests/scenarios/StationSetupScenarios.psd1 that run under wine; the checks every
# side makes are the table's, those below it wine's own.

BeforeDiscovery {
    Import-Module (Join-Path $PSScriptRoot '../scenarios/StationSetupScenarios.psm1') -Force
    . (Join-Path $PSScriptRoot '../scenarios/StationSetupChecks.ps1')
    $scenarios = @(Get-StationSetupScenarios -Side wine)
}

BeforeAll {
    Import-Module (Join-Path $PSScriptRoot 'WineStation.psm1') -Force
    Import-Module (Join-Path $PSScriptRoot '../scenarios/StationSetupScenarios.psm1') -Force
    $script:Build = Get-WineBuild
    $script:Timings = [ordered]@{}
    function script:Enrollment($Fleet) { @((Get-FleetState $Fleet).enrollments)[-1] }
}

AfterAll {
    Remove-WineTemplate
    if ($script:Timings) {
        foreach ($k in $script:Timings.Keys) { Write-Host ("scenario '{0}': setup ran {1} s" -f $k, $script:Timings[$k]) }
    }
}

Describe '<Name>' -ForEach $scenarios {
    BeforeAll {
        $fleet = Start-DevFleet $FleetArguments
        $station = New-Station $Scenario $fleet
        $run = Invoke-StationSetup $station $fleet $Scenario
        $script:Timings[$Name] = $run.Seconds
        $enrollment = if (Test-Path -LiteralPath $fleet.StateFile) { Enrollment $fleet } else { $null }
        if ($Key -eq 'clean') {
            $calls = @(Get-SetupCalls $station)
            # The installed agent's own diagnosis, after the setup: it reads its secret store and
            # checks the signer of its program.
            $agent = 'C:\Program Files\Norbantis\Agent\versions\0.2.0\norbantis-agent.exe'
            $diagnose = Invoke-InStation $station @('wine', $agent, '-config', 'C:\ProgramData\Norbantis\Agent\config\bootstrap.json',
                '-diagnose', '-format', 'json') 'diagnose'
            $diagnosis = @(($diagnose.Stdout -split "`r?`n") | Where-Object { $_.TrimStart().StartsWith('{') })[-1] | ConvertFrom-Json
        }
    }
    AfterAll { Remove-Station $station; Stop-DevFleet $fleet }

    Add-StationSetupChecks

    # Wine's own checks of single scenarios.
    if ($Key -eq 'clean') {
        It 'had wine''s desktop shell open the verification page in a browser without the setup''s elevation' {
            $run.VerificationUrl | Should -Be "https://127.0.0.1:$((Get-E2EBuild).Port)/activate?code=$($enrollment.userCode)"
            # wine has one account: the administrator's elevated token is what the setup runs with
            # and what a browser it started would get.
            $run.Browser.Token | Should -Be 'not-elevated'
            $run.Browser.Account | Should -Not -BeNullOrEmpty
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
    }

    # The audit ends the station's programs: the last check of a scenario.
    if (Test-ScenarioIssuesCredentials $Scenario) {
        It 'leaves no credential outside the protected secret store, in no argument list or environment, not on the console' {
            @(Find-StationLeaks $station $fleet @($run)) | Should -BeNullOrEmpty
        }
    }
}
