# The power-policy script's Apply. Its functions run in this process (the script dot-sourced, the
# process put on a simulated station as station.env puts a shell there), against the
# powercfg.exe stand-in and the registry stand-in, and every test audits the powercfg calls
# through the station's exec.log; the snapshot checks run against calls that powercfg.exe must
# not see (Mock). A handful of runs start pwsh the way the setup program does (copied into the
# configuration folder, -NoProfile -NonInteractive -ExecutionPolicy Bypass -File, empty standard
# input) for what only a whole run shows: argument binding, exit codes and standard streams.
# Restore and the stations that cannot report a setting are in configure-windows-power.Restore.

BeforeDiscovery {
    # Ways a snapshot file can be invalid, each applied to a valid snapshot.
    $InvalidSnapshots = @(
        @{ Case = 'schemaVersion 1'; Message = 'Power policy snapshot is invalid.'
            Change = { param($s) $s.schemaVersion = 1 } }
        @{ Case = 'seven entries'; Message = 'Power policy snapshot is invalid.'
            Change = { param($s) $s.settings = @($s.settings) + @($s.settings[0].PSObject.Copy()) } }
        @{ Case = 'no entries'; Message = 'Power policy snapshot is invalid.'
            Change = { param($s) $s.settings = @() } }
        @{ Case = 'an active scheme that is no GUID'; Message = 'Power policy snapshot is invalid.'
            Change = { param($s) $s.activeScheme = 'Balanced' } }
        @{ Case = 'a repeated name'; Message = 'Power policy snapshot setting contract is invalid.'
            Change = { param($s) $s.settings[2].name = 'sleepTimeout'; $s.settings[2].subgroup = $s.settings[0].subgroup; $s.settings[2].setting = $s.settings[0].setting } }
        @{ Case = 'an unknown name'; Message = 'Power policy snapshot setting contract is invalid.'
            Change = { param($s) $s.settings[1].name = 'displayTimeout' } }
        @{ Case = 'a name in another letter case'; Message = 'Power policy snapshot setting contract is invalid.'
            Change = { param($s) $s.settings[1].name = 'HibernateTimeout' } }
        @{ Case = 'an upper-case subgroup GUID'; Message = 'Power policy snapshot setting contract is invalid.'
            Change = { param($s) $s.settings[3].subgroup = $s.settings[3].subgroup.ToUpperInvariant() } }
        @{ Case = 'an upper-case setting GUID'; Message = 'Power policy snapshot setting contract is invalid.'
            Change = { param($s) $s.settings[4].setting = $s.settings[4].setting.ToUpperInvariant() } }
        @{ Case = 'the GUIDs of another row'; Message = 'Power policy snapshot setting contract is invalid.'
            Change = { param($s) $s.settings[0].setting = '9d7815a6-7ee4-497e-8888-515a05f02364' } }
        @{ Case = 'a null ac'; Message = 'Power policy snapshot setting contract is invalid.'
            Change = { param($s) $s.settings[5].ac = $null } }
        @{ Case = 'a null dc'; Message = 'Power policy snapshot setting contract is invalid.'
            Change = { param($s) $s.settings[0].dc = $null } }
    )
}

BeforeAll {
    . (Join-Path $PSScriptRoot 'fixtures/power/PowerTestHelpers.ps1')
}

