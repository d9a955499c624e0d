# The station simulator's stand-ins refuse what Windows refuses and print what a Windows in the
# station's display language prints. Each case runs the stand-in as a program on the station
# would, on a station of its own; the form Windows accepts runs beside the form it refuses, so
# that a stand-in refusing everything fails too.

BeforeDiscovery {
    $RefusalCases = @(
        @{ Name = 'sc.exe sdset with a right that SDDL does not know'
           Command = 'sc.exe'; Arguments = @('sdset', 'NbProbe', 'D:(A;;CCLCXYRP;;;SY)'); Code = 1336; Output = '*FAILED 1336*' }
        @{ Name = 'sc.exe sdset with a SID alias that SDDL does not know'
           Command = 'sc.exe'; Arguments = @('sdset', 'NbProbe', 'D:(A;;CCLCSWRP;;;QQ)'); Code = 1336; Output = '*FAILED 1336*' }
        @{ Name = 'sc.exe sdset with a right that SDDL knows'
           Command = 'sc.exe'; Arguments = @('sdset', 'NbProbe', 'D:(A;;CCLCSWLOCRRP;;;S-1-5-11)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;SY)(A;;GA;;;BA)'); Code = 0; Output = '*SetServiceObjectSecurity SUCCESS*' }
        @{ Name = 'sc.exe privs with a privilege that Windows does not know'
           Command = 'sc.exe'; Arguments = @('privs', 'NbProbe', 'SeChangeNotifyPrivilege/SeNoSuchPrivilege'); Code = 1313; Output = '*FAILED 1313*A specified privilege does not exist.*' }
        @{ Name = 'sc.exe privs with privileges that Windows knows'
           Command = 'sc.exe'; Arguments = @('privs', 'NbProbe', 'SeChangeNotifyPrivilege/secreateglobalprivilege'); Code = 0; Output = '*ChangeServiceConfig2 SUCCESS*' }
        @{ Name = 'sc.exe failure with reset= but no actions='
           Command = 'sc.exe'; Arguments = @('failure', 'NbProbe', 'reset=', '86400'); Code = 87; Output = '*FAILED 87*' }
        @{ Name = 'sc.exe failure with actions= but no reset='
           Command = 'sc.exe'; Arguments = @('failure', 'NbProbe', 'actions=', 'restart/5000'); Code = 87; Output = '*FAILED 87*' }
        @{ Name = 'sc.exe failure with reset= and actions='
           Command = 'sc.exe'; Arguments = @('failure', 'NbProbe', 'reset=', '86400', 'actions=', 'restart/5000'); Code = 0; Output = '*ChangeServiceConfig2 SUCCESS*' }
        @{ Name = 'New-Service with a start type that Windows PowerShell 5.1 does not have'
           Command = 'powershell.exe'; Arguments = @('-NoProfile', '-NonInteractive', '-Command', 'New-Service -Name NbOther -BinaryPathName /bin/true -StartupType AutomaticDelayedStart')
           Code = 1; Output = '*Cannot convert value "AutomaticDelayedStart" to type "System.ServiceProcess.ServiceStartMode"*' }
        @{ Name = 'New-Service with a driver''s start type'
           Command = 'powershell.exe'; Arguments = @('-NoProfile', '-NonInteractive', '-Command', 'New-Service -Name NbOther -BinaryPathName /bin/true -StartupType Boot')
           Code = 1; Output = '*cannot be created due to the following error: The parameter is incorrect*' }
        @{ Name = 'New-Service with an automatic start'
           Command = 'powershell.exe'; Arguments = @('-NoProfile', '-NonInteractive', '-Command', 'New-Service -Name NbOther -BinaryPathName /bin/true -StartupType Automatic | Out-Null')
           Code = 0; Output = '' }
        @{ Name = 'icacls.exe with a SID that maps to no account'
           Command = 'icacls.exe'; Arguments = @('<folder>', '/grant', '*S-1-5-21-1004336348-1177238915-682003330-1001:(OI)(CI)M'); Code = 1332
           Output = '*S-1-5-21-1004336348-1177238915-682003330-1001: No mapping between account names and security IDs was done.*' }
        @{ Name = 'icacls.exe with a well-known SID'
           Command = 'icacls.exe'; Arguments = @('<folder>', '/grant', '*S-1-5-19:(OI)(CI)M'); Code = 0; Output = '*Successfully processed 1 files*' }
        @{ Name = 'icacls.exe with the SID of a registered service'
           Command = 'icacls.exe'; Arguments = @('<folder>', '/grant', '*<probe-sid>:(OI)(CI)M'); Code = 0; Output = '*Successfully processed 1 files*' }
        @{ Name = 'powercfg.exe /hibernate on, on hardware without hibernation'
           Command = 'powercfg.exe'; Arguments = @('/hibernate', 'on'); Hibernation = 'unsupported'; Code = 1
           Output = '*Hibernation failed with the following error: The request is not supported.*' }
        @{ Name = 'powercfg.exe /hibernate off, on hardware without hibernation'
           Command = 'powercfg.exe'; Arguments = @('/hibernate', 'off'); Hibernation = 'unsupported'; Code = 0; Output = '' }
        @{ Name = 'powercfg.exe /hibernate on, on hardware with hibernation'
           Command = 'powercfg.exe'; Arguments = @('/hibernate', 'on'); Code = 0; Output = '' }
    )
}

