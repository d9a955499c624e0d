# install-windows-client.ps1 under PowerShell's module logging for every module (a common
# security baseline): the log records each command's parameter bindings, so a credential bound
# to any command's parameter would land in the event log, which local accounts can read. The
# run writes its log to a private /dev/log (with-syslog-capture.sh), which needs root.

BeforeAll {
    Import-Module (Join-Path $PSScriptRoot 'fixtures/install/InstallTestHelpers.psm1') -Force
    $script:CanCapture = (& id -u) -eq '0' -and $null -ne (Get-Command -Name unshare -CommandType Application -ErrorAction SilentlyContinue)
    if (-not $script:CanCapture) { return }

    $script:Station = New-TestStation
    $payload = New-TestPayload -Station $script:Station
    # Module logging for every module, from the user's own PowerShell configuration.
    $userHome = Join-Path $script:Station.Parent 'home'
    New-Item -ItemType Directory -Force -Path (Join-Path $userHome '.config/powershell') | Out-Null
    $settings = @{ PowerShellPolicies = @{ ModuleLogging = @{ EnableModuleLogging = $true; ModuleNames = @('*') } }; LogLevel = 'Informational' }
    Set-Content -LiteralPath (Join-Path $userHome '.config/powershell/powershell.config.json') -Value ($settings | ConvertTo-Json -Depth 4)

    $script:Credentials = @('token-5f1c9a-in-log', 'hmac-83d0e2-in-log', 'smaart-c47b16-in-log')
    $script:LogFile = Join-Path $script:Station.Parent 'syslog.txt'
    $table = Edit-ArgumentTable (Get-SetupArgumentTable -Payload $payload) @{ RegisterService = $null; StartService = $null }
    $script:Result = Invoke-Installer -Station $script:Station -Arguments (ConvertTo-ArgumentList $table) `
        -StdinText (Get-SecretLine -DeviceToken $script:Credentials[0] -HmacSecret $script:Credentials[1] -SmaartApiPassword $script:Credentials[2]) `
        -Environment @{ HOME = $userHome; XDG_CONFIG_HOME = (Join-Path $userHome '.config') } `
        -Wrapper @((Join-Path $PSScriptRoot 'fixtures/install/with-syslog-capture.sh'), $script:LogFile) -TimeoutSeconds 600
    $script:Log = if (Test-Path -LiteralPath $script:LogFile) { [System.IO.File]::ReadAllText($script:LogFile) } else { '' }
}

AfterAll {
    if ($script:CanCapture) { Remove-TestStation $script:Station }
}

Describe 'a setup run with module logging for every module' {
    BeforeEach {
        if (-not $script:CanCapture) { Set-ItResult -Skipped -Because 'capturing /dev/log needs root and unshare' }
    }

    It 'completes the installation' {
        $script:Result.ExitCode | Should -Be 0 -Because $script:Result.Output
        [System.IO.File]::ReadAllText((Join-Path $script:Station.Root 'state/stub-agent/init-stdin.bin')) | Should -Match ([regex]::Escape($script:Credentials[0]))
    }

    It 'logs the parameter bindings of the script''s commands with their values' {
        # Without this the check below could pass on a log that was never written.
        $script:Log | Should -Match 'ParameterBinding\(Write-Host\): name="Object"; value="\[norbantis-client\] Creating encrypted local secret store'
    }

    It 'puts none of the three credentials into the log' {
        foreach ($credential in $script:Credentials) {
            $script:Log.Contains($credential) | Should -BeFalse -Because "$credential must not be logged"
        }
    }
}