Describe 'configure-windows-power.ps1 Apply on a simulated station' {
    BeforeEach { $station, $original, $entered = Open-PolicyStation }
    AfterEach { Close-PolicyStation $station $entered }

    It 'writes the snapshot before its first change, so it survives an Apply that changes nothing' {
        Set-Failure $station 'setacvalueindex' 'always'

        $result = Invoke-Policy $station 'Apply'

        $result.Error | Should -BeExactly 'Power policy apply failed and rollback failed.'
        Get-SnapshotValues (Read-StationSnapshot $station) | Should -BeExactly $original
        Get-Values $station | Should -BeExactly $original
        Get-Hibernate $station | Should -Be '1'
    }

    It 'writes the snapshot where SnapshotPath says, creating its folder' {
        $elsewhere = Join-Path $station.Root 'ProgramData/Other/Place/policy.json'

        $result = Invoke-Policy $station 'Apply' -SnapshotPath $elsewhere

        $result.Error | Should -BeNullOrEmpty
        Test-Path $station.Snapshot | Should -BeFalse
        Get-SnapshotValues (Get-Content -Raw $elsewhere | ConvertFrom-Json) | Should -BeExactly $original
    }

    It 'keeps the first snapshot on a second Apply and sets the policy again' {
        (Invoke-Policy $station 'Apply').Error | Should -BeNullOrEmpty
        $first = [System.IO.File]::ReadAllBytes($station.Snapshot)
        # Someone changed the station in between.
        Set-Content (Join-Path $station.Store "schemes/$Balanced/$($Policy[0].Subgroup)/$($Policy[0].Setting)/ac") '60'
        Set-Content (Join-Path $station.Store 'hibernate-enabled') '1'

        $result = Invoke-Policy $station 'Apply'

        $result.Error | Should -BeNullOrEmpty
        $result.Output | Should -BeExactly $Applied
        [System.IO.File]::ReadAllBytes($station.Snapshot) | Should -Be $first
        Get-Values $station | Should -BeExactly $Desired
        Get-Hibernate $station | Should -Be '0'
    }

    It 'sets the policy on the scheme of the snapshot and makes it active again' {
        (Invoke-Policy $station 'Apply').Error | Should -BeNullOrEmpty
        $otherScheme = Get-Values $station -Scheme $HighPerformance
        Set-Content (Join-Path $station.Store 'active-scheme') $HighPerformance
        Set-Content (Join-Path $station.Store "schemes/$Balanced/$($Policy[2].Subgroup)/$($Policy[2].Setting)/dc") '300'

        $result = Invoke-Policy $station 'Apply'

        $result.Error | Should -BeNullOrEmpty
        Get-Active $station | Should -Be $Balanced
        Get-Values $station | Should -BeExactly $Desired
        Get-Values $station -Scheme $HighPerformance | Should -BeExactly $otherScheme
    }

    It 'accepts the valid snapshot the invalid cases start from' {
        New-Item -ItemType Directory -Force -Path $station.Agent | Out-Null
        Copy-Item $ValidSnapshot $station.Snapshot

        $result = Invoke-Policy $station 'Apply'

        $result.Error | Should -BeNullOrEmpty
        Get-Values $station | Should -BeExactly $Desired
    }
}

# A snapshot is judged before powercfg.exe is called at all; the calls are mocked so that any
# call shows.
Describe 'configure-windows-power.ps1 Apply with an invalid snapshot' {
    BeforeAll {
        # The check of the snapshot's folder asks the ACL stand-in, which keeps its records on
        # a station.
        $station = New-Station
        $entered = Enter-Station $station
    }

    AfterAll {
        Exit-Station $entered
        Remove-Station $station
    }

    BeforeEach {
        Mock Invoke-PowerCfg { throw 'powercfg.exe must not be called' }
        $snapshotFile = Join-Path $TestDrive 'Agent/power-policy-v1.json'
        New-Item -ItemType Directory -Force -Path (Split-Path $snapshotFile) | Out-Null
    }

    It 'stops on a snapshot with <Case> before any change and keeps the file' -ForEach $InvalidSnapshots {
        $state = Get-Content -Raw $ValidSnapshot | ConvertFrom-Json
        & $Change $state
        [System.IO.File]::WriteAllText($snapshotFile, ($state | ConvertTo-Json -Depth 5))
        $written = [System.IO.File]::ReadAllBytes($snapshotFile)

        $result = Invoke-Policy $station 'Apply' -SnapshotPath $snapshotFile

        $result.Error | Should -BeExactly $Message
        Should -Invoke Invoke-PowerCfg -Times 0 -Exactly
        [System.IO.File]::ReadAllBytes($snapshotFile) | Should -Be $written
    }
}

