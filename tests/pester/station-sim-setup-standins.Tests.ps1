# The station-simulator stand-ins the setup program reaches: powershell.exe (pwsh with the
# simulator's modules), the ScheduledTasks and CIM stand-ins, certutil.exe and rundll32.exe.
# Each test runs the stand-ins as a program on the station would, on a station of its own.

BeforeAll {
    $RepoRoot = (Resolve-Path (Join-Path $PSScriptRoot '../..')).Path
    $SimRoot = Join-Path $RepoRoot 'tests/station-sim'
    . (Join-Path $PSScriptRoot 'fixtures/OnStation.ps1')

    function New-Station {
        $root = Join-Path ([System.IO.Path]::GetTempPath()) ('nb-standins-' + [guid]::NewGuid().ToString('N'))
        & bash (Join-Path $SimRoot 'new-station.sh') $root | Out-Null
        if ($LASTEXITCODE -ne 0) { throw "new-station.sh failed for $root" }
        return $root
    }

    # Runs a stand-in with the station's environment, as a program on the station starts it.
    # Returns the exit code and the combined output.
    function Invoke-OnStation {
        param([string]$Root, [string]$Command, [string[]]$Arguments, [hashtable]$Environment = @{})
        $pwshDir = Split-Path -Parent (Get-Command pwsh -CommandType Application | Select-Object -First 1).Source
        $psi = [System.Diagnostics.ProcessStartInfo]::new((Join-Path $Root "bin/$Command"))
        foreach ($a in $Arguments) { $psi.ArgumentList.Add($a) }
        $psi.Environment['NORBANTIS_SIM_ROOT'] = $Root
        $psi.Environment['ProgramData'] = Join-Path $Root 'ProgramData'
        $psi.Environment['ProgramFiles'] = Join-Path $Root 'Program Files'
        $psi.Environment['PATH'] = (Join-Path $Root 'bin') + ":${pwshDir}:/usr/bin:/bin"
        $psi.Environment['PSModulePath'] = Join-Path $SimRoot 'modules'
        foreach ($k in $Environment.Keys) { $psi.Environment[$k] = $Environment[$k] }
        Invoke-Captured $psi
    }

    function Invoke-StationPowerShell {
        param([string]$Root, [string]$Script, [hashtable]$Environment = @{})
        Invoke-OnStation -Root $Root -Command 'powershell.exe' -Environment $Environment `
            -Arguments @('-NoProfile', '-NonInteractive', '-ExecutionPolicy', 'Bypass', '-Command', $Script)
    }

    $Register = "`$ErrorActionPreference='Stop'; `$user=(Get-CimInstance Win32_ComputerSystem).UserName; " +
        "if ([string]::IsNullOrWhiteSpace(`$user)) { throw 'interactive console user unavailable' }; " +
        "`$action=New-ScheduledTaskAction -Execute `$env:NORBANTIS_SESSION_EXE; " +
        "`$principal=New-ScheduledTaskPrincipal -UserId `$user -LogonType Interactive -RunLevel Highest; " +
        "`$settings=New-ScheduledTaskSettingsSet -AllowStartIfOnBatteries -DontStopIfGoingOnBatteries; " +
        "Register-ScheduledTask -TaskName 'Norbantis\SmaartSession' -Action `$action -Principal `$principal -Settings `$settings -Force | Out-Null"
}

