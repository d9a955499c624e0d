# install-windows-client.ps1: parameter checks, credential input from standard input, the dry
# run and the closing lines. Every run here is a dry run or ends before its first change, so
# one simulated station serves the whole file (a test below checks that it stays untouched),
# and the runs are independent: BeforeAll starts them side by side and the tests read their
# results. The cases live in fixtures/install/InputCases.ps1; each credential case is read in
# install-windows-client.Functions.Tests.ps1, and one per outcome runs here.

BeforeDiscovery {
    $cases = . (Join-Path $PSScriptRoot 'fixtures/install/InputCases.ps1')
    # Of the credential cases, only those that show an outcome in a whole run.
    foreach ($group in 'StdinRefused', 'StdinUnreadable', 'StdinAccepted') { $cases[$group] = @($cases[$group] | Where-Object { $_.Run }) }
}

BeforeAll {
    Import-Module (Join-Path $PSScriptRoot 'fixtures/install/InstallTestHelpers.psm1') -Force
    $script:Station = New-TestStation
    $script:Payload = New-TestPayload -Station $script:Station
    $currentPem = Get-Content -LiteralPath (Join-Path $script:Payload 'release-current-public.pem') -Raw
    $dryRunTable = Edit-ArgumentTable (Get-SetupArgumentTable -Payload $script:Payload) @{ DryRun = $true }

    # One dry run: the setup arguments with Changes, the credential line or Stdin.
    function New-DryRun {
        param([string]$Key, [System.Collections.IDictionary]$Changes = @{}, $Stdin = (Get-SecretLine))
        $resolved = @{}
        foreach ($name in $Changes.Keys) {
            $value = $Changes[$name]
            if ($value -is [string]) { $value = $value.Replace('<payload>', $script:Payload).Replace('<current-pem>', $currentPem) }
            $resolved[$name] = $value
        }
        $run = @{ Key = $Key; Station = $script:Station; Arguments = (ConvertTo-ArgumentList (Edit-ArgumentTable $dryRunTable $resolved)) }
        if ($Stdin -is [byte[]]) { $run.StdinBytes = $Stdin } else { $run.StdinText = [string]$Stdin }
        $run
    }

    $cases = . (Join-Path $PSScriptRoot 'fixtures/install/InputCases.ps1')
    $runs = [System.Collections.Generic.List[object]]::new()
    $runs.Add((New-DryRun -Key 'plain'))
    $runs.Add((New-DryRun -Key 'no-support' -Changes @{ SupportBinaryPath = $null }))
    $runs.Add((New-DryRun -Key 'http-warning' -Changes @{ ServerUrl = 'http://localhost:8443'; AllowLocalHttp = $true }))
    $runs.Add((New-DryRun -Key 'no-stdin-prompt' -Changes @{ ReadSecretJsonFromStdin = $null; ReleaseSetupMode = $null; PromptForSmaartApiPassword = $true } -Stdin ''))
    foreach ($group in 'Refused', 'Accepted', 'PowerShellErrors') {
        foreach ($case in $cases[$group]) {
            $stdin = if ($case.ContainsKey('Stdin')) { $case.Stdin } else { Get-SecretLine }
            $runs.Add((New-DryRun -Key "$group/$($case.Name)" -Changes $case.Changes -Stdin $stdin))
        }
    }
    foreach ($group in 'StdinRefused', 'StdinUnreadable', 'StdinAccepted') {
        foreach ($case in $cases[$group] | Where-Object { $_.Run }) { $runs.Add((New-DryRun -Key "$group/$($case.Name)" -Stdin $case.Stdin)) }
    }
    $script:Results = Invoke-InstallerBatch -Runs $runs.ToArray() -RepeatRuntimeCrashes

    $programFiles = $script:Station.Environment['ProgramFiles']
    $programData = $script:Station.Environment['ProgramData']
    $script:VersionDir = "$programFiles/Norbantis/Agent/versions/0.2.0"
    $script:ConfigDir = "$programData/Norbantis/Agent/config"
}

AfterAll {
    Remove-TestStation $script:Station
}

Describe 'parameter checks' {
    It 'refuses <Name>' -ForEach $cases.Refused {
        $result = $script:Results["Refused/$Name"]
        $result.ExitCode | Should -Be 1
        Test-ErrorMessage -Result $result -Message $Message | Should -BeTrue -Because $result.StdErr
        if (-not $AfterSteps) { $result.StdOut | Should -Not -Match 'DRY-RUN' }
    }

    It 'accepts <Name>' -ForEach $cases.Accepted {
        $result = $script:Results["Accepted/$Name"]
        $result.ExitCode | Should -Be 0 -Because $result.StdErr
        $result.StdOut | Should -Match 'Client preparation complete\.'
    }

    It 'warns when it accepts an http server URL' {
        $result = $script:Results['http-warning']
        $result.ExitCode | Should -Be 0
        $result.Output | Should -Match ([regex]::Escape('HTTP server URL is allowed only for local development. Do not use this for real-agent mode.'))
    }

    It 'ends on PowerShell''s own error for <Name>' -ForEach $cases.PowerShellErrors {
        $result = $script:Results["PowerShellErrors/$Name"]
        $result.ExitCode | Should -Be 1
        Test-ErrorMessage -Result $result -Message $Fragment | Should -BeTrue -Because $result.StdErr
    }
}