# What the script reads from powercfg.exe's answers (its output is mocked here; the stand-in's
# answers are the station tests' part).
Describe 'configure-windows-power.ps1 reading powercfg output' {
    BeforeEach {
        Set-StrictMode -Version Latest
        $ErrorActionPreference = 'Stop'
    }

    It 'takes the last two values of a query as the AC and DC indexes, after the range' {
        Mock Invoke-PowerCfg {
            @('Power Setting GUID: 29f6c1db-86da-48c5-9fdb-f2b67b1f44da  (Sleep after)',
                '  Minimum Possible Setting: 0x00000000', '  Maximum Possible Setting: 0xffffffff',
                '  Possible Settings increment: 0x00000001', '  Possible Settings units: Seconds',
                'Current AC Power Setting Index: 0x00000708', 'Current DC Power Setting Index: 0x00000384') -join [Environment]::NewLine
        }

        $values = Get-SettingValues -Scheme $Balanced -Subgroup $Policy[0].Subgroup -Setting $Policy[0].Setting

        $values.ac | Should -Be 1800
        $values.dc | Should -Be 900
        Should -Invoke Invoke-PowerCfg -Times 1 -Exactly -ParameterFilter { ($Arguments -join ' ') -ceq "/query $Balanced $($Policy[0].Subgroup) $($Policy[0].Setting)" }
    }

    It 'leaves out a setting that powercfg cannot query' {
        Mock Invoke-PowerCfg { throw "powercfg failed for bounded operation '/query'." }

        Get-SettingValues -Scheme $Balanced -Subgroup $Policy[0].Subgroup -Setting $Policy[0].Setting | Should -BeNullOrEmpty
    }

    It 'refuses a query answer without two values' {
        Mock Invoke-PowerCfg { 'Current AC Power Setting Index: 0x00000708' }

        { Get-SettingValues -Scheme $Balanced -Subgroup $Policy[0].Subgroup -Setting $Policy[0].Setting } | Should -Throw -ExpectedMessage 'Windows power setting values could not be parsed.'
    }

    It 'reads the active scheme in lower case from <Case>' -ForEach @(
        @{ Case = 'an English answer'; Answer = 'Power Scheme GUID: 381B4222-F694-41F0-9685-FF5BB260DF2E  (Balanced)' }
        @{ Case = 'a German answer'; Answer = 'GUID des Energieschemas: 381b4222-f694-41f0-9685-ff5bb260df2e  (Ausbalanciert)' }
    ) {
        Mock Invoke-PowerCfg { $Answer }

        Get-ActiveScheme | Should -BeExactly $Balanced
    }

    It 'refuses an active-scheme answer without a GUID' {
        Mock Invoke-PowerCfg { 'Power Scheme GUID: (Balanced)' }

        { Get-ActiveScheme } | Should -Throw -ExpectedMessage 'Active Windows power scheme could not be parsed.'
    }
}