Describe 'powershell.exe and the ScheduledTasks stand-ins' {
    BeforeEach { $Root = New-Station }
    AfterEach { Remove-Item -LiteralPath $Root -Recurse -Force -ErrorAction SilentlyContinue }

    It 'registers the session task for the console user in the Norbantis folder' {
        Set-Content -LiteralPath (Join-Path $Root 'state/console-user') -Value 'STATION-07\operator'
        $r = Invoke-StationPowerShell -Root $Root -Script $Register -Environment @{ NORBANTIS_SESSION_EXE = '/opt/v1/norbantis-session.exe' }
        $r.ExitCode | Should -Be 0
        $r.Output | Should -BeNullOrEmpty
        $task = Get-Content -Raw (Join-Path $Root 'state/tasks/Norbantis/SmaartSession.json') | ConvertFrom-Json
        $task.taskPath | Should -Be '\Norbantis\'
        $task.taskName | Should -Be 'SmaartSession'
        $task.actions.Count | Should -Be 1
        $task.actions[0].execute | Should -Be '/opt/v1/norbantis-session.exe'
        $task.principal.userId | Should -Be 'STATION-07\operator'
        $task.principal.logonType | Should -Be 'Interactive'
        $task.principal.runLevel | Should -Be 'Highest'
        $task.settings.disallowStartIfOnBatteries | Should -BeFalse
        $task.settings.stopIfGoingOnBatteries | Should -BeFalse
        @($task.triggers).Count | Should -Be 0
        # The call is audited like every stand-in's.
        $log = Get-Content (Join-Path $Root 'state/exec.log') | ForEach-Object { $_ | ConvertFrom-Json }
        ($log | Where-Object cmd -eq 'powershell.exe').Count | Should -Be 1
    }

    It 'replaces the task in place on a second registration with -Force, refuses it without' {
        $first = Invoke-StationPowerShell -Root $Root -Script $Register -Environment @{ NORBANTIS_SESSION_EXE = '/opt/v1/s.exe' }
        $first.ExitCode | Should -Be 0
        $second = Invoke-StationPowerShell -Root $Root -Script $Register -Environment @{ NORBANTIS_SESSION_EXE = '/opt/v2/s.exe' }
        $second.ExitCode | Should -Be 0
        @(Get-ChildItem -Recurse -File (Join-Path $Root 'state/tasks')).Count | Should -Be 1
        (Get-Content -Raw (Join-Path $Root 'state/tasks/Norbantis/SmaartSession.json') | ConvertFrom-Json).actions[0].execute | Should -Be '/opt/v2/s.exe'
        $noForce = Invoke-StationPowerShell -Root $Root -Script ($Register -replace ' -Force', '') -Environment @{ NORBANTIS_SESSION_EXE = '/opt/v3/s.exe' }
        $noForce.ExitCode | Should -Not -Be 0
        $noForce.Output | Should -Match 'Cannot create a file when that file already exists.'
    }

    It 'fails with the script''s own text when nobody is signed in, in plain text' {
        Remove-Item -LiteralPath (Join-Path $Root 'state/console-user')
        $r = Invoke-StationPowerShell -Root $Root -Script $Register -Environment @{ NORBANTIS_SESSION_EXE = '/opt/v1/s.exe' }
        $r.ExitCode | Should -Be 1
        $r.Output | Should -Match 'interactive console user unavailable'
        $r.Output | Should -Not -Match ([char]27)
        Test-Path (Join-Path $Root 'state/tasks') | Should -BeFalse
    }

    It 'refuses a logon type the real cmdlet does not know' -ForEach @(
        @{ LogonType = 'InteractiveToken' }, @{ LogonType = 'Bogus' }
    ) {
        $r = Invoke-StationPowerShell -Root $Root -Script ($Register -replace '-LogonType Interactive', "-LogonType $LogonType") -Environment @{ NORBANTIS_SESSION_EXE = '/opt/v1/s.exe' }
        $r.ExitCode | Should -Be 1
        $r.Output | Should -Match 'LogonType'
        Test-Path (Join-Path $Root 'state/tasks') | Should -BeFalse
    }

    It 'refuses an empty action' {
        $r = Invoke-StationPowerShell -Root $Root -Script $Register
        $r.ExitCode | Should -Be 1
        Test-Path (Join-Path $Root 'state/tasks') | Should -BeFalse
    }

    It 'answers only Win32_ComputerSystem' {
        $r = Invoke-StationPowerShell -Root $Root -Script "`$ErrorActionPreference='Stop'; Get-CimInstance Win32_OperatingSystem"
        $r.ExitCode | Should -Be 1
        $r.Output | Should -Match 'Invalid class'
    }

    It 'passes the script''s exit code through' {
        (Invoke-StationPowerShell -Root $Root -Script 'exit 7').ExitCode | Should -Be 7
    }
}

