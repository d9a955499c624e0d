# install-windows-client.ps1: folders and their protected rule, program copies, the build from
# source, the shortcut, the conformance profile, the three configuration files, the secret-store
# hand-over, the diagnostics gate and the configuration fetch. The runs here register no
# service (that is install-windows-client.Services.Tests.ps1); the gate's reading of each
# diagnosis and the profile's checks are install-windows-client.Functions.Tests.ps1's, and a
# few cases here show them ending or passing a run. Independent scenarios get a
# station each and run side by side in BeforeAll; the tests read their results.

BeforeDiscovery {
    $cases = . (Join-Path $PSScriptRoot 'fixtures/install/InstallCases.ps1')
    $cases.Gates = @($cases.Gates | Where-Object { $_.Run })
    $cases.FixtureNames = @($cases.FixtureNames | Where-Object { $_.Run })
}

BeforeAll {
    Import-Module (Join-Path $PSScriptRoot 'fixtures/install/InstallTestHelpers.psm1') -Force
    $script:Stations = [System.Collections.Generic.List[object]]::new()

    # A station with a payload folder; Table holds the setup arguments without the service
    # switches.
    function New-Case {
        param([string]$Key)
        $station = New-TestStation
        $script:Stations.Add($station)
        $payload = New-TestPayload -Station $station
        $table = Edit-ArgumentTable (Get-SetupArgumentTable -Payload $payload) @{ RegisterService = $null; StartService = $null }
        $programData = $station.Environment['ProgramData']
        $programFiles = $station.Environment['ProgramFiles']
        [pscustomobject]@{
            Key        = $Key
            Station    = $station
            Payload    = $payload
            Table      = $table
            InstallDir = "$programFiles/Norbantis/Agent"
            VersionDir = "$programFiles/Norbantis/Agent/versions/0.2.0"
            ConfigDir  = "$programData/Norbantis/Agent/config"
            DataDir    = "$programData/Norbantis/Agent/data"
        }
    }

    function New-Run {
        param($Case, [System.Collections.IDictionary]$Changes = @{}, [string]$Stdin = (Get-SecretLine), [hashtable]$Environment = @{}, [string]$PreCommand, [string]$ScriptPath)
        $run = @{ Key = $Case.Key; Station = $Case.Station; Arguments = (ConvertTo-ArgumentList (Edit-ArgumentTable $Case.Table $Changes)); StdinText = $Stdin; Environment = $Environment }
        if ($PreCommand) { $run.PreCommand = $PreCommand }
        if ($ScriptPath) { $run.ScriptPath = $ScriptPath }
        $run
    }

    function Write-Profile {
        param($Case, [string]$Name, [AllowNull()][object]$FixtureFile, [switch]$WithoutEvidence)
        $document = if ($WithoutEvidence) { [ordered]@{ schemaVersion = 1 } } else { [ordered]@{ schemaVersion = 1; evidence = [ordered]@{ fixtureFile = $FixtureFile } } }
        $path = Join-Path $Case.Payload $Name
        Set-Content -LiteralPath $path -Value ($document | ConvertTo-Json -Depth 3)
        $path
    }

    $script:Runs = [System.Collections.Generic.List[object]]::new()
    $script:Cases = @{}
    # Prepare gets the new case and Data and returns the run.
    function Add-Case {
        param([string]$Key, [scriptblock]$Prepare, $Data)
        $case = New-Case -Key $Key
        $script:Cases[$Key] = $case
        $script:Runs.Add((& $Prepare $case $Data))
    }
    $cases = . (Join-Path $PSScriptRoot 'fixtures/install/InstallCases.ps1')

    # The full run whose results most tests look at; the secret line carries non-ASCII text
    # under a console input encoding other than UTF-8 (Windows PowerShell would write the
    # agent's pipe in that encoding; .NET on Linux always writes UTF-8, so here the test
    # guards the bytes and the missing byte-order mark), and legacy credential variables (one
    # in other letter case) are in the environment.
    Add-Case 'main' {
        param($case)
        New-Run $case -Stdin (Get-SecretLine -DeviceToken 'tök-123' -HmacSecret 'hmac-€-456' -SmaartApiPassword '') -Environment @{
            NORBANTIS_DEVICE_TOKEN = 'legacy-token'; Norbantis_Hmac_Secret = 'legacy-hmac'; NORBANTIS_AGENT_CONFIG = 'kept'
        } -PreCommand '[Console]::InputEncoding = [System.Text.Encoding]::Latin1'
    }
    Add-Case 'no-release-keys' {
        param($case)
        New-Run $case -Changes @{ EnableSignedUpdates = $null; ReleaseTrustCurrentKeyPath = $null; ReleaseTrustNextKeyPath = $null; ReleaseTrustCurrentKeyId = $null; ReleaseTrustNextKeyId = $null; ReleaseTrustAuthenticodeSignerFingerprint = $null; FetchConfigAfterInstall = $null }
    }
    Add-Case 'all-options' {
        param($case)
        New-Run $case -Changes @{
            ProductionMode = $true; ProfileTrustCurrentKey = 'profile-current-pem'; ProfileTrustCurrentKeyId = 'profile-current'
            ProfileTrustNextKey = 'profile-next-pem'; ProfileTrustNextKeyId = 'profile-next'; ProfileTrustRevokedKeyIds = 'profile-old'
            ReleaseTrustRevokedKeyIds = 'release-old'; ForceNonLocalSmaartApi = $true; SmaartApiUrl = 'ws://smaart-lab:26000'
            NetworkMode = '5g'; SecretStorePath = "$($case.ConfigDir)/custom-secrets.json"
        }
    }
    # Event sources that the station had before the run: one with a message file of its own,
    # one whose key lacks its values.
    function Write-EventSourceKey {
        param($Case, [System.Collections.IDictionary]$Values)
        $folder = Join-Path $Case.Station.Root 'state/eventlog/sources'
        New-Item -ItemType Directory -Force -Path $folder | Out-Null
        Set-Content -LiteralPath (Join-Path $folder 'norbantis.json') -Value ([ordered]@{ name = 'NORBANTIS'; values = $Values } | ConvertTo-Json -Depth 4 -Compress)
    }
    Add-Case 'event-source-registered' {
        param($case)
        Write-EventSourceKey $case ([ordered]@{ EventMessageFile = [ordered]@{ type = 'String'; data = 'C:\Tools\messages.dll' } })
        New-Run $case
    }
    Add-Case 'event-source-without-message-file' {
        param($case)
        Write-EventSourceKey $case ([ordered]@{ TypesSupported = [ordered]@{ type = 'DWord'; data = 1 } })
        New-Run $case
    }
    Add-Case 'missing-capture' {
        param($case)
        New-Run $case -Changes @{ CaptureBinaryPath = (Join-Path $case.Payload 'no-capture.exe') }
    }
    Add-Case 'missing-agent' {
        param($case)
        New-Run $case -Changes @{ BinaryPath = (Join-Path $case.Payload 'no-agent.exe') }
    }
    Add-Case 'no-optional-programs' {
        param($case)
        New-Run $case -Changes @{ SupportBinaryPath = $null; SessionBinaryPath = $null }
    }
    Add-Case 'agent-from-parent-of-script' {
        param($case)
        $tree = Join-Path $case.Station.Parent 'tree'
        New-Item -ItemType Directory -Force -Path (Join-Path $tree 'scripts') | Out-Null
        Copy-Item (Get-InstallerScriptPath) (Join-Path $tree 'scripts/install-windows-client.ps1')
        Copy-Item (Join-Path $case.Payload 'norbantis-agent.exe') (Join-Path $tree 'norbantis-agent.exe')
        Set-Content -LiteralPath (Join-Path $tree 'scripts/norbantis-agent.exe') -Value 'not this one'
        New-Run $case -Changes @{ BinaryPath = $null } -ScriptPath (Join-Path $tree 'scripts/install-windows-client.ps1')
    }
    Add-Case 'agent-from-source-dir' {
        param($case)
        $tree = Join-Path $case.Station.Parent 'prebuilt'
        New-Item -ItemType Directory -Force -Path $tree | Out-Null
        Copy-Item (Join-Path $case.Payload 'norbantis-agent.exe') (Join-Path $tree 'norbantis-agent.exe')
        New-Run $case -Changes @{ BinaryPath = $null; SourceDir = $tree }
    }
    foreach ($fixtureCase in $cases.FixtureNames | Where-Object { $_.Run }) {
        Add-Case "fixture/$($fixtureCase.Name)" {
            param($case, $data)
            New-Run $case -Changes @{ ConformanceProfilePath = (Write-Profile $case 'profile-case.json' $data.FixtureFile) }
        } $fixtureCase
    }
    Add-Case 'oversized-init-document' {
        param($case)
        $json = '{"deviceToken":"","hmacSecret":"h","smaartApiPassword":""}'
        New-Run $case -Stdin (Get-SecretLine -DeviceToken ('t' * (65536 - $json.Length - 1)) -HmacSecret 'h')
    }
    Add-Case 'init-fails' {
        param($case)
        Set-StubAgent $case.Station 'init.rc' '3'
        New-Run $case
    }
    Add-Case 'fetch-fails' {
        param($case)
        Set-StubAgent $case.Station 'fetch-config.rc' '4'
        New-Run $case
    }
    Add-Case 'diagnosis-stderr' {
        param($case)
        Set-StubAgent $case.Station 'diagnose.err' "norbantis-agent: warning-on-stderr`n"
        New-Run $case
    }
    foreach ($gateCase in $cases.Gates | Where-Object { $_.Run }) {
        Add-Case "gate/$($gateCase.Name)" {
            param($case, $gate)
            Set-StubAgent $case.Station 'diagnose.out' ((New-DiagnosisLine $gate.Checks) + "`n")
            Set-StubAgent $case.Station 'diagnose.rc' ([string]$gate.ExitCode)
            $changes = @{}
            if (-not $gate.Profile) { $changes.ConformanceProfilePath = $null }
            New-Run $case -Changes $changes
        } $gateCase
    }

    # The build from source: a copy of the small CMake fixture tree per case, and for the
    # toolchain checks a search path that holds only the named tools (and dotnet, which pwsh
    # needs to start).
    function New-SourceTree {
        param($Case, [switch]$Broken)
        $tree = Join-Path $Case.Station.Parent 'agent-source'
        Copy-Item -Recurse (Get-InstallFixturePath 'agent-source') $tree
        if ($Broken) { Add-Content -LiteralPath (Join-Path $tree 'cmd/norbantis-agent/main.c') -Value 'this is not C' }
        $tree
    }
    function New-ToolPath {
        param($Case, [string[]]$Tools, [switch]$SqliteMissing)
        $bin = Join-Path $Case.Station.Parent 'toolbin'
        New-Item -ItemType Directory -Force -Path $bin | Out-Null
        foreach ($tool in @('dotnet') + $Tools) {
            New-Item -ItemType SymbolicLink -Path (Join-Path $bin $tool) -Target (Get-Command -Name $tool -CommandType Application | Select-Object -First 1).Source | Out-Null
        }
        if ($SqliteMissing) {
            Set-Content -LiteralPath (Join-Path $bin 'pkg-config') -Value "#!/bin/sh`nexit 1"
            & chmod +x (Join-Path $bin 'pkg-config')
        }
        $bin
    }
    $buildChanges = @{ BuildFromSource = $true; BinaryPath = $null; RepositoryCommit = '0123abcd'; BuildHash = 'sha256:feedbeef'; BuildTime = '2026-07-01T12:00:00Z'; UpdateChannel = 'stable' }
    Add-Case 'build/no-gcc' {
        param($case, $changes)
        New-Run $case -Changes ($changes + @{ DryRun = $true }) -Environment @{ PATH = (New-ToolPath $case -Tools 'pkg-config') }
    } $buildChanges
    Add-Case 'build/no-pkg-config' {
        param($case, $changes)
        New-Run $case -Changes ($changes + @{ DryRun = $true }) -Environment @{ PATH = (New-ToolPath $case -Tools 'gcc') }
    } $buildChanges
    Add-Case 'build/no-sqlite' {
        param($case, $changes)
        New-Run $case -Changes ($changes + @{ DryRun = $true }) -Environment @{ PATH = (New-ToolPath $case -Tools 'gcc' -SqliteMissing) }
    } $buildChanges
    Add-Case 'build/bad-metadata' {
        param($case, $changes)
        $edited = @{} + $changes
        $edited.BuildHash = 'feed beef'
        $edited.SourceDir = New-SourceTree $case
        New-Run $case -Changes $edited
    } $buildChanges
    Add-Case 'build/ok' {
        param($case, $changes)
        New-Run $case -Changes ($changes + @{ SourceDir = (New-SourceTree $case) })
    } $buildChanges
    Add-Case 'build/tampered' {
        param($case, $changes)
        $edited = @{} + $changes
        $edited.UpdateChannel = 'tamper-test'
        $edited.SourceDir = New-SourceTree $case
        New-Run $case -Changes $edited
    } $buildChanges
    Add-Case 'build/broken' {
        param($case, $changes)
        New-Run $case -Changes ($changes + @{ SourceDir = (New-SourceTree $case -Broken) })
    } $buildChanges

    # Folders that a user without rights ("nobody") prepared in the program-data folder, which
    # lets every user create folders as on Windows.
    function Initialize-PlantingUser {
        param($Case)
        & chmod 1777 $Case.Station.Environment['ProgramData']
        & runuser -u nobody -- mkdir -p (Join-Path $Case.Station.Environment['ProgramData'] 'Norbantis')
    }
    Add-Case 'planted-folders' {
        param($case)
        Initialize-PlantingUser $case
        & runuser -u nobody -- mkdir -p $case.ConfigDir
        New-Run $case
    }
    Add-Case 'planted-link' {
        param($case)
        Initialize-PlantingUser $case
        $elsewhere = Join-Path $case.Station.Parent 'elsewhere'
        New-Item -ItemType Directory -Path $elsewhere | Out-Null
        & runuser -u nobody -- ln -s $elsewhere (Split-Path -Parent $case.ConfigDir)
        New-Run $case
    }

    $script:Results = Invoke-InstallerBatch -Runs $script:Runs.ToArray()
}

