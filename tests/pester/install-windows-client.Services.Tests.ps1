# install-windows-client.ps1 on the station simulator with the setup program's command line:
# both services, the updater's security descriptor, the grants, the start and its wait, a
# second run with a new version on the same station, and the failures of the service steps
# (each failing sc.exe call is also met by its function in install-windows-client.Functions).
# Independent stations run side by side in BeforeAll; the tests read their results.

BeforeDiscovery {
    $cases = . (Join-Path $PSScriptRoot 'fixtures/install/ServiceCases.ps1')
    $cases.ScFailures = @($cases.ScFailures | Where-Object { $_.Run })
}

BeforeAll {
    Import-Module (Join-Path $PSScriptRoot 'fixtures/install/InstallTestHelpers.psm1') -Force
    Import-Module (Join-Path $PSScriptRoot '../station-sim/modules/NorbantisSim.Platform') -Function ConvertTo-NorbantisSimServiceSid -Force
    $script:Stations = [System.Collections.Generic.List[object]]::new()
    $script:Cases = @{}

    function New-Case {
        param([string]$Key)
        $station = New-TestStation
        $script:Stations.Add($station)
        $payload = New-TestPayload -Station $station
        $programData = $station.Environment['ProgramData']
        $programFiles = $station.Environment['ProgramFiles']
        $case = [pscustomobject]@{
            Key        = $Key
            Station    = $station
            Payload    = $payload
            InstallDir = "$programFiles/Norbantis/Agent"
            ConfigDir  = "$programData/Norbantis/Agent/config"
            DataDir    = "$programData/Norbantis/Agent/data"
            LogDir     = "$programData/Norbantis/Agent/logs"
            BackupDir  = "$programData/Norbantis/Agent/backups"
        }
        $script:Cases[$Key] = $case
        $case
    }

    function New-Run {
        param($Case, [string]$Key = $Case.Key, [System.Collections.IDictionary]$Changes = @{}, [hashtable]$Environment = @{}, [string]$BuildVersion = '0.2.0', [switch]$ThroughPowerShellExe)
        $table = Edit-ArgumentTable (Get-SetupArgumentTable -Payload $Case.Payload -BuildVersion $BuildVersion) $Changes
        @{ Key = $Key; Station = $Case.Station; Arguments = (ConvertTo-ArgumentList $table); StdinText = (Get-SecretLine); Environment = $Environment; ThroughPowerShellExe = [bool]$ThroughPowerShellExe }
    }

    # A Windows folder of its own for one run (its SystemRoot), whose sc.exe and icacls.exe stand
    # in front of the station's and fail one call with "access denied" (exit code 5): sc.exe
    # when "COMMAND SERVICE" equals NB_TEST_FAIL_SC, icacls.exe when the path equals
    # NB_TEST_FAIL_ICACLS.
    function New-FailingSystemRoot {
        param($Case)
        $windows = Join-Path $Case.Station.Parent 'failing-windows'
        $bin = Join-Path $windows 'System32'
        New-Item -ItemType Directory -Force -Path $bin | Out-Null
        Set-Content -LiteralPath (Join-Path $bin 'sc.exe') -Value @'
#!/usr/bin/env bash
if [ -n "${NB_TEST_FAIL_SC:-}" ] && [ "$1 $2" = "$NB_TEST_FAIL_SC" ]; then
  printf '[SC] %s FAILED 5:\n\nAccess is denied.\n\n' "$1"
  exit 5
fi
exec "$NORBANTIS_SIM_ROOT/bin/sc.exe" "$@"
'@
        Set-Content -LiteralPath (Join-Path $bin 'icacls.exe') -Value @'
#!/usr/bin/env bash
if [ -n "${NB_TEST_FAIL_ICACLS:-}" ] && [ "$1" = "$NB_TEST_FAIL_ICACLS" ]; then
  printf '%s: Access is denied.\n' "$1" >&2
  exit 5
fi
exec "$NORBANTIS_SIM_ROOT/bin/icacls.exe" "$@"
'@
        & chmod +x (Join-Path $bin 'sc.exe') (Join-Path $bin 'icacls.exe')
        $windows
    }

    # A folder at the head of PATH whose system programs only leave a mark and fail: the
    # script must take its programs from the system folder.
    function New-DecoyPath {
        param($Case)
        $bin = Join-Path $Case.Station.Parent 'decoys'
        New-Item -ItemType Directory -Force -Path $bin | Out-Null
        foreach ($name in 'sc.exe', 'icacls.exe', 'powercfg.exe', 'certutil.exe') {
            Set-Content -LiteralPath (Join-Path $bin $name) -Value ("#!/usr/bin/env bash`necho `"$name `$*`" >>'" + (Join-Path $Case.Station.Parent 'decoys.log') + "'`nexit 1")
            & chmod +x (Join-Path $bin $name)
        }
        "${bin}:$($Case.Station.Environment['PATH'])"
    }

    # A stopped service of the given name, as an earlier installation leaves it.
    function Register-OldService {
        param($Case, [string]$Name)
        $folder = Join-Path $Case.Station.Root "state/services/$Name"
        New-Item -ItemType Directory -Force -Path $folder | Out-Null
        [ordered]@{ name = $Name; displayName = $Name; binPath = '"/nonexistent/old.exe"'; startType = 'demand'; account = 'LocalSystem'; description = ''; sidType = 'none'; failureActions = $null; failureFlag = $false; securityDescriptor = '' } |
            ConvertTo-Json | Set-Content -LiteralPath (Join-Path $folder 'config.json')
    }

    function Invoke-Sc {
        param($Station, [string[]]$Arguments)
        $env:NORBANTIS_SIM_ROOT = $Station.Root
        try { (& (Join-Path $Station.Root 'bin/sc.exe') @Arguments) -join "`n" } finally { Remove-Item Env:NORBANTIS_SIM_ROOT }
    }

    function Get-ServiceConfig {
        param($Station, [string]$Name)
        Get-Content -LiteralPath (Join-Path $Station.Root "state/services/$Name/config.json") -Raw | ConvertFrom-Json
    }

    $cases = . (Join-Path $PSScriptRoot 'fixtures/install/ServiceCases.ps1')

    # First round: every station's first run, side by side.
    $runs = [System.Collections.Generic.List[object]]::new()
    # The station that the setup program would leave: its command line through powershell.exe.
    $runs.Add((New-Run (New-Case 'main') -Key 'main/1' -ThroughPowerShellExe))
    $case = New-Case 'stops'; Set-StubAgent $case.Station 'service' 'fail'; $runs.Add((New-Run $case))
    $case = New-Case 'hangs'; Set-StubAgent $case.Station 'service' 'hang'; $runs.Add((New-Run $case))
    $case = New-Case 'stubborn'; Set-StubAgent $case.Station 'service' 'stubborn'; $runs.Add((New-Run $case -Key 'stubborn/1'))
    $runs.Add((New-Run (New-Case 'bad-name') -Changes @{ ServiceName = 'Bad\Name' }))
    $case = New-Case 'no-store'; Set-StubAgent $case.Station 'init.rc' '0'; $runs.Add((New-Run $case))
    foreach ($failCase in $cases.ScFailures | Where-Object { $_.Run }) {
        $case = New-Case "fail/$($failCase.Name)"
        if ($failCase.Old) { Register-OldService $case $failCase.Old }
        $runs.Add((New-Run $case -Environment @{ SystemRoot = (New-FailingSystemRoot $case); NB_TEST_FAIL_SC = $failCase.FailSc }))
    }
    $case = New-Case 'fail/icacls'
    $runs.Add((New-Run $case -Environment @{ SystemRoot = (New-FailingSystemRoot $case); NB_TEST_FAIL_ICACLS = "$($case.DataDir)/update/staging" }))
    # Installed stations for the re-runs of the second round.
    foreach ($key in 'repair', 'failed-upgrade', 'failed-repair', 'link/logs', 'link/update') { $runs.Add((New-Run (New-Case $key) -Key "$key/1")) }
    $script:Results = Invoke-InstallerBatch -Runs $runs.ToArray()

    # The files of an installed station that a re-run replaces, each marked as the previous
    # installation's (the stub agent writes the same store and key every time), and their
    # digests.
    function Save-InstalledFiles {
        param($Case)
        $paths = @('bootstrap.json', 'update-trust.json', 'client-context.json', 'agent-secrets.json', 'update-request-public.pem') | ForEach-Object { Join-Path $Case.ConfigDir $_ }
        foreach ($path in $paths[3..4]) { Add-Content -LiteralPath $path -Value ' previous installation' -NoNewline }
        $digests = [ordered]@{}
        foreach ($path in $paths) { $digests[$path] = (Get-FileHash -LiteralPath $path).Hash }
        $digests
    }
    $script:LogLengthBeforeRerun = @{}
    $script:FilesBeforeRerun = @{}
    foreach ($key in 'repair', 'failed-upgrade', 'failed-repair') {
        $case = $script:Cases[$key]
        $script:LogLengthBeforeRerun[$key] = @(Get-ExecLog -Station $case.Station).Count
        $script:FilesBeforeRerun[$key] = Save-InstalledFiles $case
    }
    # The access-list records of a station, each file's name and digest.
    function Get-AclSnapshot {
        param([string]$Folder)
        @(Get-ChildItem -LiteralPath $Folder -File -Filter '*.json' | Sort-Object Name | ForEach-Object { "$($_.Name) $((Get-FileHash -LiteralPath $_.FullName).Hash)" })
    }
    # Two installed stations whose agent, compromised, has put a link to a folder outside the
    # station in place of a folder it may change (its logs, the update folder above staging).
    $script:Planted = @{}
    foreach ($entry in @(@{ Key = 'link/logs'; Folder = 'LogDir' }, @{ Key = 'link/update'; Folder = 'UpdateDir' })) {
        $case = $script:Cases[$entry.Key]
        $folder = if ($entry.Folder -eq 'LogDir') { $case.LogDir } else { "$($case.DataDir)/update" }
        $outside = Join-Path $case.Station.Parent 'outside'
        New-Item -ItemType Directory -Force -Path (Join-Path $outside 'staging') | Out-Null
        Set-Content -LiteralPath (Join-Path $outside 'kept.txt') -Value 'not the station''s'
        Remove-Item -LiteralPath $folder -Recurse -Force
        New-Item -ItemType SymbolicLink -Path $folder -Target $outside | Out-Null
        $script:LogLengthBeforeRerun[$entry.Key] = @(Get-ExecLog -Station $case.Station).Count
        $script:FilesBeforeRerun[$entry.Key] = Save-InstalledFiles $case
        $script:Planted[$entry.Key] = [pscustomobject]@{
            Link = $folder; Outside = $outside
            Acl = Get-AclSnapshot (Join-Path $case.Station.Root 'state/acl')
            Pid = Get-Content -LiteralPath (Join-Path $case.Station.Root 'state/services/NorbantisAgent/pid')
        }
    }
    $script:AgentPidBeforeFailedUpgrade = Get-Content -LiteralPath (Join-Path $script:Cases['failed-upgrade'].Station.Root 'state/services/NorbantisAgent/pid')
    Set-StubAgent $script:Cases['failed-upgrade'].Station 'diagnose.out' "diagnosis unavailable`n"
    Set-StubAgent $script:Cases['failed-upgrade'].Station 'diagnose.rc' '1'
    $failedRepair = $script:Cases['failed-repair']

    # Second round: a new version over the running installation, a service that ignores the
    # stop request, a start without registration, re-runs of the installed version and of a
    # new one, and re-runs on the stations with a link.
    $main = $script:Cases['main']
    $script:AclBeforeUpgrade = Get-AclSnapshot (Join-Path $main.Station.Root 'state/acl')
    $script:AclBeforeStubborn = Get-AclSnapshot (Join-Path $script:Cases['stubborn'].Station.Root 'state/acl')
    $script:FirstLogLength = @(Get-ExecLog -Station $main.Station).Count
    $script:FirstAgentPid = Get-Content -LiteralPath (Join-Path $main.Station.Root 'state/services/NorbantisAgent/pid')
    $script:FirstContext = (Get-JsonShape (Join-Path $main.ConfigDir 'client-context.json'))[3].Value
    $script:FirstAgentConfig = Get-ServiceConfig $main.Station 'NorbantisAgent'
    $script:FirstUpdaterConfig = Get-ServiceConfig $main.Station 'NorbantisUpdater'
    # The run on the third station starts its running agent service without registering it.
    $running = $script:Cases['no-store']
    $second = Invoke-InstallerBatch -Runs @(
        (New-Run $main -Key 'main/2' -BuildVersion '0.2.1' -ThroughPowerShellExe),
        (New-Run $script:Cases['stubborn'] -Key 'stubborn/2' -BuildVersion '0.2.1'),
        (New-Run $running -Key 'start-again' -Changes @{ RegisterService = $null }),
        (New-Run $script:Cases['repair'] -Key 'repair/2' -Changes @{ DeviceId = 'dev-test-2' } -Environment @{ PATH = (New-DecoyPath $script:Cases['repair']) }),
        (New-Run $script:Cases['link/logs'] -Key 'link/logs/2' -Changes @{ DeviceId = 'dev-test-2' }),
        (New-Run $script:Cases['link/update'] -Key 'link/update/2' -BuildVersion '0.2.1' -Changes @{ DeviceId = 'dev-test-2' }),
        (New-Run $script:Cases['failed-upgrade'] -Key 'failed-upgrade/2' -BuildVersion '0.2.1' -Changes @{ DeviceId = 'dev-test-2' }),
        (New-Run $failedRepair -Key 'failed-repair/2' -Changes @{ DeviceId = 'dev-test-2' } -Environment @{ SystemRoot = (New-FailingSystemRoot $failedRepair); NB_TEST_FAIL_ICACLS = "$($failedRepair.DataDir)/update/staging" }))
    foreach ($key in $second.Keys) { $script:Results[$key] = $second[$key] }

    # Third round: a dry run on the installed station.
    $script:AclBeforeDryRun = @(Get-ChildItem -LiteralPath (Join-Path $main.Station.Root 'state/acl') -File | Get-FileHash | ForEach-Object Hash)
    $script:Results['main/dry-run'] = Invoke-Installer -Station $main.Station -Arguments (ConvertTo-ArgumentList (Edit-ArgumentTable (Get-SetupArgumentTable -Payload $main.Payload -BuildVersion '0.2.1') @{ DryRun = $true })) -StdinText (Get-SecretLine)
    $script:AclAfterDryRun = @(Get-ChildItem -LiteralPath (Join-Path $main.Station.Root 'state/acl') -File | Get-FileHash | ForEach-Object Hash)
}