Describe 'certutil.exe' {
    BeforeAll {
        $CertDir = Join-Path ([System.IO.Path]::GetTempPath()) ('nb-certs-' + [guid]::NewGuid().ToString('N'))
        New-Item -ItemType Directory -Path $CertDir | Out-Null
        & openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout (Join-Path $CertDir 'k.pem') `
            -subj '/O=Norbantis/CN=Test Root' -days 2 -outform DER -out (Join-Path $CertDir 'root.cer') 2>$null
        $Der = Join-Path $CertDir 'root.cer'
        $Thumbprint = (Get-FileHash -Algorithm SHA1 -LiteralPath $Der).Hash
    }
    AfterAll { Remove-Item -LiteralPath $CertDir -Recurse -Force -ErrorAction SilentlyContinue }
    BeforeEach { $Root = New-Station }
    AfterEach { Remove-Item -LiteralPath $Root -Recurse -Force -ErrorAction SilentlyContinue }

    It 'adds a certificate to the named store under its thumbprint' {
        $r = Invoke-OnStation -Root $Root -Command 'certutil.exe' -Arguments @('-addstore', '-f', 'root', $Der)
        $r.ExitCode | Should -Be 0
        $r.Output | Should -Match 'CertUtil: -addstore command completed successfully.'
        $stored = Join-Path $Root "state/certstore/Root/$Thumbprint.cer"
        [System.IO.File]::ReadAllBytes($stored) | Should -Be ([System.IO.File]::ReadAllBytes($Der))
    }

    It 'replaces an entry of the same thumbprint together with the purposes it was limited to' {
        (Invoke-OnStation -Root $Root -Command 'certutil.exe' -Arguments @('-addstore', '-f', 'Root', $Der)).ExitCode | Should -Be 0
        $purposes = Join-Path $Root "state/certstore/Root/$Thumbprint.eku"
        Set-Content -LiteralPath $purposes -Value '1.3.6.1.5.5.7.3.1'
        (Invoke-OnStation -Root $Root -Command 'certutil.exe' -Arguments @('-addstore', '-f', 'Root', $Der)).ExitCode | Should -Be 0
        Test-Path -LiteralPath $purposes | Should -BeFalse
    }

    It 'fails like certutil: <Case>' -ForEach @(
        @{ Case = 'not a certificate'; File = '/etc/hostname'; Text = 'CRYPT_E_BAD_ENCODE' }
        @{ Case = 'missing file'; File = '/nonexistent/x.cer'; Text = 'ERROR_FILE_NOT_FOUND' }
    ) {
        $r = Invoke-OnStation -Root $Root -Command 'certutil.exe' -Arguments @('-addstore', '-f', 'Root', $File)
        $r.ExitCode | Should -Not -Be 0
        $r.Output | Should -Match $Text
        Test-Path (Join-Path $Root 'state/certstore/Root') | Should -BeFalse
    }

    It 'fails on request with the given output and changes nothing' {
        New-Item -ItemType Directory -Path (Join-Path $Root 'state/certstore/fail') | Out-Null
        Set-Content -LiteralPath (Join-Path $Root 'state/certstore/fail/TrustedPublisher') -Value 'CertUtil: simulated failure'
        $r = Invoke-OnStation -Root $Root -Command 'certutil.exe' -Arguments @('-addstore', '-f', 'TrustedPublisher', $Der)
        $r.ExitCode | Should -Not -Be 0
        $r.Output.Trim() | Should -Be 'CertUtil: simulated failure'
        Test-Path (Join-Path $Root 'state/certstore/TrustedPublisher') | Should -BeFalse
    }
}

Describe 'rundll32.exe' {
    BeforeEach { $Root = New-Station }
    AfterEach { Remove-Item -LiteralPath $Root -Recurse -Force -ErrorAction SilentlyContinue }

    It 'records the URL it was asked to open and the account it ran as: <Account>' -ForEach @(
        # The tests run as root: an elevated administrator.
        @{ Environment = @{}; Account = 'BUILTIN\Administrators' }
        # Started by the simulated desktop shell as the console user.
        @{ Environment = @{ NORBANTIS_SIM_ACCOUNT = 'STATION-07\operator' }; Account = 'STATION-07\operator' }
    ) {
        $url = 'https://fleet.example/activate?code=WXYZ-1234&x=1'
        (Invoke-OnStation -Root $Root -Command 'rundll32.exe' -Arguments @('url.dll,FileProtocolHandler', $url) -Environment $Environment).ExitCode | Should -Be 0
        Get-Content (Join-Path $Root 'state/browser.log') | Should -Be @("$Account`t$url")
    }

    It 'refuses any other entry point' {
        $r = Invoke-OnStation -Root $Root -Command 'rundll32.exe' -Arguments @('shell32.dll,Control_RunDLL', 'x')
        $r.ExitCode | Should -Not -Be 0
        Test-Path (Join-Path $Root 'state/browser.log') | Should -BeFalse
    }
}