AfterAll {
    foreach ($station in $script:Stations) { Remove-TestStation $station }
}

Describe 'a fresh installation' {
    BeforeAll {
        $script:Main = $script:Cases['main']
        $script:MainResult = $script:Results['main']
        $programData = $script:Main.Station.Environment['ProgramData']
        $script:Folders = @(
            "$programData/Norbantis", "$programData/Norbantis/Agent", $script:Main.InstallDir, $script:Main.VersionDir, $script:Main.ConfigDir, $script:Main.DataDir,
            ($script:Main.DataDir -replace 'data$', 'logs'), ($script:Main.DataDir -replace 'data$', 'backups'),
            "$($script:Main.DataDir)/update", "$($script:Main.DataDir)/update/staging")
    }

    It 'ends with exit code 0' {
        $script:MainResult.ExitCode | Should -Be 0 -Because $script:MainResult.StdErr
    }

    It 'puts exactly the protected rule on each of the ten folders' {
        foreach ($folder in $script:Folders) {
            $folder | Should -Exist
            $record = Get-AclRecord -Station $script:Main.Station -Path $folder
            $record | Should -Not -BeNullOrEmpty -Because $folder
            $record.protected | Should -BeTrue -Because $folder
            @($record.entries | ForEach-Object { "$($_.type) $($_.identity) $($_.inheritance) $($_.rights)" }) |
                Should -Be @('Allow S-1-5-18 (OI)(CI) F', 'Allow S-1-5-32-544 (OI)(CI) F') -Because $folder
        }
    }

    It 'leaves the folders made along the way without a rule of their own' {
        $programFiles = $script:Main.Station.Environment['ProgramFiles']
        $programData = $script:Main.Station.Environment['ProgramData']
        foreach ($folder in "$programFiles/Norbantis", "$($script:Main.InstallDir)/versions", "$programData/Microsoft/Windows/Start Menu/Programs/Norbantis") {
            $folder | Should -Exist
            Get-AclRecord -Station $script:Main.Station -Path $folder | Should -BeNullOrEmpty -Because $folder
        }
    }

    It 'copies the five programs into the version folder under their fixed names' {
        foreach ($program in 'norbantis-agent.exe', 'norbantis-support.exe', 'norbantis-smaart-capture.exe', 'norbantis-updater.exe', 'norbantis-session.exe') {
            $installed = Join-Path $script:Main.VersionDir $program
            $installed | Should -Exist
            (Get-FileHash $installed).Hash | Should -Be (Get-FileHash (Join-Path $script:Main.Payload $program)).Hash
        }
    }

    It 'creates the Start-menu shortcut to the support tool' {
        $shortcut = Join-Path $script:Main.Station.Environment['ProgramData'] 'Microsoft/Windows/Start Menu/Programs/Norbantis/Norbantis Diagnose.lnk'
        $link = Get-Content -LiteralPath $shortcut -Raw | ConvertFrom-Json
        $link.targetPath | Should -Be "$($script:Main.VersionDir)/norbantis-support.exe"
        $link.arguments | Should -Be ('-agent "{0}/norbantis-agent.exe" -config "{1}/bootstrap.json" -server "https://fleet.norbantis.example"' -f $script:Main.VersionDir, $script:Main.ConfigDir)
        $link.workingDirectory | Should -Be $script:Main.VersionDir
        $link.description | Should -Be 'Norbantis Diagnose'
    }

    It 'installs the profile and its fixture side by side, byte for byte' {
        foreach ($file in 'smaart-conformance-profile.json', 'smaart-wire-fixture.jsonl') {
            (Get-FileHash (Join-Path $script:Main.ConfigDir $file)).Hash | Should -Be (Get-FileHash (Join-Path $script:Main.Payload $file)).Hash
        }
    }

    It 'writes bootstrap.json with exactly its 23 members, types and values' {
        $path = Join-Path $script:Main.ConfigDir 'bootstrap.json'
        $current = (Get-Content -LiteralPath (Join-Path $script:Main.Payload 'release-current-public.pem') -Raw).Trim()
        $next = (Get-Content -LiteralPath (Join-Path $script:Main.Payload 'release-next-public.pem') -Raw).Trim()
        $config = $script:Main.ConfigDir
        $expected = @(
            'serverUrl|String|https://fleet.norbantis.example'
            'deviceId|String|dev-test-1'
            "secretStorePath|String|$config/agent-secrets.json"
            "dataDirectory|String|$($script:Main.DataDir)"
            "logDirectory|String|$($script:Main.DataDir -replace 'data$', 'logs')"
            "conformanceProfilePath|String|$config/smaart-conformance-profile.json"
            'smaartApiUrl|String|ws://127.0.0.1:26000'
            'smaartBuild|String|9.1.0'
            'productionMode|False|False'
            'profileTrustCurrentKey|String|'
            'profileTrustCurrentKeyId|String|'
            'profileTrustNextKey|String|'
            'profileTrustNextKeyId|String|'
            'profileTrustRevokedKeyIds|Array|[]'
            "releaseTrustCurrentKey|String|$current"
            'releaseTrustCurrentKeyId|String|norbantis-release-2026-07-current'
            "releaseTrustNextKey|String|$next"
            'releaseTrustNextKeyId|String|norbantis-release-2026-07-next'
            'releaseTrustRevokedKeyIds|Array|[]'
            "releaseTrustAuthenticodeSignerFingerprint|String|$('ab' * 32)"
            'allowNonLocalSmaartApi|False|False'
            'autoUpdateEnabled|True|True'
            'signedUpdateVerificationEnabled|True|True'
        )
        @(Get-JsonShape $path | ForEach-Object { "$($_.Name)|$($_.Kind)|$($_.Value -replace '\s', '')" }) |
            Should -Be @($expected | ForEach-Object { $_ -replace '\s', '' })
    }

    It 'writes update-trust.json with exactly its 7 members' {
        $shape = Get-JsonShape (Join-Path $script:Main.ConfigDir 'update-trust.json')
        @($shape | ForEach-Object { "$($_.Name)|$($_.Kind)" }) | Should -Be @(
            'currentKeyId|String', 'currentPublicKeyPem|String', 'nextKeyId|String', 'nextPublicKeyPem|String',
            'revokedKeyIds|Array', 'revokedReleaseIds|Array', 'authenticodeSignerFingerprint|String')
        $shape[0].Value | Should -Be 'norbantis-release-2026-07-current'
        $shape[1].Value | Should -Match '^-----BEGIN PUBLIC KEY-----\n.+\n-----END PUBLIC KEY-----$'
        $shape[6].Value | Should -Be ('ab' * 32)
    }

    It 'writes client-context.json with exactly its 5 members' {
        $shape = Get-JsonShape (Join-Path $script:Main.ConfigDir 'client-context.json')
        @($shape | ForEach-Object { "$($_.Name)|$($_.Kind)" }) | Should -Be @('networkMode|String', 'dataDir|String', 'logDir|String', 'generatedAtUtc|String', 'notes|String')
        $shape[0].Value | Should -Be 'unknown'
        $shape[3].Value | Should -Match '^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{7}Z$'
        $shape[4].Value | Should -Be 'Operator context only. The agent bootstrap parser intentionally ignores this file.'
    }

    It 'writes the three files as UTF-8 without byte-order mark and without final line break' {
        foreach ($file in 'bootstrap.json', 'update-trust.json', 'client-context.json') {
            $bytes = [System.IO.File]::ReadAllBytes((Join-Path $script:Main.ConfigDir $file))
            $bytes[0] | Should -Be ([byte][char]'{') -Because $file
            $bytes[-1] | Should -Be ([byte][char]'}') -Because $file
        }
    }

    It 'hands the agent the initialisation document as compact UTF-8 without byte-order mark' {
        $received = [System.IO.File]::ReadAllBytes((Join-Path $script:Main.Station.Root 'state/stub-agent/init-stdin.bin'))
        $expected = '{"deviceId":"dev-test-1","deviceToken":"tök-123","hmacSecret":"hmac-€-456","secretStorePath":"' + $script:Main.ConfigDir + '/agent-secrets.json","smaartApiPassword":""}'
        [System.Text.Encoding]::UTF8.GetString($received) | Should -BeExactly $expected
        $received | Should -Be ([System.Text.UTF8Encoding]::new($false).GetBytes($expected))
    }

    It 'runs the agent''s three modes in order, the store initialisation without the legacy variables' {
        $bootstrap = "$($script:Main.ConfigDir)/bootstrap.json"
        $agentCalls = @(Get-ExecLog -Station $script:Main.Station | Where-Object cmd -EQ 'norbantis-agent.exe')
        @($agentCalls | ForEach-Object { $_.argv -join ' ' }) | Should -Be @('-init-secret-store-stdin', "-config $bootstrap -diagnose -format json", "-config $bootstrap -fetch-config")
        $initEnvironment = @($agentCalls[0].env.PSObject.Properties.Name)
        $initEnvironment | Should -Not -Contain 'NORBANTIS_DEVICE_TOKEN'
        $initEnvironment | Should -Not -Contain 'Norbantis_Hmac_Secret'
        $initEnvironment | Should -Contain 'NORBANTIS_AGENT_CONFIG'
    }

    It 'shows the agent''s store and fetch output on the console' {
        $script:MainResult.StdOut | Should -Match 'initialized encrypted local secret store at'
        $script:MainResult.StdOut | Should -Match 'fetched config: schemaVersion=1'
    }

    It 'writes no credential into any file or command line' {
        $files = Get-ChildItem -LiteralPath $script:Main.Station.Root -Recurse -File | Where-Object { $_.FullName -notmatch '/state/stub-agent/' }
        foreach ($file in $files) {
            $text = [System.IO.File]::ReadAllText($file.FullName)
            $text | Should -Not -Match 'tök-123|hmac-€-456' -Because $file.FullName
        }
    }
}

