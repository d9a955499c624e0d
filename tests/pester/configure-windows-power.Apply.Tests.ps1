# The power-policy script run for real on simulated stations: Apply, and the snapshot files it
# takes or refuses. pwsh is started the way the setup program starts it (copied into the
# configuration folder, -NoProfile -NonInteractive -ExecutionPolicy Bypass -File, empty standard
# input), against the powercfg.exe stand-in and the registry stand-in. Every test builds its own
# station and audits the powercfg calls that the script made through the station's exec.log.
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

Describe 'configure-windows-power.ps1 on a simulated station' {
    BeforeEach {
        $station = New-Station
        $original = Get-Values $station
    }

    AfterEach {
        & bash (Join-Path $SimRoot 'remove-station.sh') $station.Root
    }

    Context 'Apply' {
        It 'records the original policy as the snapshot and sets the continuous-operation values' {
            $result = Invoke-PowerPolicy $station @('-Mode', 'Apply')

            $result.ExitCode | Should -Be 0
            $result.StdOut | Should -BeExactly $Applied
            $result.StdErr | Should -BeNullOrEmpty

            $bytes = [System.IO.File]::ReadAllBytes($station.Snapshot)
            $bytes[0] | Should -Be ([byte][char]'{') -Because 'the snapshot is UTF-8 without byte-order mark'
            $snapshot = Read-Snapshot $station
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

        It 'writes the snapshot before its first change, so it survives an Apply that changes nothing' {
            Set-Failure $station 'setacvalueindex' 'always'

            $result = Invoke-PowerPolicy $station @('-Mode', 'Apply')

            $result.ExitCode | Should -Be 1
            $result.StdErr | Should -BeExactly 'Power policy apply failed and rollback failed.'
            Get-SnapshotValues (Read-Snapshot $station) | Should -BeExactly $original
            Get-Values $station | Should -BeExactly $original
            Get-Hibernate $station | Should -Be '1'
        }

        It 'takes Mode "<Mode>" in another letter case' -ForEach @(@{ Mode = 'apply' }, @{ Mode = 'APPLY' }) {
            $result = Invoke-PowerPolicy $station @('-Mode', $Mode)

            $result.ExitCode | Should -Be 0
            $result.StdOut | Should -BeExactly $Applied
            Get-Values $station | Should -BeExactly $Desired
        }

        It 'refuses an unknown Mode before touching anything' {
            $result = Invoke-PowerPolicy $station @('-Mode', 'Reset')

            $result.ExitCode | Should -Not -Be 0
            Get-Changes $station | Should -BeNullOrEmpty
            Test-Path $station.Snapshot | Should -BeFalse
        }

        It 'writes the snapshot where SnapshotPath says, creating its folder' {
            $elsewhere = Join-Path $station.Root 'ProgramData/Other/Place/policy.json'

            $result = Invoke-PowerPolicy $station @('-Mode', 'Apply', '-SnapshotPath', $elsewhere)

            $result.ExitCode | Should -Be 0
            Test-Path $station.Snapshot | Should -BeFalse
            Get-SnapshotValues (Get-Content -Raw $elsewhere | ConvertFrom-Json) | Should -BeExactly $original
        }

        It 'keeps the first snapshot on a second Apply and sets the policy again' {
            (Invoke-PowerPolicy $station @('-Mode', 'Apply')).ExitCode | Should -Be 0
            $first = [System.IO.File]::ReadAllBytes($station.Snapshot)
            # Someone changed the station in between.
            Set-Content (Join-Path $station.Store "schemes/$Balanced/$($Policy[0].Subgroup)/$($Policy[0].Setting)/ac") '60'
            Set-Content (Join-Path $station.Store 'hibernate-enabled') '1'

            $result = Invoke-PowerPolicy $station @('-Mode', 'Apply')

            $result.ExitCode | Should -Be 0
            [System.IO.File]::ReadAllBytes($station.Snapshot) | Should -Be $first
            Get-Values $station | Should -BeExactly $Desired
            Get-Hibernate $station | Should -Be '0'
        }

        It 'rolls a failing second Apply back to the values from before the first' {
            (Invoke-PowerPolicy $station @('-Mode', 'Apply')).ExitCode | Should -Be 0
            $snapshot = [System.IO.File]::ReadAllBytes($station.Snapshot)
            Set-Failure $station 'setactive' '1'

            $result = Invoke-PowerPolicy $station @('-Mode', 'Apply')

            $result.ExitCode | Should -Be 1
            $result.StdErr | Should -BeExactly "Power policy apply failed; original state restored: powercfg failed for bounded operation '/setactive'."
            Get-Values $station | Should -BeExactly $original
            Get-Hibernate $station | Should -Be '1'
            Get-Active $station | Should -Be $Balanced
            [System.IO.File]::ReadAllBytes($station.Snapshot) | Should -Be $snapshot
        }

        It 'sets the policy on the scheme of the snapshot and makes it active again' {
            (Invoke-PowerPolicy $station @('-Mode', 'Apply')).ExitCode | Should -Be 0
            $otherScheme = Get-Values $station -Scheme $HighPerformance
            Set-Content (Join-Path $station.Store 'active-scheme') $HighPerformance
            Set-Content (Join-Path $station.Store "schemes/$Balanced/$($Policy[2].Subgroup)/$($Policy[2].Setting)/dc") '300'

            $result = Invoke-PowerPolicy $station @('-Mode', 'Apply')

            $result.ExitCode | Should -Be 0
            Get-Active $station | Should -Be $Balanced
            Get-Values $station | Should -BeExactly $Desired
            Get-Values $station -Scheme $HighPerformance | Should -BeExactly $otherScheme
        }

        It 'stops on a snapshot with <Case> before any change and keeps the file' -ForEach $InvalidSnapshots {
            $state = Get-Content -Raw $ValidSnapshot | ConvertFrom-Json
            & $Change $state
            New-Item -ItemType Directory -Force -Path $station.Agent | Out-Null
            [System.IO.File]::WriteAllText($station.Snapshot, ($state | ConvertTo-Json -Depth 5))
            $written = [System.IO.File]::ReadAllBytes($station.Snapshot)

            $result = Invoke-PowerPolicy $station @('-Mode', 'Apply')

            $result.ExitCode | Should -Be 1
            $result.StdErr | Should -BeExactly $Message
            Get-Changes $station | Should -BeNullOrEmpty
            [System.IO.File]::ReadAllBytes($station.Snapshot) | Should -Be $written
        }

        It 'accepts the valid snapshot the invalid cases start from' {
            New-Item -ItemType Directory -Force -Path $station.Agent | Out-Null
            Copy-Item $ValidSnapshot $station.Snapshot

            $result = Invoke-PowerPolicy $station @('-Mode', 'Apply')

            $result.ExitCode | Should -Be 0
            Get-Values $station | Should -BeExactly $Desired
        }
    }
}