BeforeAll {
    $RepoRoot = (Resolve-Path (Join-Path $PSScriptRoot '../..')).Path
    $SimRoot = Join-Path $RepoRoot 'tests/station-sim'

    # A fresh station with the service NbProbe registered (stopped); Settings are the station
    # settings of new-station.sh's hooks (NORBANTIS_SIM_LANGUAGE, NORBANTIS_SIM_HIBERNATION).
    function New-Station([hashtable]$Settings = @{}) {
        $root = Join-Path ([System.IO.Path]::GetTempPath()) ('nb-rules-' + [guid]::NewGuid().ToString('N'))
        foreach ($k in $Settings.Keys) { Set-Item "Env:$k" $Settings[$k] }
        try { & bash (Join-Path $SimRoot 'new-station.sh') $root | Out-Null }
        finally { foreach ($k in $Settings.Keys) { Remove-Item "Env:$k" -ErrorAction SilentlyContinue } }
        if ($LASTEXITCODE -ne 0) { throw "new-station.sh failed for $root" }
        $service = Join-Path $root 'state/services/NbProbe'
        New-Item -ItemType Directory -Path $service | Out-Null
        Set-Content -LiteralPath (Join-Path $service 'config.json') -Value (@{
            name = 'NbProbe'; displayName = 'NbProbe'; binPath = '/bin/sleep 30'; startType = 'demand'; account = 'LocalSystem'
            description = ''; sidType = 'none'; failureActions = $null; failureFlag = $false; securityDescriptor = '' } | ConvertTo-Json)
        New-Item -ItemType Directory -Path (Join-Path $root 'ProgramData/Probe') | Out-Null
        $root
    }

    . (Join-Path $PSScriptRoot 'fixtures/OnStation.ps1')

    function Get-ServiceSid([string]$Root, [string]$Name) {
        (& bash -c '. "$1/bin/_simlib.sh"; sim_service_sid "$2"' sid $Root $Name).Trim()
    }
}

Describe 'Stand-ins that refuse what Windows refuses' {
    It '<Name>' -ForEach $RefusalCases {
        $settings = @{}
        if ($Hibernation) { $settings['NORBANTIS_SIM_HIBERNATION'] = $Hibernation }
        $root = New-Station $settings
        try {
            $folder = Join-Path $root 'ProgramData/Probe'
            $probeSid = Get-ServiceSid $root 'NbProbe'
            $argv = @($Arguments | ForEach-Object { $_.Replace('<folder>', $folder).Replace('<probe-sid>', $probeSid) })
            $configBefore = Get-Content -Raw (Join-Path $root 'state/services/NbProbe/config.json')
            $hibernateBefore = Get-Content -Raw (Join-Path $root 'state/power/hibernate-enabled')

            $r = Invoke-OnStation $root $Command $argv

            $r.ExitCode | Should -Be ($Code -band 0xff) -Because $r.Output
            if ($Output) { $r.Output | Should -BeLike $Output } else { $r.Output | Should -BeNullOrEmpty }
            if ($Code -ne 0) {
                # A refusal changes nothing on the station.
                Get-Content -Raw (Join-Path $root 'state/services/NbProbe/config.json') | Should -BeExactly $configBefore
                Get-Content -Raw (Join-Path $root 'state/power/hibernate-enabled') | Should -BeExactly $hibernateBefore
                Join-Path $root 'state/services/NbOther' | Should -Not -Exist
                @(Get-ChildItem -LiteralPath (Join-Path $root 'state/acl') -Filter '*.json').Count | Should -Be 0
            }
        }
        finally { & bash (Join-Path $SimRoot 'remove-station.sh') $root }
    }
}