Describe 'the event source' {
    BeforeAll {
        function Get-EventSourceKey($Case) {
            Get-Content -Raw -LiteralPath (Join-Path $Case.Station.Root 'state/eventlog/sources/norbantis.json') | ConvertFrom-Json -AsHashtable
        }
        $script:Registered = [ordered]@{
            EventMessageFile = [ordered]@{ type = 'ExpandString'; data = '%SystemRoot%\Microsoft.NET\Framework64\v4.0.30319\EventLogMessages.dll' }
            TypesSupported   = [ordered]@{ type = 'DWord'; data = 7 }
        }
    }

    It 'registers Norbantis in the Application log with the message file that shows each event''s text, before the agent is copied and run' {
        $key = Get-EventSourceKey $script:Cases['main']
        $key.name | Should -BeExactly 'Norbantis'
        $key.values | ConvertTo-Json -Compress | Should -Be ($script:Registered | ConvertTo-Json -Compress)
        $lines = @($script:Results['main'].StdOut -split "`n" | ForEach-Object { $_.TrimEnd() })
        $registering = [array]::IndexOf($lines, '[norbantis-client] Registering the event source Norbantis in the Application log')
        $registering | Should -BeGreaterThan ([array]::IndexOf($lines, '[norbantis-client] Creating Norbantis agent directories'))
        $registering | Should -BeLessThan (@($lines | Select-String -SimpleMatch 'Copying agent binary')[0].LineNumber - 1)
    }

    It 'leaves a registration that names a message file as it is' {
        $result = $script:Results['event-source-registered']
        $result.ExitCode | Should -Be 0 -Because $result.StdErr
        $result.StdOut | Should -Not -Match 'Registering the event source'
        $key = Get-EventSourceKey $script:Cases['event-source-registered']
        $key.name | Should -BeExactly 'NORBANTIS'
        $key.values | ConvertTo-Json -Compress | Should -Be '{"EventMessageFile":{"type":"String","data":"C:\\Tools\\messages.dll"}}'
    }

    It 'completes a key that has no message file, keeping the key' {
        $result = $script:Results['event-source-without-message-file']
        $result.ExitCode | Should -Be 0 -Because $result.StdErr
        $key = Get-EventSourceKey $script:Cases['event-source-without-message-file']
        $key.name | Should -BeExactly 'NORBANTIS'
        $key.values | ConvertTo-Json -Compress | Should -Be ($script:Registered | ConvertTo-Json -Compress)
    }

    It 'keeps the registration when a later step fails, so that the failure''s events can be read' {
        $script:Results['init-fails'].ExitCode | Should -Be 1
        (Get-EventSourceKey $script:Cases['init-fails']).values | ConvertTo-Json -Compress | Should -Be ($script:Registered | ConvertTo-Json -Compress)
    }
}