Describe 'the registry stand-in: event sources of the Application log' {
    BeforeAll {
        $Root = New-Station
        $Key = 'HKLM:\SYSTEM\CurrentControlSet\Services\EventLog\Application\Norbantis'
        $SourceFile = Join-Path $Root 'state/eventlog/sources/norbantis.json'
    }
    AfterAll { Remove-Item -LiteralPath $Root -Recurse -Force -ErrorAction SilentlyContinue }

    It 'creates the key and its values as the registry provider does, and serves them back' {
        $script = "`$ErrorActionPreference='Stop'; `$k='$Key'; " +
            "'{0} {1}' -f (Test-Path -LiteralPath `$k), (Test-Path -LiteralPath 'HKLM:\SYSTEM\CurrentControlSet\Services\EventLog\Application'); " +
            "New-Item -Path `$k | Out-Null; " +
            "try { New-Item -Path `$k | Out-Null } catch { `$_.Exception.Message }; " +
            "New-ItemProperty -LiteralPath `$k -Name EventMessageFile -PropertyType ExpandString -Value '%NB_SIM_TEST_ROOT%\m.dll' | Out-Null; " +
            "try { New-ItemProperty -LiteralPath `$k -Name eventmessagefile -Value x | Out-Null } catch { `$_.Exception.Message }; " +
            "New-ItemProperty -LiteralPath `$k -Name TypesSupported -PropertyType DWord -Value 7 -Force | Out-Null; " +
            "`$v = Get-ItemProperty -LiteralPath 'HKLM:\system\currentcontrolset\services\eventlog\application\NORBANTIS'; " +
            "'{0}|{1}|{2}|{3}' -f `$v.EventMessageFile, `$v.TypesSupported, `$v.TypesSupported.GetType().Name, (Test-Path -LiteralPath `$k -PathType Leaf)"
        $r = Invoke-StationPowerShell -Root $Root -Script $script -Environment @{ NB_SIM_TEST_ROOT = 'C:\Windows' }
        $r.ExitCode | Should -Be 0 -Because $r.Output
        @($r.Output -split "`n" | Where-Object { $_ }) | Should -Be @(
            'False True'
            'A key at this path already exists.'
            'The property already exists.'
            'C:\Windows\m.dll|7|Int32|False')
        $stored = Get-Content -Raw -LiteralPath $SourceFile | ConvertFrom-Json
        $stored.name | Should -BeExactly 'Norbantis'
        $stored.values.EventMessageFile.type | Should -Be 'ExpandString'
        $stored.values.EventMessageFile.data | Should -Be '%NB_SIM_TEST_ROOT%\m.dll'
    }

    It 'makes an existing key anew, without its values, on New-Item -Force' {
        $r = Invoke-StationPowerShell -Root $Root -Script "`$ErrorActionPreference='Stop'; New-Item -Path '$Key' -Force | Out-Null"
        $r.ExitCode | Should -Be 0 -Because $r.Output
        (Get-Content -Raw -LiteralPath $SourceFile | ConvertFrom-Json).values.PSObject.Properties.Name | Should -BeNullOrEmpty
    }

    It 'refuses a key it does not simulate instead of pretending' {
        $r = Invoke-StationPowerShell -Root $Root -Script "`$ErrorActionPreference='Stop'; New-Item -Path 'HKLM:\SOFTWARE\Norbantis' | Out-Null"
        $r.ExitCode | Should -Not -Be 0
        $r.Output | Should -Match 'registry stand-in: creating the key HKLM\\SOFTWARE\\Norbantis is not simulated'
    }
}