Describe 'The privileges a service starts with' {
    It '<Name>' -ForEach @(
        @{ Name = 'all of the account''s without a privs list'; Account = 'NT AUTHORITY\LocalService'; Privs = $null; Code = 0
           Held = @('SeAssignPrimaryTokenPrivilege', 'SeAuditPrivilege', 'SeChangeNotifyPrivilege', 'SeCreateGlobalPrivilege', 'SeImpersonatePrivilege', 'SeIncreaseQuotaPrivilege', 'SeIncreaseWorkingSetPrivilege', 'SeShutdownPrivilege', 'SeSystemtimePrivilege', 'SeTimeZonePrivilege', 'SeUndockPrivilege') }
        @{ Name = 'only the listed ones and SeChangeNotifyPrivilege'; Account = 'NT AUTHORITY\LocalService'; Privs = 'SeCreateGlobalPrivilege'; Code = 0
           Held = @('SeChangeNotifyPrivilege', 'SeCreateGlobalPrivilege') }
        @{ Name = 'none when the account lacks a listed one'; Account = 'NT AUTHORITY\LocalService'; Privs = 'SeChangeNotifyPrivilege/SeDebugPrivilege'; Code = 1314; Held = $null }
        @{ Name = 'a listed one that LocalSystem holds'; Account = 'LocalSystem'; Privs = 'SeDebugPrivilege'; Code = 0
           Held = @('SeChangeNotifyPrivilege', 'SeDebugPrivilege') }
    ) {
        $root = New-Station
        try {
            $config = Join-Path $root 'state/services/NbProbe/config.json'
            $json = Get-Content -Raw $config | ConvertFrom-Json
            $json.account = $Account
            $json | ConvertTo-Json | Set-Content -LiteralPath $config
            if ($Privs) { (Invoke-OnStation $root 'sc.exe' @('privs', 'NbProbe', $Privs)).ExitCode | Should -Be 0 }

            $r = Invoke-OnStation $root 'sc.exe' @('start', 'NbProbe')

            $r.ExitCode | Should -Be ($Code -band 0xff) -Because $r.Output
            $tokenFile = Join-Path $root 'state/services/NbProbe/privileges'
            if ($Code -eq 0) {
                Get-Content -LiteralPath $tokenFile | Should -Be $Held
            }
            else {
                $r.Output | Should -BeLike '*StartService FAILED 1314*A required privilege is not held by the client.*'
                $tokenFile | Should -Not -Exist
                Join-Path $root 'state/services/NbProbe/pid' | Should -Not -Exist
            }
        }
        finally { & bash (Join-Path $SimRoot 'remove-station.sh') $root }
    }
}

Describe 'A station''s display language' {
    It 'prints the service manager''s labels and results in <Language>, with the state names in English' -ForEach @(
        @{ Language = 'en-US'; Labels = @('TYPE', 'STATE', 'WIN32_EXIT_CODE', 'SERVICE_EXIT_CODE', 'CHECKPOINT', 'WAIT_HINT', 'PID', 'FLAGS')
           Success = '[SC] ChangeServiceConfig2 SUCCESS'; Missing = '[SC] EnumQueryServicesStatus:OpenService FAILED 1060:'
           MissingText = 'The specified service does not exist as an installed service.'
           Scheme = 'Power Scheme GUID: 381b4222-f694-41f0-9685-ff5bb260df2e  (Balanced)' }
        @{ Language = 'de-DE'; Labels = @('TYP', 'STATUS', 'WIN32_EXITCODE', 'SERVICE_EXITCODE', 'CHECKPOINT', 'WAIT_HINT', 'PID', 'FLAGS')
           Success = '[SC] ChangeServiceConfig2 ERFOLG'; Missing = '[SC] EnumQueryServicesStatus:OpenService FEHLER 1060:'
           MissingText = 'Der angegebene Dienst ist kein installierter Dienst.'
           Scheme = 'GUID des Energieschemas: 381b4222-f694-41f0-9685-ff5bb260df2e  (Ausbalanciert)' }
    ) {
        $root = New-Station @{ NORBANTIS_SIM_LANGUAGE = $Language }
        try {
            $start = Invoke-OnStation $root 'sc.exe' @('start', 'NbProbe')
            $start.ExitCode | Should -Be 0
            $lines = @($start.Output -split "`n" | Where-Object { $_ -match '^\s+[A-Z_0-9]+\s+:' } | ForEach-Object { ($_ -split ':')[0].Trim() })
            $lines | Should -Be $Labels
            $start.Output | Should -Match '(?m)^\s+\S+\s+:\s+2\s+START_PENDING\s*$'

            (Invoke-OnStation $root 'sc.exe' @('description', 'NbProbe', 'probe')).Output.Trim() | Should -BeExactly $Success
            $unknown = Invoke-OnStation $root 'sc.exe' @('query', 'NbNone')
            $unknown.ExitCode | Should -Be (1060 -band 0xff)
            @($unknown.Output -split "`n" | Where-Object { $_ })[0..1] | Should -Be @($Missing, $MissingText)

            (Invoke-OnStation $root 'powercfg.exe' @('/getactivescheme')).Output.TrimEnd() | Should -BeExactly $Scheme
        }
        finally { & bash (Join-Path $SimRoot 'remove-station.sh') $root }
    }

    It 'refuses a language the simulator does not speak' {
        $root = Join-Path ([System.IO.Path]::GetTempPath()) ('nb-rules-' + [guid]::NewGuid().ToString('N'))
        $env:NORBANTIS_SIM_LANGUAGE = 'fr-FR'
        try { & bash (Join-Path $SimRoot 'new-station.sh') $root 2>$null | Out-Null; $code = $LASTEXITCODE }
        finally { Remove-Item Env:NORBANTIS_SIM_LANGUAGE; Remove-Item -LiteralPath $root -Recurse -Force -ErrorAction SilentlyContinue }
        $code | Should -Not -Be 0
    }
}