Describe 'a second run on the same station' {
    BeforeAll {
        $script:Main = $script:Cases['main']
        $station = $script:Main.Station
        $script:FirstContext = Get-JsonShape (Join-Path $script:Main.ConfigDir 'client-context.json')
        & (Join-Path $station.Root 'bin/icacls.exe') $script:Main.DataDir /grant 'Everyone:(OI)(CI)M' /c | Out-Null
        & (Join-Path $station.Root 'bin/icacls.exe') "$($script:Main.ConfigDir)/bootstrap.json" /grant 'Everyone:R' /c | Out-Null
        Add-Content -LiteralPath (Join-Path $script:Main.Payload 'norbantis-agent.exe') -Value '# new build'
        Set-ItemProperty -LiteralPath (Join-Path $script:Main.VersionDir 'norbantis-updater.exe') -Name IsReadOnly -Value $true
        $script:Second = Invoke-Installer -Station $station -Arguments (ConvertTo-ArgumentList $script:Main.Table) -StdinText (Get-SecretLine)
    }

    It 'goes through every step again' {
        $script:Second.ExitCode | Should -Be 0 -Because $script:Second.StdErr
        # but the event source, which the first run registered
        $script:Second.StdOut | Should -Not -Match 'Registering the event source'
        (Get-FileHash (Join-Path $script:Main.VersionDir 'norbantis-agent.exe')).Hash | Should -Be (Get-FileHash (Join-Path $script:Main.Payload 'norbantis-agent.exe')).Hash
        (Get-JsonShape (Join-Path $script:Main.ConfigDir 'client-context.json'))[3].Value | Should -Not -Be $script:FirstContext[3].Value
    }

    It 'resets each folder to the two entries but keeps entries on single files' {
        $folder = Get-AclRecord -Station $script:Main.Station -Path $script:Main.DataDir
        @($folder.entries.identity) | Should -Be @('S-1-5-18', 'S-1-5-32-544')
        $file = Get-AclRecord -Station $script:Main.Station -Path "$($script:Main.ConfigDir)/bootstrap.json"
        @($file.entries.identity) | Should -Contain 'S-1-1-0'
    }
}