AfterAll {
    foreach ($station in $script:Stations) { Remove-TestStation $station }
}

Describe 'a fresh station' {
    BeforeAll {
        $script:Main = $script:Cases['main']
        $script:Result = $script:Results['main/1']
        $script:VersionDir = "$($script:Main.InstallDir)/versions/0.2.0"
        $script:AgentSid = ConvertTo-NorbantisSimServiceSid -Name 'NorbantisAgent'
        $script:FirstRunLog = @(Get-ExecLog -Station $script:Main.Station)[0..($script:FirstLogLength - 1)]
    }

    It 'ends with the agent running' {
        $script:Result.ExitCode | Should -Be 0 -Because $script:Result.StdErr
        $script:Result.StdOut | Should -Match ([regex]::Escape('[norbantis-client] Windows service reached stable RUNNING state.'))
        $started = @($script:FirstRunLog | Where-Object cmd -EQ 'powershell.exe')
        $started | Should -HaveCount 1
        $started[0].argv | Should -HaveCount 46
    }

    It 'registers the agent service as described' {
        $agent = $script:FirstAgentConfig
        $agent.binPath | Should -BeExactly ('"{0}/norbantis-agent.exe" -service -config "{1}/bootstrap.json"' -f $script:VersionDir, $script:Main.ConfigDir)
        $agent.startType | Should -Be 'auto'
        $agent.displayName | Should -BeExactly 'Norbantis Smaart Agent'
        $agent.account | Should -BeExactly 'NT AUTHORITY\LocalService'
        $agent.sidType | Should -Be 'unrestricted'
        @($agent.requiredPrivileges) | Should -Be @('SeChangeNotifyPrivilege')
        $agent.description | Should -BeExactly 'Buffers and uploads local Rational Acoustics Smaart SPL measurements to Norbantis.'
        $agent.failureActions.resetPeriodSeconds | Should -Be 86400
        @($agent.failureActions.actions | ForEach-Object { "$($_.type)/$($_.delayMs)" }) | Should -Be @('restart/5000', 'restart/15000', 'restart/60000')
        $agent.failureFlag | Should -BeTrue
        $agent.securityDescriptor | Should -Be ''
    }

    It 'registers the updater service with its security descriptor' {
        $updater = $script:FirstUpdaterConfig
        $updater.binPath | Should -BeExactly ('"{0}/norbantis-updater.exe"' -f $script:VersionDir)
        $updater.startType | Should -Be 'demand'
        $updater.displayName | Should -BeExactly 'Norbantis Signed Updater'
        $updater.account | Should -Be 'LocalSystem'
        $updater.sidType | Should -Be 'restricted'
        $updater.description | Should -BeExactly 'Verifies and atomically installs signed Norbantis Windows releases without network access.'
        $updater.failureActions | Should -BeNullOrEmpty
        $updater.securityDescriptor | Should -BeExactly "D:(A;;CCLCSWLOCRRP;;;$script:AgentSid)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)"
    }

    It 'calls sc.exe and icacls.exe in the order of registration, grants and start' {
        $calls = @($script:FirstRunLog | Where-Object { $_.cmd -in 'sc.exe', 'icacls.exe' } | ForEach-Object { "$($_.cmd) $($_.argv -join ' ')" })
        $account = 'NT SERVICE\NorbantisAgent'
        $data = $script:Main.DataDir
        $expected = @(
            # Whether either service runs, before any folder is touched.
            'sc.exe query NorbantisAgent'
            'sc.exe query NorbantisUpdater'
            'sc.exe query NorbantisAgent'
            'sc.exe config NorbantisAgent obj= NT AUTHORITY\LocalService'
            'sc.exe sidtype NorbantisAgent unrestricted'
            'sc.exe privs NorbantisAgent SeChangeNotifyPrivilege'
            'sc.exe description NorbantisAgent Buffers and uploads local Rational Acoustics Smaart SPL measurements to Norbantis.'
            'sc.exe failure NorbantisAgent reset= 86400 actions= restart/5000/restart/15000/restart/60000'
            'sc.exe failureflag NorbantisAgent 1'
            'sc.exe query NorbantisUpdater'
            'sc.exe sidtype NorbantisUpdater restricted'
            'sc.exe description NorbantisUpdater Verifies and atomically installs signed Norbantis Windows releases without network access.'
            "sc.exe sdset NorbantisUpdater D:(A;;CCLCSWLOCRRP;;;$script:AgentSid)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)"
            "icacls.exe $($script:Main.InstallDir) /grant ${account}:(OI)(CI)RX /c"
            "icacls.exe $script:VersionDir /grant ${account}:(OI)(CI)RX /c"
            "icacls.exe $($script:Main.ConfigDir) /grant ${account}:(OI)(CI)RX /c"
            "icacls.exe $data /grant ${account}:(OI)(CI)M /c"
            "icacls.exe $($script:Main.LogDir) /grant ${account}:(OI)(CI)M /c"
            "icacls.exe $($script:Main.BackupDir) /grant ${account}:(OI)(CI)M /c"
            "icacls.exe $data/update /grant ${account}:(OI)(CI)M /c"
            "icacls.exe $data/update/staging /grant ${account}:(OI)(CI)M /c"
            "icacls.exe $($script:Main.ConfigDir)/bootstrap.json /grant ${account}:R /c"
            "icacls.exe $($script:Main.ConfigDir)/agent-secrets.json /grant ${account}:R /c"
            "icacls.exe $($script:Main.ConfigDir)/smaart-conformance-profile.json /grant ${account}:R /c"
            "icacls.exe $($script:Main.ConfigDir)/client-context.json /grant ${account}:R /c"
            "icacls.exe $($script:Main.ConfigDir)/update-trust.json /grant ${account}:R /c"
            'sc.exe start NorbantisAgent'
        )
        $calls[0..($expected.Count - 1)] | Should -Be $expected
        $calls.Count | Should -BeGreaterThan $expected.Count
        @($calls[$expected.Count..($calls.Count - 1)] | Select-Object -Unique) | Should -Be @('sc.exe query NorbantisAgent')
    }

    It 'leaves each folder with the protected rule and its grant, each file with its grant' {
        $grants = @{
            $script:Main.InstallDir = 'RX'; $script:VersionDir = 'RX'; $script:Main.ConfigDir = 'RX'
            $script:Main.DataDir = 'M'; $script:Main.LogDir = 'M'; $script:Main.BackupDir = 'M'
            "$($script:Main.DataDir)/update" = 'M'; "$($script:Main.DataDir)/update/staging" = 'M'
        }
        foreach ($folder in $grants.Keys) {
            $record = Get-AclRecord -Station $script:Main.Station -Path $folder
            $record.protected | Should -BeTrue
            @($record.entries | ForEach-Object { "$($_.identity) $($_.inheritance) $($_.rights)" }) |
                Should -Be @('S-1-5-18 (OI)(CI) F', 'S-1-5-32-544 (OI)(CI) F', "$script:AgentSid (OI)(CI) $($grants[$folder])") -Because $folder
        }
        foreach ($file in 'bootstrap.json', 'agent-secrets.json', 'smaart-conformance-profile.json', 'client-context.json', 'update-trust.json') {
            $record = Get-AclRecord -Station $script:Main.Station -Path "$($script:Main.ConfigDir)/$file"
            @($record.entries | ForEach-Object { "$($_.identity) $($_.inheritance) $($_.rights)" }) | Should -Be @("$script:AgentSid  R") -Because $file
        }
    }

    It 'starts the agent as a service with the machine''s environment and the service channel' {
        $serviceStart = @($script:FirstRunLog | Where-Object { $_.cmd -eq 'norbantis-agent.exe' -and $_.argv[0] -eq '-service' })
        $serviceStart | Should -HaveCount 1
        $serviceStart[0].env.NORBANTIS_SCM_CHANNEL | Should -Be (Join-Path $script:Main.Station.Root 'state/services/NorbantisAgent')
        @($serviceStart[0].env.PSObject.Properties.Name) | Should -Not -Contain 'NO_COLOR'
    }

    It 'runs the agent with no privilege but SeChangeNotifyPrivilege' {
        Get-Content -LiteralPath (Join-Path $script:Main.Station.Root 'state/services/NorbantisAgent/privileges') |
            Should -Be @('SeChangeNotifyPrivilege')
    }
}