Describe 'credentials on standard input' {
    It 'refuses <Name>' -ForEach $cases.StdinRefused {
        $result = $script:Results["StdinRefused/$Name"]
        $result.ExitCode | Should -Be 1
        Test-ErrorMessage -Result $result -Message $Message | Should -BeTrue -Because $result.StdErr
        $result.StdOut | Should -Not -Match 'DRY-RUN'
    }

    It 'ends on the decoder''s or parser''s error for <Name>' -ForEach $cases.StdinUnreadable {
        $result = $script:Results["StdinUnreadable/$Name"]
        $result.ExitCode | Should -Be 1
        $result.StdErr | Should -Not -BeNullOrEmpty
        $result.StdOut | Should -Not -Match 'DRY-RUN'
    }

    It 'accepts <Name>' -ForEach $cases.StdinAccepted {
        $result = $script:Results["StdinAccepted/$Name"]
        $result.ExitCode | Should -Be 0 -Because $result.StdErr
    }

    It 'never prompts in a dry run without standard input' {
        $result = $script:Results['no-stdin-prompt']
        $result.ExitCode | Should -Be 0 -Because $result.StdErr
    }

    It 'fails at the prompt of a non-interactive run before changing anything' {
        $table = Edit-ArgumentTable (Get-SetupArgumentTable -Payload $script:Payload) @{ ReadSecretJsonFromStdin = $null; ReleaseSetupMode = $null }
        $result = Invoke-Installer -Station $script:Station -Arguments (ConvertTo-ArgumentList $table) -StdinText ''
        $result.ExitCode | Should -Be 1
        Test-ErrorMessage -Result $result -Message 'NonInteractive' | Should -BeTrue -Because $result.StdErr
        $result.StdOut | Should -BeNullOrEmpty
    }
}

Describe 'dry run' {
    It 'prints every step with DRY-RUN and then the closing lines' {
        $result = $script:Results['plain']
        $result.ExitCode | Should -Be 0 -Because $result.StdErr
        $expected = @(
            'DRY-RUN: Creating Norbantis agent directories'
            'DRY-RUN: Registering the event source Norbantis in the Application log'
            "DRY-RUN: Copying agent binary to $script:VersionDir/norbantis-agent.exe"
            'DRY-RUN: Installing independent norbantis-support.exe'
            'DRY-RUN: Creating Norbantis Diagnose Start Menu shortcut'
            'DRY-RUN: Installing signed norbantis-smaart-capture.exe'
            'DRY-RUN: Installing signed norbantis-updater.exe'
            'DRY-RUN: Installing norbantis-session.exe'
            "DRY-RUN: Installing validated Smaart conformance profile to $script:ConfigDir/smaart-conformance-profile.json"
            "DRY-RUN: Writing bootstrap config without raw secrets to $script:ConfigDir/bootstrap.json"
            "DRY-RUN: Writing public updater trust configuration to $script:ConfigDir/update-trust.json"
            "DRY-RUN: Creating encrypted local secret store at $script:ConfigDir/agent-secrets.json"
            'DRY-RUN: Running local buffer, secret and conformance diagnostics'
            "DRY-RUN: Writing local operator context to $script:ConfigDir/client-context.json"
            'DRY-RUN: Fetching redacted server-owned device config'
            'DRY-RUN: Registering Windows service NorbantisAgent'
            'DRY-RUN: Registering restricted Windows updater service NorbantisUpdater'
            'DRY-RUN: Starting Windows service NorbantisAgent'
            'Client preparation complete.'
            "Agent binary: $script:VersionDir/norbantis-agent.exe"
            "Support binary: $script:VersionDir/norbantis-support.exe"
            "Capture binary: $script:VersionDir/norbantis-smaart-capture.exe"
            "Updater binary: $script:VersionDir/norbantis-updater.exe"
            "Bootstrap config: $script:ConfigDir/bootstrap.json"
            "Secret store: $script:ConfigDir/agent-secrets.json"
            'Smaart API URL: ws://127.0.0.1:26000'
            'Network mode: unknown'
            "Optional manual env var: NORBANTIS_AGENT_CONFIG=$script:ConfigDir/bootstrap.json"
            'Next: run -diagnose, compare captured mappings with Smaart, then complete LAN/5G outage and restore gates.'
        ) | ForEach-Object { "[norbantis-client] $_" }
        @($result.StdOut -split "`r?`n" | Where-Object { $_ }) | Should -Be $expected
    }

    It 'has changed no file, rule or service and started no program after all the runs of this file' {
        Join-Path $script:Station.Environment['ProgramFiles'] 'Norbantis' | Should -Not -Exist
        Join-Path $script:Station.Environment['ProgramData'] 'Norbantis' | Should -Not -Exist
        Join-Path $script:Station.Environment['ProgramData'] 'Microsoft' | Should -Not -Exist
        @(Get-ChildItem -LiteralPath (Join-Path $script:Station.Root 'state/acl')) | Should -HaveCount 0
        @(Get-ChildItem -LiteralPath (Join-Path $script:Station.Root 'state/services')) | Should -HaveCount 0
        Join-Path $script:Station.Root 'state/eventlog/sources' | Should -Not -Exist
        # Only the registration check before a start without -RegisterService queries sc.exe.
        @(Get-ExecLog -Station $script:Station | Where-Object { $_.cmd -ne 'sc.exe' -or $_.argv[0] -ne 'query' }) | Should -HaveCount 0
    }

    It 'installs neither support tool nor shortcut without SupportBinaryPath but names it in the closing lines' {
        $result = $script:Results['no-support']
        $result.ExitCode | Should -Be 0
        $result.StdOut | Should -Not -Match 'Diagnose Start Menu shortcut'
        $result.StdOut | Should -Not -Match 'Installing independent norbantis-support.exe'
        $result.StdOut | Should -Match ([regex]::Escape("[norbantis-client] Support binary: $script:VersionDir/norbantis-support.exe"))
    }
}