Describe 'folders that a user without rights prepared' {
    It 'takes the folders over for the administrators, so that user can no longer change their access' {
        $case = $script:Cases['planted-folders']
        $result = $script:Results['planted-folders']
        $result.ExitCode | Should -Be 0 -Because $result.Output
        $programData = $case.Station.Environment['ProgramData']
        foreach ($folder in "$programData/Norbantis", "$programData/Norbantis/Agent", $case.ConfigDir) {
            (& stat -c '%u' -- $folder) | Should -Be '0' -Because $folder
            (Get-AclRecord -Station $case.Station -Path $folder).protected | Should -BeTrue -Because $folder
            & runuser -u nobody -- chmod 0777 $folder 2>$null
            $LASTEXITCODE | Should -Not -Be 0 -Because "nobody must not change the access of $folder"
        }
    }

    It 'refuses a link in place of the agent folder before writing anything through it' {
        $case = $script:Cases['planted-link']
        $result = $script:Results['planted-link']
        $result.ExitCode | Should -Be 1
        $agent = Split-Path -Parent $case.ConfigDir
        Test-ErrorMessage $result "Refusing $agent because it is a link or reparse point." | Should -BeTrue -Because $result.StdErr
        $elsewhere = Join-Path $case.Station.Parent 'elsewhere'
        @(Get-ChildItem -LiteralPath $elsewhere -Force) | Should -BeNullOrEmpty
        Get-AclRecord -Station $case.Station -Path $elsewhere | Should -BeNullOrEmpty
        $case.InstallDir | Should -Not -Exist
    }
}