Describe 'a second run with a new version on the installed station' {
    BeforeAll {
        $script:Main = $script:Cases['main']
        $script:Result = $script:Results['main/2']
        $script:SecondRunLog = @(Get-ExecLog -Station $script:Main.Station)[$script:FirstLogLength..1000000]
    }

    It 'stops the running agent before any folder''s access rule changes' {
        $calls = @($script:SecondRunLog | Where-Object cmd -NE 'powershell.exe' | ForEach-Object { "$($_.cmd) $($_.argv[0..1] -join ' ')" })
        $calls[0..1] | Should -Be @('sc.exe query NorbantisAgent', 'sc.exe stop NorbantisAgent')
        # The old agent, asked to stop, found every record as the first installation left it.
        Get-AclSnapshot (Join-Path $script:Main.Station.Root 'state/stub-agent/acl-at-stop') | Should -Be $script:AclBeforeUpgrade
        $script:Result.StdOut.IndexOf('Stopping Windows service NorbantisAgent before its folders change') |
            Should -BeLessThan $script:Result.StdOut.IndexOf('Creating Norbantis agent directories')
    }

    It 'replaces both services and starts the agent from the new version folder' {
        $script:Result.ExitCode | Should -Be 0 -Because $script:Result.StdErr
        $calls = @($script:SecondRunLog | Where-Object cmd -EQ 'sc.exe' | ForEach-Object { $_.argv[0..1] -join ' ' })
        $agent = $calls.IndexOf('delete NorbantisAgent')
        $calls[($agent - 2)..$agent] | Should -Be @('query NorbantisAgent', 'stop NorbantisAgent', 'delete NorbantisAgent')
        $updater = $calls.IndexOf('delete NorbantisUpdater')
        $calls[($updater - 2)..$updater] | Should -Be @('query NorbantisUpdater', 'stop NorbantisUpdater', 'delete NorbantisUpdater')
        (Get-ServiceConfig $script:Main.Station 'NorbantisAgent').binPath | Should -Match ([regex]::Escape("/versions/0.2.1/norbantis-agent.exe"))
        (Get-ServiceConfig $script:Main.Station 'NorbantisUpdater').binPath | Should -Match ([regex]::Escape("/versions/0.2.1/norbantis-updater.exe"))
        Get-Content -LiteralPath (Join-Path $script:Main.Station.Root 'state/services/NorbantisAgent/pid') | Should -Not -Be $script:FirstAgentPid
        Test-Path "/proc/$script:FirstAgentPid" | Should -BeFalse
        Invoke-Sc $script:Main.Station @('query', 'NorbantisAgent') | Should -Match 'STATE\s+:\s+4\s+RUNNING'
    }

    It 'writes the files again and grants each path once' {
        (Get-JsonShape (Join-Path $script:Main.ConfigDir 'client-context.json'))[3].Value | Should -Not -Be $script:FirstContext
        "$($script:Main.InstallDir)/versions/0.2.1/norbantis-agent.exe" | Should -Exist
        foreach ($folder in $script:Main.InstallDir, $script:Main.DataDir) {
            @((Get-AclRecord -Station $script:Main.Station -Path $folder).entries) | Should -HaveCount 3
        }
    }

    It 'changes no access rule in a dry run on the installed station' {
        $script:Results['main/dry-run'].ExitCode | Should -Be 0 -Because $script:Results['main/dry-run'].StdErr
        $script:AclAfterDryRun | Should -Be $script:AclBeforeDryRun
    }
}

