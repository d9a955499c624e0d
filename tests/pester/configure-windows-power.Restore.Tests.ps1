# The power-policy script on simulated stations: Restore, settings and values the station
# cannot report, and snapshots a user without rights could have prepared. Its functions run in
# this process and are audited as in configure-windows-power.Apply (the helpers are in
# fixtures/power); one Restore runs as the setup program starts it.

BeforeAll {
    . (Join-Path $PSScriptRoot 'fixtures/power/PowerTestHelpers.ps1')
}

Describe 'configure-windows-power.ps1 on a simulated station' {
    BeforeEach { $station, $original, $entered = Open-PolicyStation }
    AfterEach { Close-PolicyStation $station $entered }

    Context 'settings and values the station cannot report' {
        It 'leaves a setting that cannot be queried out of the snapshot and untouched by Apply and Restore' {
            Set-Unqueryable $station 'usbSelectiveSuspend'
            $usb = $Policy | Where-Object Name -EQ 'usbSelectiveSuspend'
            $usbBefore = Get-Value $station 'usbSelectiveSuspend'

            $apply = Invoke-Policy $station 'Apply'

            $apply.Error | Should -BeNullOrEmpty
            @((Read-StationSnapshot $station).settings.name) | Should -Be @($Policy.Name | Where-Object { $_ -ne 'usbSelectiveSuspend' })
            Get-Value $station 'usbSelectiveSuspend' | Should -Be $usbBefore
            Get-Value $station 'sleepTimeout' | Should -Be '0/0'

            $restore = Invoke-Policy $station 'Restore'

            $restore.Error | Should -BeNullOrEmpty
            Get-Values $station | Should -BeExactly $original
            Get-Changes $station | Where-Object { $_ -like "*$($usb.Setting)*" } | Should -BeNullOrEmpty
        }

        It 'fails with an invalid snapshot and writes and changes nothing when no setting can be queried' {
            Set-Unqueryable $station $Policy.Name

            $result = Invoke-Policy $station 'Apply'

            $result.Error | Should -BeExactly 'Power policy snapshot is invalid.'
            Test-Path $station.Snapshot | Should -BeFalse
            Get-ChildItem -Force -Recurse $station.Root -Filter '.power-policy-*' | Should -BeNullOrEmpty
            Get-Changes $station | Should -BeNullOrEmpty
        }

        It 'records hibernation as unknown when HibernateEnabled cannot be read and leaves it alone' {
            Remove-Item (Join-Path $station.Store 'hibernate-enabled')

            $apply = Invoke-Policy $station 'Apply'

            $apply.Error | Should -BeNullOrEmpty
            Get-Content -Raw $station.Snapshot | Should -Match '"hibernateEnabled": null,'
            Get-Values $station | Should -BeExactly $Desired

            $restore = Invoke-Policy $station 'Restore'

            $restore.Error | Should -BeNullOrEmpty
            Get-Values $station | Should -BeExactly $original
            Get-Calls $station | Where-Object { $_ -like '/hibernate*' } | Should -BeNullOrEmpty
            Get-Hibernate $station | Should -BeNullOrEmpty
        }
    }

    Context 'a snapshot that a user without rights could have prepared' {
        # The program-data folder lets every user create folders, as on Windows; "nobody"
        # stands for a standard local account.
        It 'refuses <Case> in both modes and changes nothing' -ForEach @(
            @{ Case = 'a folder the user created'; Prepare = {
                    param($station)
                    & runuser -u nobody -- mkdir -p $station.Agent
                    & runuser -u nobody -- cp $ValidSnapshot $station.Snapshot } }
            @{ Case = 'a file the user put into the folder'; Prepare = {
                    param($station)
                    New-Item -ItemType Directory -Force -Path $station.Agent | Out-Null
                    & chmod 0777 $station.Agent
                    & runuser -u nobody -- cp $ValidSnapshot $station.Snapshot } }
            @{ Case = 'a link in place of the file'; Prepare = {
                    param($station)
                    New-Item -ItemType Directory -Force -Path $station.Agent | Out-Null
                    $elsewhere = Join-Path $station.Root 'Temp/power-policy-v1.json'
                    Copy-Item $ValidSnapshot $elsewhere
                    New-Item -ItemType SymbolicLink -Path $station.Snapshot -Target $elsewhere | Out-Null } }
            @{ Case = 'a link in place of the folder'; Prepare = {
                    param($station)
                    $elsewhere = Join-Path $station.Root 'Temp/agent'
                    New-Item -ItemType Directory -Force -Path $elsewhere, (Split-Path $station.Agent) | Out-Null
                    Copy-Item $ValidSnapshot (Join-Path $elsewhere 'power-policy-v1.json')
                    New-Item -ItemType SymbolicLink -Path $station.Agent -Target $elsewhere | Out-Null } }
        ) {
            & chmod 1777 (Join-Path $station.Root 'ProgramData')
            & $Prepare $station

            foreach ($mode in 'Apply', 'Restore') {
                $result = Invoke-Policy $station $mode

                $result.Error | Should -BeExactly 'Power policy snapshot is not in a protected folder.' -Because $mode
            }
            Get-Changes $station | Should -BeNullOrEmpty
            Get-Values $station | Should -BeExactly $original
            [System.IO.File]::ReadAllText($station.Snapshot) | Should -BeExactly ([System.IO.File]::ReadAllText($ValidSnapshot))
        }
    }

    Context 'Restore' {
        It 'fails without a snapshot and changes nothing' {
            $result = Invoke-Policy $station 'Restore'

            $result.Error | Should -BeExactly 'Power policy snapshot is absent.'
            Get-Changes $station | Should -BeNullOrEmpty
        }

        It 'keeps the values from just before a failing Restore and the snapshot' {
            (Invoke-Policy $station 'Apply').Error | Should -BeNullOrEmpty
            Set-Failure $station 'setactive' '1'

            $result = Invoke-Policy $station 'Restore'

            $result.Error | Should -BeExactly 'Power policy restore failed; pre-restore state retained.'
            Get-Values $station | Should -BeExactly $Desired
            Get-Hibernate $station | Should -Be '0'
            Test-Path $station.Snapshot | Should -BeTrue
        }

        # Hardware without hibernation refuses "/hibernate on"; nothing can put that back, and the
        # rest of the policy is still the administrator's to restore.
        It 'puts the rest back on a station that refuses hibernation <Case>, and says that hibernation stays off' -ForEach @(
            @{ Case = 'since the snapshot was taken'; Settings = @{}; Snapshot = $true; Note = $true }
            @{ Case = 'from the start'; Settings = @{ NORBANTIS_SIM_HIBERNATION = 'unsupported' }; Snapshot = $false; Note = $false }
        ) {
            $station2 = New-Station $Settings
            Exit-Station $entered
            $entered = Enter-Station $station2
            try {
                $before = Get-Values $station2
                (Invoke-Policy $station2 'Apply').Error | Should -BeNullOrEmpty
                (Read-StationSnapshot $station2).hibernateEnabled | Should -Be $Snapshot
                New-Item -ItemType File -Force -Path (Join-Path $station2.Store 'no-hibernation') | Out-Null
                Clear-Calls $station2

                $result = Invoke-Policy $station2 'Restore'

                $result.Error | Should -BeNullOrEmpty
                $expected = @($Restored)
                if ($Note) { $expected += 'Hibernation stays off: this station refused to switch it on (powercfg.exe /hibernate on).' }
                @($result.Output) | Should -Be $expected
                Get-Values $station2 | Should -BeExactly $before
                Get-Active $station2 | Should -Be $Balanced
                Get-Hibernate $station2 | Should -Be '0'
                Test-Path $station2.Snapshot | Should -BeFalse
                @(Get-Calls $station2 | Where-Object { $_ -like '/hibernate*' }) | Should -Be @(if ($Snapshot) { '/hibernate on' } else { '/hibernate off' })
            }
            finally {
                Exit-Station $entered
                $entered = Enter-Station $station
                Remove-Station $station2
            }
        }

        It 'reports a Restore whose rollback fails too and keeps the snapshot' {
            (Invoke-Policy $station 'Apply').Error | Should -BeNullOrEmpty
            Set-Failure $station 'setactive' 'always'

            $result = Invoke-Policy $station 'Restore'

            $result.Error | Should -BeExactly 'Power policy restore failed and rollback failed.'
            Test-Path $station.Snapshot | Should -BeTrue
        }
    }
}

# A Restore run as the setup program starts it: argument binding, exit code, standard streams.
Describe 'configure-windows-power.ps1 Restore run as the setup runs it' {
    BeforeEach {
        $station = New-Station
        $original = Get-Values $station
    }

    AfterEach {
        Remove-Station $station
    }

    It 'puts the original policy and scheme back and removes the snapshot' {
        $entered = Enter-Station $station
        try { (Invoke-Policy $station 'Apply').Error | Should -BeNullOrEmpty }
        finally { Exit-Station $entered }
        Set-Content (Join-Path $station.Store 'active-scheme') $HighPerformance

        $result = Invoke-PowerScript $station @('-Mode', 'restore')

        $result.ExitCode | Should -Be 0
        $result.StdOut | Should -BeExactly $Restored
        $result.StdErr | Should -BeNullOrEmpty
        Test-Path $station.Snapshot | Should -BeFalse
        Get-Values $station | Should -BeExactly $original
        Get-Hibernate $station | Should -Be '1'
        Get-Active $station | Should -Be $Balanced
    }
}