Describe 'other configuration values' {
    It 'writes empty key members and empty lists without release keys' {
        $case = $script:Cases['no-release-keys']
        $script:Results['no-release-keys'].ExitCode | Should -Be 0 -Because $script:Results['no-release-keys'].StdErr
        $trust = Get-JsonShape (Join-Path $case.ConfigDir 'update-trust.json')
        @($trust | ForEach-Object { "$($_.Name)|$($_.Kind)|$($_.Value)" }) | Should -Be @(
            'currentKeyId|String|', 'currentPublicKeyPem|String|', 'nextKeyId|String|', 'nextPublicKeyPem|String|',
            'revokedKeyIds|Array|[]', 'revokedReleaseIds|Array|[]', 'authenticodeSignerFingerprint|String|')
        $bootstrap = @{}
        Get-JsonShape (Join-Path $case.ConfigDir 'bootstrap.json') | ForEach-Object { $bootstrap[$_.Name] = $_ }
        $bootstrap.releaseTrustCurrentKey.Value | Should -Be ''
        $bootstrap.autoUpdateEnabled.Kind | Should -Be 'False'
        $bootstrap.signedUpdateVerificationEnabled.Kind | Should -Be 'False'
    }

    It 'writes the optional values as given' {
        $case = $script:Cases['all-options']
        $result = $script:Results['all-options']
        $result.ExitCode | Should -Be 0 -Because $result.StdErr
        $bootstrap = @{}
        Get-JsonShape (Join-Path $case.ConfigDir 'bootstrap.json') | ForEach-Object { $bootstrap[$_.Name] = $_ }
        $bootstrap.Count | Should -Be 23
        $bootstrap.productionMode.Kind | Should -Be 'True'
        $bootstrap.allowNonLocalSmaartApi.Kind | Should -Be 'True'
        $bootstrap.smaartApiUrl.Value | Should -Be 'ws://smaart-lab:26000'
        $bootstrap.profileTrustNextKeyId.Value | Should -Be 'profile-next'
        $bootstrap.profileTrustRevokedKeyIds.Value -replace '\s', '' | Should -Be '["profile-old"]'
        $bootstrap.releaseTrustRevokedKeyIds.Value -replace '\s', '' | Should -Be '["release-old"]'
        $bootstrap.secretStorePath.Value | Should -Be "$($case.ConfigDir)/custom-secrets.json"
        (Get-JsonShape (Join-Path $case.ConfigDir 'update-trust.json'))[4].Value -replace '\s', '' | Should -Be '["release-old"]'
        (Get-JsonShape (Join-Path $case.ConfigDir 'client-context.json'))[0].Value | Should -Be '5g'
    }
}