Describe 're-runs on an installed station' {
    BeforeAll {
        $script:AgentSid = ConvertTo-NorbantisSimServiceSid -Name 'NorbantisAgent'
        function Get-RerunLog {
            param([string]$Key)
            @(Get-ExecLog -Station $script:Cases[$Key].Station)[$script:LogLengthBeforeRerun[$Key]..1000000]
        }
        # The agent service's rights on its folders (install, config, data, logs, backups,
        # update, staging), as the installation granted them.
        $script:InstalledGrants = @('RX', 'RX', 'M', 'M', 'M', 'M', 'M')
        function Get-ServiceGrants {
            param($Case)
            foreach ($folder in $Case.InstallDir, $Case.ConfigDir, $Case.DataDir, $Case.LogDir, $Case.BackupDir, "$($Case.DataDir)/update", "$($Case.DataDir)/update/staging") {
                $record = Get-AclRecord -Station $Case.Station -Path $folder
                (@($record.entries | Where-Object identity -EQ $script:AgentSid | ForEach-Object rights) -join ',')
            }
        }
    }

    It 'stops the running agent of the same version before the folders and completes as a repair' {
        $result = $script:Results['repair/2']
        $result.ExitCode | Should -Be 0 -Because $result.Output
        $calls = @(Get-RerunLog 'repair' | ForEach-Object { "$($_.cmd) $($_.argv -join ' ')" })
        $stop = $calls.IndexOf('sc.exe stop NorbantisAgent')
        $stop | Should -BeGreaterOrEqual 0
        $stop | Should -BeLessThan $calls.IndexOf('norbantis-agent.exe -init-secret-store-stdin')
        Get-AclSnapshot (Join-Path $script:Cases['repair'].Station.Root 'state/stub-agent/acl-at-stop') | Should -Not -BeNullOrEmpty
        # PATH began with a folder of programs named like the system's; none of them ran.
        Join-Path $script:Cases['repair'].Station.Parent 'decoys.log' | Should -Not -Exist
        @($calls | Where-Object { $_ -like 'icacls.exe *' }) | Should -Not -BeNullOrEmpty
        Invoke-Sc $script:Cases['repair'].Station @('query', 'NorbantisAgent') | Should -Match 'STATE\s+:\s+4\s+RUNNING'
        (Get-Content -LiteralPath (Join-Path $script:Cases['repair'].ConfigDir 'bootstrap.json') -Raw) | Should -Match 'dev-test-2'
    }

    It 'puts back the files and grants of a failed new version, and runs its agent again' {
        $case = $script:Cases['failed-upgrade']
        $result = $script:Results['failed-upgrade/2']
        $result.ExitCode | Should -Be 1
        Test-ErrorMessage $result 'norbantis-agent -diagnose returned no parseable JSON' | Should -BeTrue -Because $result.StdErr
        foreach ($path in $script:FilesBeforeRerun['failed-upgrade'].Keys) {
            (Get-FileHash -LiteralPath $path).Hash | Should -Be $script:FilesBeforeRerun['failed-upgrade'][$path] -Because $path
        }
        Get-ServiceGrants $case | Should -Be $script:InstalledGrants
        # Stopped before the folders changed, and started again after they were put back.
        $calls = @(Get-RerunLog 'failed-upgrade' | Where-Object cmd -EQ 'sc.exe' | ForEach-Object { $_.argv[0..1] -join ' ' })
        $calls[0..1] | Should -Be @('query NorbantisAgent', 'stop NorbantisAgent')
        $calls[-1] | Should -Be 'start NorbantisAgent'
        Get-Content -LiteralPath (Join-Path $case.Station.Root 'state/services/NorbantisAgent/pid') | Should -Not -Be $script:AgentPidBeforeFailedUpgrade
        Invoke-Sc $case.Station @('query', 'NorbantisAgent') | Should -Match 'STATE\s+:\s+4\s+RUNNING'
        @(Get-ChildItem -LiteralPath $case.ConfigDir -Force -Filter '.install-rollback-*') | Should -BeNullOrEmpty
    }

    It 'refuses a link in place of <Name> and changes nothing through it or elsewhere' -ForEach @(
        @{ Name = 'the log folder'; Key = 'link/logs' }
        @{ Name = 'the update folder, above the staging folder, on an upgrade'; Key = 'link/update' }
    ) {
        $case = $script:Cases[$Key]
        $planted = $script:Planted[$Key]
        $result = $script:Results["$Key/2"]
        $result.ExitCode | Should -Be 1
        Test-ErrorMessage $result "NB-SETUP-INSTALL-002 Refusing $($planted.Link) because it is a link or reparse point." | Should -BeTrue -Because $result.StdErr
        # Nothing reached the folder behind the link: no rule, no grant, no file.
        Get-AclRecord -Station $case.Station -Path $planted.Outside | Should -BeNullOrEmpty
        Get-AclRecord -Station $case.Station -Path "$($planted.Outside)/staging" | Should -BeNullOrEmpty
        @(Get-ChildItem -LiteralPath $planted.Outside -Recurse -Force | ForEach-Object Name | Sort-Object) | Should -Be @('kept.txt', 'staging')
        # Nothing else changed either, and the agent runs again.
        Get-AclSnapshot (Join-Path $case.Station.Root 'state/acl') | Should -Be $planted.Acl
        foreach ($path in $script:FilesBeforeRerun[$Key].Keys) {
            (Get-FileHash -LiteralPath $path).Hash | Should -Be $script:FilesBeforeRerun[$Key][$path] -Because $path
        }
        "$($case.InstallDir)/versions/0.2.1" | Should -Not -Exist
        $calls = @(Get-RerunLog $Key | ForEach-Object { "$($_.cmd) $($_.argv[0..1] -join ' ')" })
        @($calls | Where-Object { $_ -like 'icacls.exe *' -or $_ -like 'norbantis-agent.exe -init*' -or $_ -like 'sc.exe delete*' }) | Should -BeNullOrEmpty
        $calls | Should -Contain 'sc.exe stop NorbantisAgent'
        @($calls | Where-Object { $_ -like 'sc.exe *' })[-1] | Should -Be 'sc.exe start NorbantisAgent'
        Get-Content -LiteralPath (Join-Path $case.Station.Root 'state/services/NorbantisAgent/pid') | Should -Not -Be $planted.Pid
        Invoke-Sc $case.Station @('query', 'NorbantisAgent') | Should -Match 'STATE\s+:\s+(2\s+START_PENDING|4\s+RUNNING)'
    }

    It 'starts the services it stopped again when a repair fails after replacing them' {
        $case = $script:Cases['failed-repair']
        $result = $script:Results['failed-repair/2']
        $result.ExitCode | Should -Be 1
        Test-ErrorMessage $result "icacls could not grant the service SID access to $($case.DataDir)/update/staging" | Should -BeTrue -Because $result.StdErr
        foreach ($path in $script:FilesBeforeRerun['failed-repair'].Keys) {
            (Get-FileHash -LiteralPath $path).Hash | Should -Be $script:FilesBeforeRerun['failed-repair'][$path] -Because $path
        }
        Get-ServiceGrants $case | Should -Be $script:InstalledGrants
        Invoke-Sc $case.Station @('query', 'NorbantisAgent') | Should -Match 'STATE\s+:\s+4\s+RUNNING'
    }
}

