# The power-policy script run for real on simulated stations: pwsh started the way the setup
# program starts it (copied into the configuration folder, -NoProfile -NonInteractive
# -ExecutionPolicy Bypass -File, empty standard input), against the powercfg.exe stand-in and
# the registry stand-in. Every test builds its own station and audits the powercfg calls that
# the script made through the station's exec.log.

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
    $RepoRoot = (Resolve-Path (Join-Path $PSScriptRoot '../..')).Path
    $ScriptSource = Join-Path $RepoRoot 'scripts/configure-windows-power.ps1'
    $SimRoot = Join-Path $RepoRoot 'tests/station-sim'
    $HostConfiguration = Join-Path $SimRoot 'modules/NorbantisSim.Registry/station-host.pssc'
    $ValidSnapshot = Join-Path $PSScriptRoot 'fixtures/power/power-policy-v1.json'
    $Pwsh = (Get-Command pwsh -CommandType Application | Select-Object -First 1).Source

    $Balanced = '381b4222-f694-41f0-9685-ff5bb260df2e'
    $HighPerformance = '8c5e7fda-e8bf-4a96-9a85-a6e23a8c635c'
    $Applied = 'Norbantis continuous-operation power policy applied.'
    $Restored = 'Original Windows power policy restored.'

    # The policy: table order, GUIDs and the values Apply must leave behind.
    $Policy = @(
        [pscustomobject]@{ Name = 'sleepTimeout'; Subgroup = '238c9fa8-0aad-41ed-83f4-97be242c8f20'; Setting = '29f6c1db-86da-48c5-9fdb-f2b67b1f44da'; Ac = 0; Dc = 0 }
        [pscustomobject]@{ Name = 'hibernateTimeout'; Subgroup = '238c9fa8-0aad-41ed-83f4-97be242c8f20'; Setting = '9d7815a6-7ee4-497e-8888-515a05f02364'; Ac = 0; Dc = 0 }
        [pscustomobject]@{ Name = 'diskTimeout'; Subgroup = '0012ee47-9041-4b5d-9b77-535fba8b1442'; Setting = '6738e2c4-e8a5-4a42-b16a-e040e769756e'; Ac = 0; Dc = 0 }
        [pscustomobject]@{ Name = 'usbSelectiveSuspend'; Subgroup = '2a737441-1930-4402-8d77-b2bebba308a3'; Setting = '48e6b7a6-50f5-4782-a5d4-53bb8f07e226'; Ac = 0; Dc = 0 }
        [pscustomobject]@{ Name = 'wifiPowerSaving'; Subgroup = '19cbb8fa-5279-450e-9fac-8a3d5fedd0c1'; Setting = '12bbebe6-58d6-4636-95bb-3217ef867c1a'; Ac = 0; Dc = 0 }
        [pscustomobject]@{ Name = 'multimediaSharing'; Subgroup = '9596fb26-9850-41fd-ac3e-f7c3c00afd4b'; Setting = '03680956-93bc-4294-bba6-4e0f09bb717f'; Ac = 1; Dc = 1 }
    )

    function New-Station {
        $root = Join-Path ([System.IO.Path]::GetTempPath()) ('norbantis-power-' + [guid]::NewGuid().ToString('N'))
        & bash (Join-Path $SimRoot 'new-station.sh') $root | Out-Null
        if ($LASTEXITCODE -ne 0) { throw 'new-station.sh failed' }
        $agent = Join-Path $root 'ProgramData/Norbantis/Agent'
        [pscustomobject]@{
            Root     = $root
            Store    = Join-Path $root 'state/power'
            Agent    = $agent
            Snapshot = Join-Path $agent 'power-policy-v1.json'
            Script   = Join-Path $agent 'config/configure-windows-power.ps1'
        }
    }

    # Installs the script into the configuration folder and runs that copy as the setup does.
    function Invoke-PowerPolicy {
        param($Station, [string[]]$Arguments)

        New-Item -ItemType Directory -Force -Path (Split-Path $Station.Script) | Out-Null
        Copy-Item $ScriptSource $Station.Script -Force

        # A shell on the station (station.env) starts pwsh; the host configuration gives pwsh the
        # HKLM registry values that Windows PowerShell has.
        $start = [System.Diagnostics.ProcessStartInfo]::new('bash')
        foreach ($argument in @('-c', '. "$1" && shift && exec "$@"', 'station', (Join-Path $Station.Root 'station.env'),
                $Pwsh, '-NoProfile', '-NonInteractive', '-ExecutionPolicy', 'Bypass', '-ConfigurationFile', $HostConfiguration,
                '-File', $Station.Script) + $Arguments) {
            $start.ArgumentList.Add($argument)
        }
        $start.UseShellExecute = $false
        $start.RedirectStandardInput = $true
        $start.RedirectStandardOutput = $true
        $start.RedirectStandardError = $true
        $start.WorkingDirectory = $Station.Root

        $process = [System.Diagnostics.Process]::Start($start)
        $process.StandardInput.Close()
        $stdout = $process.StandardOutput.ReadToEndAsync()
        $stderr = $process.StandardError.ReadToEndAsync()
        $process.WaitForExit()
        [pscustomobject]@{ ExitCode = $process.ExitCode; StdOut = $stdout.Result.Trim(); StdErr = $stderr.Result.Trim() }
    }

    # Values are compared as one line of "name=ac/dc" pairs in table order, so a failure shows
    # every setting at once.
    function Get-Value {
        param($Station, [string]$Name, [string]$Scheme = $Balanced)
        $row = $Policy | Where-Object Name -EQ $Name
        $folder = Join-Path $Station.Store "schemes/$Scheme/$($row.Subgroup)/$($row.Setting)"
        '{0}/{1}' -f (Get-Content (Join-Path $folder 'ac')).Trim(), (Get-Content (Join-Path $folder 'dc')).Trim()
    }

    function Get-Values {
        param($Station, [string]$Scheme = $Balanced)
        ($Policy | ForEach-Object { '{0}={1}' -f $_.Name, (Get-Value $Station $_.Name $Scheme) }) -join ' '
    }

    $Desired = ($Policy | ForEach-Object { '{0}={1}/{2}' -f $_.Name, $_.Ac, $_.Dc }) -join ' '

    function Get-Active { param($Station) (Get-Content (Join-Path $Station.Store 'active-scheme')).Trim() }

    function Get-Hibernate {
        param($Station)
        $file = Join-Path $Station.Store 'hibernate-enabled'
        if (Test-Path $file) { (Get-Content $file).Trim() } else { $null }
    }

    function Set-Failure {
        param($Station, [string]$Operation, [string]$Plan)
        Set-Content -Path (Join-Path $Station.Store "fail/$Operation") -Value $Plan
    }

    function Set-Unqueryable {
        param($Station, [string[]]$Names)
        $lines = $Policy | Where-Object { $_.Name -in $Names } | ForEach-Object { "$($_.Subgroup) $($_.Setting)" }
        Add-Content -Path (Join-Path $Station.Store 'unqueryable') -Value $lines
    }

    function Get-Calls {
        param($Station)
        $log = Join-Path $Station.Root 'state/exec.log'
        if (-not (Test-Path $log)) { return }
        foreach ($line in Get-Content $log) {
            $entry = $line | ConvertFrom-Json
            if ($entry.cmd -eq 'powercfg.exe') { $entry.argv -join ' ' }
        }
    }

    # Every powercfg call that can change the station.
    function Get-Changes {
        param($Station)
        @(Get-Calls $Station | Where-Object { $_ -notmatch '^/(getactivescheme|query)( |$)' })
    }

    function Clear-Calls { param($Station) Remove-Item -Force -ErrorAction SilentlyContinue (Join-Path $Station.Root 'state/exec.log') }

    function Read-Snapshot { param($Station) Get-Content -Raw $Station.Snapshot | ConvertFrom-Json }

    function Get-SnapshotValues {
        param($Snapshot)
        ($Snapshot.settings | ForEach-Object { '{0}={1}/{2}' -f $_.name, $_.ac, $_.dc }) -join ' '
    }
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

    Context 'settings and values the station cannot report' {
        It 'leaves a setting that cannot be queried out of the snapshot and untouched by Apply and Restore' {
            Set-Unqueryable $station 'usbSelectiveSuspend'
            $usb = $Policy | Where-Object Name -EQ 'usbSelectiveSuspend'
            $usbBefore = Get-Value $station 'usbSelectiveSuspend'

            $apply = Invoke-PowerPolicy $station @('-Mode', 'Apply')

            $apply.ExitCode | Should -Be 0
            @((Read-Snapshot $station).settings.name) | Should -Be @($Policy.Name | Where-Object { $_ -ne 'usbSelectiveSuspend' })
            Get-Value $station 'usbSelectiveSuspend' | Should -Be $usbBefore
            Get-Value $station 'sleepTimeout' | Should -Be '0/0'

            $restore = Invoke-PowerPolicy $station @('-Mode', 'Restore')

            $restore.ExitCode | Should -Be 0
            Get-Values $station | Should -BeExactly $original
            Get-Changes $station | Where-Object { $_ -like "*$($usb.Setting)*" } | Should -BeNullOrEmpty
        }

        It 'fails with an invalid snapshot and writes and changes nothing when no setting can be queried' {
            Set-Unqueryable $station $Policy.Name

            $result = Invoke-PowerPolicy $station @('-Mode', 'Apply')

            $result.ExitCode | Should -Be 1
            $result.StdErr | Should -BeExactly 'Power policy snapshot is invalid.'
            Test-Path $station.Snapshot | Should -BeFalse
            Get-ChildItem -Force -Recurse $station.Root -Filter '.power-policy-*' | Should -BeNullOrEmpty
            Get-Changes $station | Should -BeNullOrEmpty
        }

        It 'records hibernation as unknown when HibernateEnabled cannot be read and leaves it alone' {
            Remove-Item (Join-Path $station.Store 'hibernate-enabled')

            $apply = Invoke-PowerPolicy $station @('-Mode', 'Apply')

            $apply.ExitCode | Should -Be 0
            Get-Content -Raw $station.Snapshot | Should -Match '"hibernateEnabled": null,'
            Get-Values $station | Should -BeExactly $Desired

            $restore = Invoke-PowerPolicy $station @('-Mode', 'Restore')

            $restore.ExitCode | Should -Be 0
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
                $result = Invoke-PowerPolicy $station @('-Mode', $mode)

                $result.ExitCode | Should -Be 1 -Because $mode
                $result.StdErr | Should -BeExactly 'Power policy snapshot is not in a protected folder.' -Because $mode
            }
            Get-Changes $station | Should -BeNullOrEmpty
            Get-Values $station | Should -BeExactly $original
            [System.IO.File]::ReadAllText($station.Snapshot) | Should -BeExactly ([System.IO.File]::ReadAllText($ValidSnapshot))
        }
    }

    Context 'Restore' {
        It 'fails without a snapshot and changes nothing' {
            $result = Invoke-PowerPolicy $station @('-Mode', 'Restore')

            $result.ExitCode | Should -Be 1
            $result.StdErr | Should -BeExactly 'Power policy snapshot is absent.'
            Get-Changes $station | Should -BeNullOrEmpty
        }

        It 'puts the original policy and scheme back and removes the snapshot' {
            (Invoke-PowerPolicy $station @('-Mode', 'Apply')).ExitCode | Should -Be 0
            Set-Content (Join-Path $station.Store 'active-scheme') $HighPerformance

            $result = Invoke-PowerPolicy $station @('-Mode', 'restore')

            $result.ExitCode | Should -Be 0
            $result.StdOut | Should -BeExactly $Restored
            Test-Path $station.Snapshot | Should -BeFalse
            Get-Values $station | Should -BeExactly $original
            Get-Hibernate $station | Should -Be '1'
            Get-Active $station | Should -Be $Balanced
        }

        It 'keeps the values from just before a failing Restore and the snapshot' {
            (Invoke-PowerPolicy $station @('-Mode', 'Apply')).ExitCode | Should -Be 0
            Set-Failure $station 'setactive' '1'

            $result = Invoke-PowerPolicy $station @('-Mode', 'Restore')

            $result.ExitCode | Should -Be 1
            $result.StdErr | Should -BeExactly 'Power policy restore failed; pre-restore state retained.'
            Get-Values $station | Should -BeExactly $Desired
            Get-Hibernate $station | Should -Be '0'
            Test-Path $station.Snapshot | Should -BeTrue
        }

        It 'reports a Restore whose rollback fails too and keeps the snapshot' {
            (Invoke-PowerPolicy $station @('-Mode', 'Apply')).ExitCode | Should -Be 0
            Set-Failure $station 'setactive' 'always'

            $result = Invoke-PowerPolicy $station @('-Mode', 'Restore')

            $result.ExitCode | Should -Be 1
            $result.StdErr | Should -BeExactly 'Power policy restore failed and rollback failed.'
            Test-Path $station.Snapshot | Should -BeTrue
        }
    }
}