Describe 'program copies' {
    It 'stops at a missing capture tool after the agent and support tool were copied' {
        $case = $script:Cases['missing-capture']
        $result = $script:Results['missing-capture']
        $result.ExitCode | Should -Be 1
        Test-ErrorMessage $result 'CaptureBinaryPath must name the real signed norbantis-smaart-capture.exe.' | Should -BeTrue -Because $result.StdErr
        Join-Path $case.VersionDir 'norbantis-agent.exe' | Should -Exist
        Join-Path $case.VersionDir 'norbantis-support.exe' | Should -Exist
        Join-Path $case.VersionDir 'norbantis-updater.exe' | Should -Not -Exist
        Join-Path $case.VersionDir 'norbantis-session.exe' | Should -Not -Exist
    }

    It 'names a missing agent program' {
        $case = $script:Cases['missing-agent']
        $result = $script:Results['missing-agent']
        $result.ExitCode | Should -Be 1
        Test-ErrorMessage $result "Agent binary not found: $($case.Payload)/no-agent.exe" | Should -BeTrue -Because $result.StdErr
    }

    It 'installs neither support tool, shortcut nor session helper when their paths are blank' {
        $case = $script:Cases['no-optional-programs']
        $script:Results['no-optional-programs'].ExitCode | Should -Be 0
        Join-Path $case.VersionDir 'norbantis-support.exe' | Should -Not -Exist
        Join-Path $case.VersionDir 'norbantis-session.exe' | Should -Not -Exist
        Join-Path $case.Station.Environment['ProgramData'] 'Microsoft' | Should -Not -Exist
    }

    It 'takes the agent from <Name>' -ForEach @(
        @{ Name = 'the parent of the script''s folder, not beside the script'; Key = 'agent-from-parent-of-script' }
        @{ Name = 'the source tree named by SourceDir'; Key = 'agent-from-source-dir' }
    ) {
        $case = $script:Cases[$Key]
        $script:Results[$Key].ExitCode | Should -Be 0 -Because $script:Results[$Key].StdErr
        (Get-FileHash (Join-Path $case.VersionDir 'norbantis-agent.exe')).Hash | Should -Be (Get-FileHash (Join-Path $case.Payload 'norbantis-agent.exe')).Hash
    }
}

Describe 'conformance profile' {
    It 'refuses a fixture file of <Name> before copying anything' -ForEach $cases.FixtureNames {
        $case = $script:Cases["fixture/$Name"]
        $result = $script:Results["fixture/$Name"]
        $result.ExitCode | Should -Be 1
        Test-ErrorMessage $result 'Conformance profile evidence.fixtureFile must be a local file name.' | Should -BeTrue -Because $result.StdErr
        Join-Path $case.ConfigDir 'smaart-conformance-profile.json' | Should -Not -Exist
    }

}