Describe 'the start and its wait' {
    It 'reports a service that stops during start-up' {
        $result = $script:Results['stops']
        $result.ExitCode | Should -Be 1
        Test-ErrorMessage $result 'Windows service stopped during startup; inspect the Event Log and agent log.' | Should -BeTrue -Because $result.StdErr
    }

    It 'stops a running agent before its folders also without registration, and starts it again' {
        $result = $script:Results['start-again']
        $result.ExitCode | Should -Be 0 -Because $result.StdErr
        $result.StdOut.IndexOf('Stopping Windows service NorbantisAgent before its folders change') |
            Should -BeLessThan $result.StdOut.IndexOf('Creating Norbantis agent directories')
        $result.StdOut | Should -Match ([regex]::Escape('[norbantis-client] Windows service reached stable RUNNING state.'))
        Invoke-Sc $script:Cases['no-store'].Station @('query', 'NorbantisAgent') | Should -Match 'STATE\s+:\s+4\s+RUNNING'
    }

    It 'gives up after 30 seconds without RUNNING' {
        $result = $script:Results['hangs']
        $result.ExitCode | Should -Be 1
        Test-ErrorMessage $result 'Windows service did not reach RUNNING within 30 seconds.' | Should -BeTrue -Because $result.StdErr
        @(Get-ExecLog -Station $script:Cases['hangs'].Station | Where-Object { $_.cmd -eq 'sc.exe' -and $_.argv[0] -eq 'query' -and $_.argv[1] -eq 'NorbantisAgent' }).Count | Should -BeGreaterOrEqual 10
    }
}