# Whole runs, each pwsh started as the setup program starts it.
Describe 'configure-windows-power.ps1 run as the setup runs it' {
    BeforeEach {
        $station = New-Station
        $original = Get-Values $station
    }

    AfterEach {
        Remove-Station $station
    }

    It 'records the original policy as the snapshot and sets the continuous-operation values' {
        $result = Invoke-PowerScript $station @('-Mode', 'Apply')

        $result.ExitCode | Should -Be 0
        $result.StdOut | Should -BeExactly $Applied
        $result.StdErr | Should -BeNullOrEmpty

        $bytes = [System.IO.File]::ReadAllBytes($station.Snapshot)
        $bytes[0] | Should -Be ([byte][char]'{') -Because 'the snapshot is UTF-8 without byte-order mark'
        $snapshot = Read-StationSnapshot $station
        $snapshot.schemaVersion | Should -Be 2
        $snapshot.activeScheme | Should -BeExactly $Balanced
        $snapshot.hibernateEnabled | Should -BeTrue
        (Get-Content -Raw $station.Snapshot) | Should -Match '"createdAtUtc": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{7}Z"'
        @($snapshot.settings.name) | Should -Be @($Policy.Name)
        @($snapshot.settings.subgroup) | Should -BeExactly @($Policy.Subgroup)
        @($snapshot.settings.setting) | Should -BeExactly @($Policy.Setting)
        Get-SnapshotValues $snapshot | Should -BeExactly $original

        (Get-Values $station) | Should -BeExactly $Desired
        Get-Hibernate $station | Should -Be '0'
        Get-Active $station | Should -Be $Balanced
        Get-ChildItem -Force $station.Agent -Filter '*.tmp' | Should -BeNullOrEmpty
    }

    It 'runs powercfg.exe of the system folder, not one found first on PATH' {
        $decoys = Join-Path $station.Root 'decoys'
        New-Item -ItemType Directory -Path $decoys | Out-Null
        Set-Content -LiteralPath (Join-Path $decoys 'powercfg.exe') -Value "#!/usr/bin/env bash`necho `"`$*`" >>'$decoys/called.log'`nexit 1"
        & chmod +x (Join-Path $decoys 'powercfg.exe')

        $result = Invoke-PowerScript $station @('-Mode', 'Apply') -PathPrefix "${decoys}:"

        $result.ExitCode | Should -Be 0 -Because $result.StdErr
        Join-Path $decoys 'called.log' | Should -Not -Exist
        Get-Values $station | Should -BeExactly $Desired
    }

    It 'takes Mode "<Mode>" in another letter case' -ForEach @(@{ Mode = 'apply' }, @{ Mode = 'APPLY' }) {
        $result = Invoke-PowerScript $station @('-Mode', $Mode)

        $result.ExitCode | Should -Be 0
        $result.StdOut | Should -BeExactly $Applied
        Get-Values $station | Should -BeExactly $Desired
    }

    It 'refuses an unknown Mode before touching anything' {
        $result = Invoke-PowerScript $station @('-Mode', 'Reset')

        $result.ExitCode | Should -Not -Be 0
        Get-Changes $station | Should -BeNullOrEmpty
        Test-Path $station.Snapshot | Should -BeFalse
    }

    It 'writes the snapshot where SnapshotPath says' {
        $elsewhere = Join-Path $station.Root 'ProgramData/Other/Place/policy.json'

        $result = Invoke-PowerScript $station @('-Mode', 'Apply', '-SnapshotPath', $elsewhere)

        $result.ExitCode | Should -Be 0
        Test-Path $station.Snapshot | Should -BeFalse
        Get-SnapshotValues (Get-Content -Raw $elsewhere | ConvertFrom-Json) | Should -BeExactly $original
    }

    It 'rolls a failing second Apply back to the values from before the first' {
        $entered = Enter-Station $station
        try { (Invoke-Policy $station 'Apply').Error | Should -BeNullOrEmpty }
        finally { Exit-Station $entered }
        $snapshot = [System.IO.File]::ReadAllBytes($station.Snapshot)
        Set-Failure $station 'setactive' '1'

        $result = Invoke-PowerScript $station @('-Mode', 'Apply')

        $result.ExitCode | Should -Be 1
        $result.StdOut | Should -BeNullOrEmpty
        $result.StdErr | Should -BeExactly "Power policy apply failed; original state restored: powercfg failed for bounded operation '/setactive'."
        Get-Values $station | Should -BeExactly $original
        Get-Hibernate $station | Should -Be '1'
        Get-Active $station | Should -Be $Balanced
        [System.IO.File]::ReadAllBytes($station.Snapshot) | Should -Be $snapshot
    }
}