Describe 'secret store' {
    It 'refuses an initialisation document over 64 KiB before starting the agent' {
        $case = $script:Cases['oversized-init-document']
        $result = $script:Results['oversized-init-document']
        $result.ExitCode | Should -Be 1
        Test-ErrorMessage $result 'Secret-store initialization JSON exceeds 64 KiB.' | Should -BeTrue -Because $result.StdErr
        @(Get-ExecLog -Station $case.Station | Where-Object cmd -EQ 'norbantis-agent.exe') | Should -HaveCount 0
    }

    It 'reports the agent''s exit code and leaves the files written before' {
        $case = $script:Cases['init-fails']
        $result = $script:Results['init-fails']
        $result.ExitCode | Should -Be 1
        Test-ErrorMessage $result 'norbantis-agent -init-secret-store-stdin failed with exit code 3' | Should -BeTrue -Because $result.StdErr
        Join-Path $case.ConfigDir 'bootstrap.json' | Should -Exist
        Join-Path $case.ConfigDir 'update-trust.json' | Should -Exist
        Join-Path $case.ConfigDir 'client-context.json' | Should -Not -Exist
    }
}

Describe 'diagnostics gate' {
    It 'handles <Name>' -ForEach $cases.Gates {
        $case = $script:Cases["gate/$Name"]
        $result = $script:Results["gate/$Name"]
        if ($Passes) {
            $result.ExitCode | Should -Be 0 -Because $result.StdErr
            Join-Path $case.ConfigDir 'client-context.json' | Should -Exist
            $noteShown = $result.StdOut -match [regex]::Escape('[norbantis-client] Server device configuration still awaits the approved Smaart profile.')
            $noteShown | Should -Be $Note
        }
        else {
            $result.ExitCode | Should -Be 1
            Test-ErrorMessage $result "norbantis-agent -diagnose failed with exit code 1 checks=$FailedKeys" | Should -BeTrue -Because $result.StdErr
            Join-Path $case.ConfigDir 'client-context.json' | Should -Not -Exist
        }
    }

    It 'keeps the diagnosis'' error stream off the console' {
        $result = $script:Results['diagnosis-stderr']
        $result.ExitCode | Should -Be 0 -Because $result.StdErr
        $result.Output | Should -Not -Match 'warning-on-stderr'
    }
}

Describe 'configuration fetch' {
    It 'reports the agent''s exit code' {
        $result = $script:Results['fetch-fails']
        $result.ExitCode | Should -Be 1
        Test-ErrorMessage $result 'norbantis-agent -fetch-config failed with exit code 4' | Should -BeTrue -Because $result.StdErr
    }
}

Describe 'build from source' {
    It 'checks the toolchain outside the step, also in a dry run: <Name>' -ForEach @(
        @{ Name = 'no gcc'; Key = 'build/no-gcc'; Message = 'BuildFromSource requires the agent build toolchain with C support: a C compiler found as gcc, pkg-config, and the SQLite development headers and library. Use a tested prebuilt norbantis-agent.exe with -BinaryPath when they are unavailable.' }
        @{ Name = 'no pkg-config'; Key = 'build/no-pkg-config'; Message = 'BuildFromSource requires the agent build toolchain with C support: a C compiler found as gcc, pkg-config, and the SQLite development headers and library. Use a tested prebuilt norbantis-agent.exe with -BinaryPath when they are unavailable.' }
        @{ Name = 'no sqlite3 for pkg-config'; Key = 'build/no-sqlite'; Message = 'BuildFromSource requires SQLite development headers/library discoverable as pkg-config sqlite3.' }
    ) {
        $result = $script:Results[$Key]
        $result.ExitCode | Should -Be 1
        Test-ErrorMessage $result $Message | Should -BeTrue -Because $result.StdErr
        $result.StdOut | Should -Not -Match 'Building norbantis-agent.exe'
    }

    It 'builds the agent straight into the version folder with the metadata in its -version output' {
        $case = $script:Cases['build/ok']
        $result = $script:Results['build/ok']
        $result.ExitCode | Should -Be 0 -Because $result.StdErr
        $result.StdOut | Should -Match ([regex]::Escape("[norbantis-client] Building norbantis-agent.exe from $($case.Station.Parent)/agent-source"))
        $result.StdOut | Should -Not -Match 'Copying agent binary'
        $agent = Join-Path $case.VersionDir 'norbantis-agent.exe'
        $reported = (& $agent -version) | ConvertFrom-Json -DateKind String
        "$($reported.version) $($reported.repositoryCommit) $($reported.buildHash) $($reported.buildTime) $($reported.updateChannel)" |
            Should -Be '0.2.0 0123abcd sha256:feedbeef 2026-07-01T12:00:00Z stable'
    }

    It 'trims source paths and leaves out symbols' {
        $case = $script:Cases['build/ok']
        $agent = Join-Path $case.VersionDir 'norbantis-agent.exe'
        & $agent -source-file | Should -Not -Match ([regex]::Escape($case.Station.Parent))
        (& nm $agent 2>&1) -join ' ' | Should -Match 'no symbols'
    }

    It 'refuses <Name>' -ForEach @(
        @{ Name = 'a metadata value outside the allowed characters'; Key = 'build/bad-metadata'; Message = 'buildHash contains unsupported linker metadata characters' }
        @{ Name = 'a program that reports other metadata'; Key = 'build/tampered'; Message = 'built binary metadata mismatch for updateChannel' }
        @{ Name = 'a build that fails'; Key = 'build/broken'; Message = 'Building norbantis-agent from source failed with exit code' }
    ) {
        $result = $script:Results[$Key]
        $result.ExitCode | Should -Be 1
        Test-ErrorMessage $result $Message | Should -BeTrue -Because $result.StdErr
    }
}