Describe 'failures of the service steps' {
    It 'ends when sc.exe fails at <Name>' -ForEach $cases.ScFailures {
        $result = $script:Results["fail/$Name"]
        $result.ExitCode | Should -Be 1
        Test-ErrorMessage $result $Message | Should -BeTrue -Because $result.StdErr
    }

    It 'stops granting at the first icacls.exe failure and keeps the grants made before' {
        $case = $script:Cases['fail/icacls']
        $result = $script:Results['fail/icacls']
        $result.ExitCode | Should -Be 1
        Test-ErrorMessage $result "icacls could not grant the service SID access to $($case.DataDir)/update/staging" | Should -BeTrue -Because $result.StdErr
        @((Get-AclRecord -Station $case.Station -Path "$($case.DataDir)/update").entries) | Should -HaveCount 3
        Get-AclRecord -Station $case.Station -Path "$($case.ConfigDir)/bootstrap.json" | Should -BeNullOrEmpty
    }

    It 'reports New-Service''s own failure' {
        $result = $script:Results['bad-name']
        $result.ExitCode | Should -Be 1
        Test-ErrorMessage $result 'New-Service could not register the agent service: ' | Should -BeTrue -Because $result.StdErr
    }

    It 'gives up on a running service that ignores the stop request, before touching its folders' {
        $script:Results['stubborn/1'].ExitCode | Should -Be 0 -Because $script:Results['stubborn/1'].StdErr
        $case = $script:Cases['stubborn']
        $result = $script:Results['stubborn/2']
        $result.ExitCode | Should -Be 1
        Test-ErrorMessage $result 'Windows service NorbantisAgent did not stop within 30 seconds.' | Should -BeTrue -Because $result.StdErr
        Get-AclSnapshot (Join-Path $case.Station.Root 'state/acl') | Should -Be $script:AclBeforeStubborn
        "$($case.InstallDir)/versions/0.2.1" | Should -Not -Exist
    }

    It 'skips a path of the grant lists that does not exist' {
        $case = $script:Cases['no-store']
        $script:Results['no-store'].ExitCode | Should -Be 0 -Because $script:Results['no-store'].StdErr
        $grants = @(Get-ExecLog -Station $case.Station | Where-Object cmd -EQ 'icacls.exe' | ForEach-Object { $_.argv[0] })
        $grants | Should -HaveCount 12
        $grants | Should -Not -Contain "$($case.ConfigDir)/agent-secrets.json"
    }
}

Describe 'station simulator' {
    It 'derives service SIDs as Windows does, in both of its implementations' {
        ConvertTo-NorbantisSimServiceSid -Name 'TrustedInstaller' | Should -Be 'S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464'
        $simlib = Join-Path $PSScriptRoot '../station-sim/bin/_simlib.sh'
        & bash -c ". '$simlib'; sim_service_sid TrustedInstaller; sim_service_sid NorbantisAgent" |
            Should -Be @('S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464', (ConvertTo-NorbantisSimServiceSid -Name 'NorbantisAgent'))
    }
}
