# A whole station setup, end to end: the real setup program carrying the real payload enrolls
# against the development fleet server over TLS, runs the real installation and power-policy
# scripts under pwsh on a simulated station, installs the real agent, which starts as a service
# and passes its diagnostics. Every scenario that issues credentials also audits the station
# for them. The scenarios are those of tests/scenarios/StationSetupScenarios.psd1 that the
# simulator runs; the checks every side makes are the table's, those below it the simulator's
# own.

BeforeDiscovery {
    Import-Module (Join-Path $PSScriptRoot '../scenarios/StationSetupScenarios.psm1') -Force
    . (Join-Path $PSScriptRoot '../scenarios/StationSetupChecks.ps1')
    # The scenarios by lane: a lane's scenarios carry its tag (tests/e2e/CMakeLists.txt).
    $lanes = @(Get-StationSetupScenarios -Side sim | Group-Object { $_.Lane })
}

BeforeAll {
    Import-Module (Join-Path $PSScriptRoot 'E2EStation.psm1') -Force
    Import-Module (Join-Path $PSScriptRoot '../scenarios/StationSetupScenarios.psm1') -Force
    $script:Build = Get-E2EBuild
    $script:Timings = [ordered]@{}

    function script:Enrollment($Fleet) { @((Get-FleetState $Fleet).enrollments)[-1] }
    # The commands a run started, as "program arguments", from the simulator's record.
    function script:Get-Commands($Station, [int]$Skip = 0) {
        @(Get-Content (Join-Path $Station.State 'exec.log') | Select-Object -Skip $Skip |
            ForEach-Object { $c = $_ | ConvertFrom-Json; "$($c.cmd) $($c.argv -join ' ')" })
    }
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

# One scenario of the table on a fresh station. A scenario that runs a setup first keeps what
# its checks compare the later run with: the first run and enrollment, the agent's process, the
# power snapshot and how far the record of commands had come.
$scenario = {
    BeforeAll {
        $fleet = Start-DevFleet $FleetArguments
        $station = New-Station $Scenario $fleet
        $runs = @()
        if ($null -ne $SetupFirst) {
            $first = Invoke-StationSetup $station $fleet $Scenario -First
            $runs += $first
            $firstEnrollment = Enrollment $fleet
            $firstPid = (Get-ServiceState $station 'NorbantisAgent').Pid
            $snapshot = [IO.File]::ReadAllBytes((Join-Path $station.AgentData 'power-policy-v1.json'))
            $commandsBefore = @(Get-Content (Join-Path $station.State 'exec.log')).Count
        }
        $run = Invoke-StationSetup $station $fleet $Scenario
        $runs += $run
        $script:Timings[$Name] = $run.Seconds
        $enrollment = if (Test-Path -LiteralPath $fleet.StateFile) { Enrollment $fleet } else { $null }
    }
    AfterAll { Remove-Station $station; Stop-DevFleet $fleet }

    Add-StationSetupChecks

    # The simulator's own checks of single scenarios.
    switch ($Key) {
        'clean' {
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
            It 'had the desktop shell open the verification page in the browser as the console user, not elevated' {
                $run.VerificationUrl | Should -Be "https://127.0.0.1:$($Build.Port)/activate?code=$($enrollment.userCode)"
                $run.BrowserAccount | Should -BeExactly (Get-ConsoleUser $station)
                $run.BrowserAccount | Should -Not -Be 'BUILTIN\Administrators'
            }
            It 'is acknowledged with the station''s inventory' {
                $enrollment.inventory.agentVersion | Should -Be '0.2.0'
                $enrollment.inventory.machineFingerprintHash | Should -Match '^[0-9a-f]{64}$'
            }
        }
        'again' {
            It 'replaces both services, which now run the new version folder for the new identity' {
                $commands = Get-Commands $station $commandsBefore
                $commands | Should -Contain 'sc.exe delete NorbantisAgent'
                $commands | Should -Contain 'sc.exe delete NorbantisUpdater'
                (Get-ServiceState $station 'NorbantisAgent').Pid | Should -Not -Be $firstPid
            }
            It 'replaces the session task in place' {
                @(Get-Commands $station $commandsBefore | Where-Object { $_ -like 'powershell.exe *Register-ScheduledTask*' }).Count | Should -Be 1
                @(Get-ChildItem (Join-Path $station.State 'tasks/Norbantis')).Count | Should -Be 1
            }
            It 'keeps the power snapshot taken before the first change' {
                [IO.File]::ReadAllBytes((Join-Path $station.AgentData 'power-policy-v1.json')) | Should -Be $snapshot
            }
        }
        # A re-run of the installed version is a repair: the script stops both services before
        # it touches the folders, so the running agent's program can be replaced, and the run
        # ends with the station installed for the new enrollment.
        'same' {
            It 'stops both services before it replaces the programs, and runs the agent again for the new identity' {
                $stops = @(Get-Commands $station $commandsBefore | Where-Object { $_ -in 'sc.exe stop NorbantisAgent', 'sc.exe stop NorbantisUpdater' })
                $stops.Count | Should -BeGreaterOrEqual 2
                $agent = Get-ServiceState $station 'NorbantisAgent'
                $agent.State | Should -Be 'RUNNING'
                $agent.Pid | Should -Not -Be $firstPid
            }
            It 'gives the agent its grants again' {
                $data = Get-AclRecord $station (Join-Path $station.AgentData 'data')
                @($data.entries | Where-Object { $_.account -eq 'NT SERVICE\NorbantisAgent' }).Count | Should -Be 1
            }
        }
        'nobody' {
            It 'opens no browser by itself either' {
                Get-Content -LiteralPath (Join-Path $station.State 'exec.log') | Should -Not -Match '"cmd":"rundll32.exe"'
            }
            It 'installs before it stops where the session task needs the console user' {
                Join-Path $station.AgentFiles 'versions/0.2.0/norbantis-agent.exe' | Should -Exist
            }
        }
    }

    if (Test-ScenarioIssuesCredentials $Scenario) {
        It 'leaves no credential outside the protected secret store' {
            @(Find-StationLeaks $station $fleet $runs) | Should -BeNullOrEmpty
        }
    }
}
foreach ($lane in $lanes) {
    $tags = @(if ($lane.Name) { "lane-$($lane.Name)" })
    Describe '<Name>' -Tag $tags -ForEach $lane.Group $scenario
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
