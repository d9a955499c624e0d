# install-windows-client.ps1's checks one function at a time: the script is dot-sourced (its
# main body does not run then), so each case is a call instead of a whole script run. That
# the checks are wired into a run, and end it with their message, the whole-script suites show
# (install-windows-client.Inputs.Tests.ps1 keeps one run per check, and one run per outcome of
# the credential input).

BeforeDiscovery {
    $inputCases = . (Join-Path $PSScriptRoot 'fixtures/install/InputCases.ps1')
    $serviceCases = . (Join-Path $PSScriptRoot 'fixtures/install/ServiceCases.ps1')
    $installCases = . (Join-Path $PSScriptRoot 'fixtures/install/InstallCases.ps1')
    # The whole-run case needs the service SID that pwsh on Linux cannot translate outside a
    # simulated station.
    $serviceCases.ScFailures = @($serviceCases.ScFailures | Where-Object { -not $_.Run })
}

BeforeAll {
    $installRoot = Join-Path $TestDrive 'install'
    . (Join-Path $PSScriptRoot '../../scripts/install-windows-client.ps1') -DeviceId 'dev-unit' `
        -InstallDir (Join-Path $installRoot 'Program Files') -ConfigDir (Join-Path $installRoot 'config') `
        -DataDir (Join-Path $installRoot 'data') -LogDir (Join-Path $installRoot 'logs') -BackupDir (Join-Path $installRoot 'backups')
    # The script's own settings; the tests run under Pester's.
    $ErrorActionPreference = 'Continue'
    Set-StrictMode -Off

    $script:CurrentPem = Get-Content -Raw -LiteralPath (Join-Path $PSScriptRoot 'fixtures/install/release-current-public.pem')
}

Describe 'Validate-ServerUrl' {
    BeforeEach {
        $AllowLocalHttp = $false
        Mock Write-Warning {}
    }

    Context 'refused' {
        It 'refuses <Name>' -ForEach @(
            @{ Name = 'a relative server URL'; Url = 'fleet.norbantis.example/api'; Message = 'ServerUrl must be an absolute URL.' }
            @{ Name = 'a server URL without host'; Url = 'file:///tmp/server'; Message = 'ServerUrl must be an absolute URL.' }
            @{ Name = 'an http server URL without AllowLocalHttp'; Url = 'http://127.0.0.1:8443'; Message = 'ServerUrl must use HTTPS unless -AllowLocalHttp is explicitly set for local development.' }
            @{ Name = 'an ftp server URL even with AllowLocalHttp'; Url = 'ftp://fleet.norbantis.example'; AllowHttp = $true; Message = 'ServerUrl must use HTTPS unless -AllowLocalHttp is explicitly set for local development.' }
        ) {
            $AllowLocalHttp = [bool]$AllowHttp
            { Validate-ServerUrl -Value $Url } | Should -Throw -ExpectedMessage $Message
            Should -Invoke Write-Warning -Times 0 -Exactly
        }
    }

    Context 'accepted' {
        It 'accepts https without a warning' {
            { Validate-ServerUrl -Value 'https://fleet.norbantis.example' } | Should -Not -Throw
            Should -Invoke Write-Warning -Times 0 -Exactly
        }

        It 'accepts http with AllowLocalHttp and warns' {
            $AllowLocalHttp = $true
            { Validate-ServerUrl -Value 'http://127.0.0.1:8443' } | Should -Not -Throw
            Should -Invoke Write-Warning -Times 1 -Exactly -ParameterFilter {
                $Message -eq 'HTTP server URL is allowed only for local development. Do not use this for real-agent mode.'
            }
        }
    }
}

Describe 'Validate-SmaartApiUrl' {
    BeforeEach {
        $ForceNonLocalSmaartApi = $false
    }

    Context 'refused' {
        It 'refuses <Name>' -ForEach @(
            @{ Name = 'a Smaart API URL that is not a URL'; Url = 'smaart'; Message = 'SmaartApiUrl must be an absolute ws:// or wss:// URL.' }
            @{ Name = 'a Smaart API URL with http'; Url = 'http://127.0.0.1:26000'; Message = 'SmaartApiUrl must use ws:// or wss://.' }
            @{ Name = 'a wrong Smaart scheme even with ForceNonLocalSmaartApi'; Url = 'https://127.0.0.1:26000'; Force = $true; Message = 'SmaartApiUrl must use ws:// or wss://.' }
            @{ Name = 'a Smaart API on 127.0.0.2'; Url = 'ws://127.0.0.2:26000'; Message = 'SmaartApiUrl should point at the local Smaart API, for example ws://127.0.0.1:26000. Use -ForceNonLocalSmaartApi only for a documented lab exception.' }
            @{ Name = 'a Smaart API on another host'; Url = 'ws://smaart-lab:26000'; Message = 'SmaartApiUrl should point at the local Smaart API, for example ws://127.0.0.1:26000. Use -ForceNonLocalSmaartApi only for a documented lab exception.' }
        ) {
            $ForceNonLocalSmaartApi = [bool]$Force
            { Validate-SmaartApiUrl -Value $Url } | Should -Throw -ExpectedMessage $Message
        }
    }

    Context 'accepted' {
        It 'accepts <Name>' -ForEach @(
            @{ Name = 'the default'; Url = 'ws://127.0.0.1:26000' }
            @{ Name = 'localhost in capitals'; Url = 'ws://LOCALHOST:26000' }
            @{ Name = 'the bracketed IPv6 loopback'; Url = 'ws://[::1]:26000' }
            @{ Name = 'wss with a path'; Url = 'wss://127.0.0.1:26000/api/v4' }
            @{ Name = '127.0.0.2 with ForceNonLocalSmaartApi'; Url = 'ws://127.0.0.2:26000'; Force = $true }
        ) {
            $ForceNonLocalSmaartApi = [bool]$Force
            { Validate-SmaartApiUrl -Value $Url } | Should -Not -Throw
        }
    }
}

Describe 'Read-PublicReleaseKey' {
    BeforeAll {
        $keys = Join-Path $TestDrive 'keys'
        New-Item -ItemType Directory -Force -Path $keys | Out-Null
        Set-Content -LiteralPath (Join-Path $keys 'current.pem') -NoNewline -Value ("`n" + $script:CurrentPem + "`n`n")
        Set-Content -LiteralPath (Join-Path $keys 'with-private.pem') -NoNewline -Value ($script:CurrentPem + "-----BEGIN PRIVATE KEY-----`nMC4CAQAwBQYDK2VwBCIEIA==`n-----END PRIVATE KEY-----`n")
        Set-Content -LiteralPath (Join-Path $keys 'not-pem.pem') -Value 'MCowBQYDK2VwAyEA'
        Set-Content -LiteralPath (Join-Path $keys 'blank.pem') -Value '   '
    }

    Context 'refused' {
        It 'refuses <Name>' -ForEach @(
            @{ Name = 'a key given inline and as a file'; Inline = '<current-pem>'; File = 'current.pem'; Message = 'ReleaseTrustCurrentKey must be supplied as inline public PEM or file path, not both.' }
            @{ Name = 'a missing key file'; File = 'missing.pem'; Message = 'ReleaseTrustCurrentKey public key file was not found.' }
            @{ Name = 'a folder as key file'; File = '.'; Message = 'ReleaseTrustCurrentKey public key file was not found.' }
            @{ Name = 'a key file that also holds a private key'; File = 'with-private.pem'; Message = 'ReleaseTrustCurrentKey must be a public PEM key.' }
            @{ Name = 'a key file without a PEM public-key block'; File = 'not-pem.pem'; Message = 'ReleaseTrustCurrentKey must be a public PEM key.' }
            @{ Name = 'a blank key file'; File = 'blank.pem'; Message = 'ReleaseTrustCurrentKey must be a public PEM key.' }
            @{ Name = 'neither inline key nor file'; Message = 'ReleaseTrustCurrentKey must be a public PEM key.' }
        ) {
            $inlineValue = if ($Inline) { $script:CurrentPem } else { '' }
            $path = if ($File) { Join-Path $keys $File } else { '' }
            { Read-PublicReleaseKey -InlineValue $inlineValue -Path $path -Name 'ReleaseTrustCurrentKey' } | Should -Throw -ExpectedMessage $Message
        }
    }

    Context 'accepted' {
        It 'reads a key file and trims the blank lines around the key' {
            Read-PublicReleaseKey -InlineValue '' -Path (Join-Path $keys 'current.pem') -Name 'ReleaseTrustCurrentKey' | Should -BeExactly $script:CurrentPem.Trim()
        }

        It 'takes an inline key when no file is named' {
            Read-PublicReleaseKey -InlineValue (" " + $script:CurrentPem) -Path '  ' -Name 'ReleaseTrustNextKey' | Should -BeExactly $script:CurrentPem.Trim()
        }
    }
}

# The checks of the inputs that no parameter attribute makes. Each case changes a valid set of
# values; install-windows-client.Inputs.Tests.ps1 runs one case of each check as a whole run.
Describe 'Assert-ProductionModeInputs' {
    BeforeAll {
        $script:ValidProduction = @{ ConformanceProfilePath = 'profile.json'; CurrentKey = 'current'; CurrentKeyId = 'c1'; NextKey = 'next'; NextKeyId = 'n1' }
    }

    It 'accepts the profile and both profile keys with their ids' {
        { Assert-ProductionModeInputs @ValidProduction } | Should -Not -Throw
    }

    It 'refuses a missing or blank <Name>' -ForEach @(
        @{ Name = 'ConformanceProfilePath' }
        @{ Name = 'CurrentKey' }
        @{ Name = 'CurrentKeyId' }
        @{ Name = 'NextKey' }
        @{ Name = 'NextKeyId' }
    ) {
        foreach ($value in @($null, '', " `t ")) {
            $values = $ValidProduction.Clone()
            $values[$Name] = $value
            { Assert-ProductionModeInputs @values } | Should -Throw -ExpectedMessage 'ProductionMode requires the conformance profile and current/next profile trust keys with key IDs.'
        }
    }
}

Describe 'Assert-SignedUpdateInputs' {
    BeforeAll {
        $script:ValidSigned = @{
            CurrentKey = $script:CurrentPem; CurrentKeyId = 'norbantis-release-2026-07-current'
            NextKey = $script:CurrentPem; NextKeyId = 'norbantis-release-2026-07-next'
            RevokedKeyIds = @(); SignerFingerprint = ('ab' * 32)
        }
        function script:Edit-SignedValues([hashtable]$Changes) {
            $values = $ValidSigned.Clone()
            foreach ($key in $Changes.Keys) { $values[$key] = $Changes[$key] }
            $values
        }
    }

    It 'refuses <Name>' -ForEach @(
        @{ Name = 'key ids that differ only in case and blanks'; Changes = @{ NextKeyId = ' NORBANTIS-release-2026-07-current ' } }
        @{ Name = 'a revoked current key id'; Changes = @{ RevokedKeyIds = ' norbantis-release-2026-07-current ' } }
        @{ Name = 'a revoked next key id in other case'; Changes = @{ RevokedKeyIds = 'NORBANTIS-RELEASE-2026-07-NEXT' } }
        @{ Name = 'a revoked key id among others'; Changes = @{ RevokedKeyIds = @('old-1', 'norbantis-release-2026-07-next') } }
        @{ Name = 'a missing next key id'; Changes = @{ NextKeyId = '' } }
        @{ Name = 'a blank current key id'; Changes = @{ CurrentKeyId = '  ' } }
        @{ Name = 'a missing next key'; Changes = @{ NextKey = '' } }
        @{ Name = 'a fingerprint of 63 digits'; Changes = @{ SignerFingerprint = ('a' * 63) } }
        @{ Name = 'a fingerprint of 65 digits'; Changes = @{ SignerFingerprint = ('a' * 65) } }
        @{ Name = 'a fingerprint that is not hexadecimal'; Changes = @{ SignerFingerprint = ('g' * 64) } }
        @{ Name = 'a fingerprint with a line end after it'; Changes = @{ SignerFingerprint = ('a' * 64) + "`n" } }
    ) {
        $values = Edit-SignedValues $Changes
        { Assert-SignedUpdateInputs @values } | Should -Throw -ExpectedMessage 'EnableSignedUpdates requires distinct, non-revoked current and next Ed25519 release trust keys with key IDs and a trusted 64-hex Authenticode signer fingerprint.'
    }

    It 'accepts <Name>' -ForEach @(
        @{ Name = 'the valid values'; Changes = @{} }
        @{ Name = 'a fingerprint in upper case'; Changes = @{ SignerFingerprint = ('AB' * 32) } }
        @{ Name = 'key ids with blanks around them'; Changes = @{ CurrentKeyId = ' norbantis-release-2026-07-current '; RevokedKeyIds = @('old-1') } }
    ) {
        $values = Edit-SignedValues $Changes
        { Assert-SignedUpdateInputs @values } | Should -Not -Throw
    }
}

Describe 'Assert-BuildVersion' {
    It 'refuses "<Version>"' -ForEach @(
        @{ Version = '1.2' }
        @{ Version = '01.2.3' }
        @{ Version = '1.2.3.4' }
        @{ Version = 'v1.2.3' }
        @{ Version = '1.2.3-a/../b' }
        @{ Version = '1.2.3-' }
        @{ Version = '' }
    ) {
        { Assert-BuildVersion -Version $Version } | Should -Throw -ExpectedMessage 'BuildVersion must be SemVer because Windows binaries are installed into a versioned directory.'
    }

    It 'accepts <Version>' -ForEach @(
        @{ Version = '0.2.0' }
        @{ Version = '1.20.3-rc.1+build.5' }
        @{ Version = '10.0.0+build' }
    ) {
        { Assert-BuildVersion -Version $Version } | Should -Not -Throw
    }
}

Describe 'Assert-SecretSource' {
    It 'refuses <Name>' -ForEach @(
        @{ Name = 'standard input together with credentials as arguments'; Values = @{ FromStdin = $true; SecretArguments = $true }; Message = 'ReadSecretJsonFromStdin conflicts with secret parameters or prompts.' }
        @{ Name = 'standard input together with the password prompt'; Values = @{ FromStdin = $true; PasswordPrompt = $true }; Message = 'ReadSecretJsonFromStdin conflicts with secret parameters or prompts.' }
        @{ Name = 'release setup mode without standard input'; Values = @{ ReleaseMode = $true; SecretArguments = $true }; Message = 'ReleaseSetupMode requires bounded secret JSON on stdin and never prompts or accepts secret arguments.' }
    ) {
        { Assert-SecretSource @Values } | Should -Throw -ExpectedMessage $Message
    }

    It 'accepts <Name>' -ForEach @(
        @{ Name = 'standard input in release setup mode'; Values = @{ FromStdin = $true; ReleaseMode = $true } }
        @{ Name = 'credentials as arguments outside release setup mode'; Values = @{ SecretArguments = $true; PasswordPrompt = $true } }
    ) {
        { Assert-SecretSource @Values } | Should -Not -Throw
    }

    # Module logging records the parameters a command is called with; the check must not see
    # a credential to judge where it came from.
    It 'takes no credential value' {
        (Get-Command Assert-SecretSource).Parameters.Values | Where-Object { $_.ParameterType -ne [switch] } | Should -BeNullOrEmpty
    }
}

Describe 'ConvertTo-TextList' {
    It 'turns <Name> into a list of texts' -ForEach @(
        @{ Name = 'nothing'; Values = $null; Expected = @() }
        @{ Name = 'an empty list'; Values = @(); Expected = @() }
        @{ Name = 'one text'; Values = 'only'; Expected = @('only') }
    ) {
        $list = ConvertTo-TextList -Values $Values
        , $list | Should -BeOfType [string[]]
        $list.Count | Should -Be $Expected.Count
        for ($i = 0; $i -lt $Expected.Count; $i++) { $list[$i] | Should -BeExactly $Expected[$i] }
    }
}

Describe 'Write-Utf8NoBom' {
    It 'writes <Name> as UTF-8 without byte-order mark or added line break' -ForEach @(
        @{ Name = 'text with umlauts'; Content = 'Halle Süd'; Bytes = [byte[]](0x48, 0x61, 0x6C, 0x6C, 0x65, 0x20, 0x53, 0xC3, 0xBC, 0x64) }
        @{ Name = 'an empty text'; Content = ''; Bytes = [byte[]]@() }
    ) {
        $path = Join-Path $TestDrive 'written.json'
        Write-Utf8NoBom -Path $path -Content $Content
        , [System.IO.File]::ReadAllBytes($path) | Should -Be (, $Bytes)
    }
}

Describe 'Test-ServiceStatus' {
    # sc.exe's status block as English and German Windows print it: the labels differ, the
    # state's number and name do not.
    BeforeAll {
        function New-StatusBlock([string]$Language, [int]$Code, [string]$State) {
            $label = if ($Language -eq 'de-DE') { @('TYP', 'STATUS', 'WIN32_EXITCODE', 'SERVICE_EXITCODE') } else { @('TYPE', 'STATE', 'WIN32_EXIT_CODE', 'SERVICE_EXIT_CODE') }
            $controls = if ($State -eq 'RUNNING') { 'STOPPABLE, NOT_PAUSABLE, ACCEPTS_SHUTDOWN' } else { 'NOT_STOPPABLE, NOT_PAUSABLE, IGNORES_SHUTDOWN' }
            @('', 'SERVICE_NAME: NorbantisAgent ',
                ('        {0,-19}: 10  WIN32_OWN_PROCESS  ' -f $label[0]),
                ('        {0,-19}: {1}  {2} ' -f $label[1], $Code, $State),
                "                                ($controls)",
                ('        {0,-19}: 1  (0x1)' -f $label[2]),
                ('        {0,-19}: 0  (0x0)' -f $label[3]),
                '        CHECKPOINT         : 0x0', '        WAIT_HINT          : 0x0', '') -join "`r`n"
        }
    }

    It 'reads <State> from the status block of a station in <Language>' -ForEach @(
        @{ Language = 'en-US'; Code = 4; State = 'RUNNING' }
        @{ Language = 'de-DE'; Code = 4; State = 'RUNNING' }
        @{ Language = 'en-US'; Code = 1; State = 'STOPPED' }
        @{ Language = 'de-DE'; Code = 1; State = 'STOPPED' }
        @{ Language = 'de-DE'; Code = 2; State = 'START_PENDING' }
        @{ Language = 'de-DE'; Code = 3; State = 'STOP_PENDING' }
    ) {
        $status = New-StatusBlock $Language $Code $State
        Test-ServiceStatus -Status $status -State $State | Should -BeTrue
        foreach ($other in @('STOPPED', 'START_PENDING', 'STOP_PENDING', 'RUNNING') | Where-Object { $_ -ne $State }) {
            Test-ServiceStatus -Status $status -State $other | Should -BeFalse -Because "the service is $State, not $other"
        }
    }

    It 'takes any of several states' {
        Test-ServiceStatus -Status (New-StatusBlock 'de-DE' 2 'START_PENDING') -State RUNNING, START_PENDING | Should -BeTrue
        Test-ServiceStatus -Status (New-StatusBlock 'de-DE' 3 'STOP_PENDING') -State RUNNING, START_PENDING | Should -BeFalse
    }

    It 'finds no state in <Name>' -ForEach @(
        @{ Name = 'the failure of a query'; Status = "[SC] EnumQueryServicesStatus:OpenService FEHLER 1060:`r`n`r`nDer angegebene Dienst ist kein installierter Dienst.`r`n" }
        @{ Name = 'a state name without its number'; Status = 'service STOPPED, RUNNING' }
        @{ Name = 'nothing'; Status = '' }
    ) {
        Test-ServiceStatus -Status $Status -State RUNNING, STOPPED, START_PENDING, STOP_PENDING | Should -BeFalse
    }
}

# The credential line as the setup program writes it to standard input, here from a stream.
Describe 'Read-BoundedSecretJson' {
    BeforeAll {
        # Standard input holding Stdin: bytes as they are, text in UTF-8.
        function New-Input {
            param($Stdin)
            [byte[]]$bytes = if ($Stdin -is [byte[]]) { $Stdin } else { [System.Text.UTF8Encoding]::new($false).GetBytes([string]$Stdin) }
            if ($null -eq $bytes) { $bytes = [byte[]]::new(0) }
            [System.IO.MemoryStream]::new($bytes)
        }
    }

    BeforeEach {
        $script:deviceTokenPlain = $null
        $script:hmacSecretPlain = $null
        $script:smaartApiPasswordPlain = $null
    }

    It 'refuses <Name>' -ForEach $inputCases.StdinRefused {
        { Read-BoundedSecretJson -InputStream (New-Input $Stdin) } | Should -Throw -ExpectedMessage $Message
        $script:deviceTokenPlain | Should -BeNullOrEmpty
        $script:hmacSecretPlain | Should -BeNullOrEmpty
    }

    It 'ends on the decoder''s or parser''s error for <Name>' -ForEach $inputCases.StdinUnreadable {
        { Read-BoundedSecretJson -InputStream (New-Input $Stdin) } | Should -Throw
        $script:deviceTokenPlain | Should -BeNullOrEmpty
    }

    It 'accepts <Name>' -ForEach $inputCases.StdinAccepted {
        { Read-BoundedSecretJson -InputStream (New-Input $Stdin) } | Should -Not -Throw
        $script:deviceTokenPlain | Should -BeExactly 't'
        $script:hmacSecretPlain | Should -BeExactly 'h'
    }

    It 'keeps the three values of the credential line' {
        Read-BoundedSecretJson -InputStream (New-Input ('{"deviceToken":"token-1","hmacSecret":"hmac-1","smaartApiPassword":"smaart-1"}' + "`n"))

        $script:deviceTokenPlain | Should -BeExactly 'token-1'
        $script:hmacSecretPlain | Should -BeExactly 'hmac-1'
        $script:smaartApiPasswordPlain | Should -BeExactly 'smaart-1'
    }
}

# Each sc.exe call of the service steps that fails with "access denied" (exit code 5) ends its
# step with its own message; sc.exe and the service manager are mocked, every other call
# succeeds.
Describe 'service steps when sc.exe fails' {
    BeforeAll {
        # pwsh on Linux has no New-Service; this stands in for it only to be mocked.
        if (-not (Get-Command -Name New-Service -ErrorAction SilentlyContinue)) {
            function New-Service { param($Name, $BinaryPathName, $StartupType, $DisplayName) }
        }
        $savedSystemRoot = $env:SystemRoot
        $env:SystemRoot = Join-Path $TestDrive 'Windows'
        # Only sc.exe of the system folder counts as sc.exe.
        $script:ScPath = Join-Path $env:SystemRoot 'System32/sc.exe'
    }

    AfterAll {
        $env:SystemRoot = $savedSystemRoot
    }

    It 'ends when sc.exe fails at <Name>' -ForEach $serviceCases.ScFailures {
        Mock Write-Host {}
        Mock Start-Sleep {}
        Mock New-Service {}
        # Old: a stopped service of that name is registered.
        Mock Get-ServiceState { [pscustomobject]@{ Exists = ($Name -eq $Old); Running = $false } }
        $calls = [System.Collections.Generic.List[string]]::new()
        $sc = {
            if ($FilePath -eq $script:ScPath) { $calls.Add("$($ArgumentList[0]) $($ArgumentList[1])") }
            $code = if ($FilePath -eq $script:ScPath -and "$($ArgumentList[0]) $($ArgumentList[1])" -eq $FailSc) { 5 } else { 0 }
            $global:LASTEXITCODE = $code
            $code
        }
        Mock Invoke-NativeShown $sc
        Mock Invoke-NativeQuiet $sc

        $call = switch ($Step) {
            'Register-AgentService' { { Register-AgentService -AgentExe (Join-Path $TestDrive 'norbantis-agent.exe') -BootstrapPath (Join-Path $TestDrive 'bootstrap.json') } }
            'Register-UpdaterService' { { Register-UpdaterService -UpdaterExe (Join-Path $TestDrive 'norbantis-updater.exe') } }
            'Start-AgentService' { { Start-AgentService } }
        }
        $call | Should -Throw -ExpectedMessage $Message
        # The step ends at the failing call.
        $calls | Should -Contain $FailSc
        $calls[$calls.Count - 1] | Should -BeExactly $FailSc
    }
}

# The old service still marked for deletion once the wait is over (a management console that
# holds it open keeps it so on Windows; the station simulator removes a stopped service at once).
Describe 'Remove-ExistingService' {
    BeforeAll {
        $savedSystemRoot = $env:SystemRoot
        $env:SystemRoot = Join-Path $TestDrive 'Windows'
    }

    AfterAll {
        $env:SystemRoot = $savedSystemRoot
    }

    It 'gives up on a service that does not finish its deletion within 15 seconds' {
        Mock Get-ServiceState { [pscustomobject]@{ Exists = $true; Running = $false } }
        Mock Start-Sleep { [System.Threading.Thread]::Sleep(250) }
        $script:Queries = 0
        Mock Invoke-NativeQuiet {
            if ($ArgumentList[0] -eq 'query') { $script:Queries++ }
            0
        }
        { Remove-ExistingService -Name 'NorbantisAgent' -DeleteFailedMessage 'delete failed' -DeletionTimeoutMessage 'Existing agent service did not finish deletion' } |
            Should -Throw -ExpectedMessage 'Existing agent service did not finish deletion'
        Should -Invoke Invoke-NativeQuiet -ParameterFilter { $ArgumentList[0] -eq 'delete' } -Times 1 -Exactly
        $script:Queries | Should -BeGreaterOrEqual 2
    }
}

# Links below the station's folders: a link in any part of a path from the outermost station
# folder down is found, wherever it points and whether its target exists; the tree is in
# TestDrive, the script's folders (InstallDir, ConfigDir, ...) lie in it.
Describe 'Find-ReparsePoint and Assert-NoReparsePoint' {
    BeforeAll {
        # pwsh on Linux has no access-list cmdlets; these stand in for them only to be mocked.
        if (-not (Get-Command -Name Get-Acl -ErrorAction SilentlyContinue)) { function Get-Acl { param($LiteralPath) } }
        if (-not (Get-Command -Name Set-Acl -ErrorAction SilentlyContinue)) { function Set-Acl { param($LiteralPath, $AclObject) } }
        $savedProgramData = $env:ProgramData
        $env:ProgramData = Join-Path $TestDrive 'ProgramData'
        $outside = Join-Path $TestDrive 'outside'
        New-Item -ItemType Directory -Force -Path (Join-Path $outside 'staging') | Out-Null
        $station = Join-Path $env:ProgramData 'Norbantis'
        foreach ($folder in 'Agent/real', 'Agent/config') { New-Item -ItemType Directory -Force -Path (Join-Path $station $folder) | Out-Null }
        Set-Content -LiteralPath (Join-Path $station 'Agent/config/bootstrap.json') -Value '{}'
        New-Item -ItemType SymbolicLink -Path (Join-Path $station 'Agent/linked') -Target $outside | Out-Null
        New-Item -ItemType SymbolicLink -Path (Join-Path $station 'Agent/dangling') -Target (Join-Path $TestDrive 'nothing') | Out-Null
        New-Item -ItemType SymbolicLink -Path (Join-Path $station 'Agent/config/linked.json') -Target (Join-Path $TestDrive 'outside.json') | Out-Null
        Set-Content -LiteralPath (Join-Path $TestDrive 'outside.json') -Value '{}'
        # A link outside the station's folders is not the station's business.
        New-Item -ItemType SymbolicLink -Path (Join-Path $TestDrive 'elsewhere') -Target $outside | Out-Null
    }

    AfterAll {
        $env:ProgramData = $savedProgramData
    }

    It 'finds <Name>' -ForEach @(
        @{ Name = 'a link as the path itself'; Path = 'Agent/linked'; Link = 'Agent/linked' }
        @{ Name = 'a link above the path'; Path = 'Agent/linked/staging'; Link = 'Agent/linked' }
        @{ Name = 'a link above a path that does not exist yet'; Path = 'Agent/linked/new/deeper'; Link = 'Agent/linked' }
        @{ Name = 'a link whose target does not exist'; Path = 'Agent/dangling'; Link = 'Agent/dangling' }
        @{ Name = 'a file that is a link'; Path = 'Agent/config/linked.json'; Link = 'Agent/config/linked.json' }
    ) {
        Find-ReparsePoint -Path (Join-Path $station $Path) | Should -Be (Join-Path $station $Link)
    }

    It 'finds nothing in <Name>' -ForEach @(
        @{ Name = 'a real folder'; Path = 'Agent/real' }
        @{ Name = 'a real file'; Path = 'Agent/config/bootstrap.json' }
        @{ Name = 'a path that does not exist yet'; Path = 'Agent/real/new/deeper' }
    ) {
        Find-ReparsePoint -Path (Join-Path $station $Path) | Should -BeNullOrEmpty
    }

    It 'looks at a path outside the station''s folders alone' {
        Find-ReparsePoint -Path (Join-Path $TestDrive 'elsewhere/staging') | Should -BeNullOrEmpty
        Find-ReparsePoint -Path (Join-Path $TestDrive 'elsewhere') | Should -Be (Join-Path $TestDrive 'elsewhere')
    }

    It 'refuses the first path with a link, naming the link' {
        $linked = Join-Path $station 'Agent/linked'
        { Assert-NoReparsePoint -Paths @((Join-Path $station 'Agent/real'), '', "$linked/staging", $linked) } |
            Should -Throw -ExpectedMessage "NB-SETUP-INSTALL-002 Refusing $linked/staging because $linked above it is a link or reparse point."
        { Assert-NoReparsePoint -Paths @($linked) } | Should -Throw -ExpectedMessage "NB-SETUP-INSTALL-002 Refusing $linked because it is a link or reparse point."
        { Assert-NoReparsePoint -Paths @((Join-Path $station 'Agent/real'), (Join-Path $station 'Agent/config/bootstrap.json')) } | Should -Not -Throw
    }

    It 'copies into a real folder and never through a link' {
        Copy-IntoStation -Source (Join-Path $TestDrive 'outside.json') -Destination (Join-Path $station 'Agent/real/copied.json')
        Join-Path $station 'Agent/real/copied.json' | Should -Exist
        { Copy-IntoStation -Source (Join-Path $TestDrive 'outside.json') -Destination (Join-Path $station 'Agent/linked/copied.json') } |
            Should -Throw -ExpectedMessage 'NB-SETUP-INSTALL-002 *'
        Join-Path $outside 'copied.json' | Should -Not -Exist
    }

    It 'puts back no access list and no file through a link, and reports each' {
        $realFolder = Join-Path $station 'Agent/real'
        $kept = Join-Path $station 'Agent/config/bootstrap.json'
        $copies = Join-Path $TestDrive 'rollback'
        New-Item -ItemType Directory -Force -Path $copies | Out-Null
        Set-Content -LiteralPath (Join-Path $copies '0') -Value 'previous'
        Set-Content -LiteralPath (Join-Path $copies '1') -Value 'previous'
        $rollback.Acls.Clear(); $rollback.Files.Clear(); $rollback.Services.Clear()
        $rollback.Acls.Add([pscustomobject]@{ Path = (Join-Path $station 'Agent/linked/staging'); Sddl = 'D:PAI(A;OICI;FA;;;SY)' })
        $rollback.Acls.Add([pscustomobject]@{ Path = $realFolder; Sddl = 'D:PAI(A;OICI;FA;;;SY)' })
        $rollback.Files.Add([pscustomobject]@{ Path = (Join-Path $station 'Agent/config/linked.json'); Copy = (Join-Path $copies '0') })
        $rollback.Files.Add([pscustomobject]@{ Path = $kept; Copy = (Join-Path $copies '1') })
        $rollback.Folder = $null
        Mock Get-ServiceState { [pscustomobject]@{ Exists = $false; Running = $false } }
        Mock Get-Acl { [pscustomobject]@{ Path = $LiteralPath } | Add-Member -MemberType ScriptMethod -Name SetSecurityDescriptorSddlForm -Value { param($Sddl, $Sections) } -PassThru }
        Mock Set-Acl {}

        $problems = Restore-Station

        Should -Invoke Set-Acl -Times 1 -Exactly
        Should -Invoke Set-Acl -Times 1 -Exactly -ParameterFilter { $LiteralPath -eq $realFolder }
        (Get-Content -LiteralPath $kept) | Should -Be 'previous'
        (Get-Content -LiteralPath (Join-Path $TestDrive 'outside.json')) | Should -Be '{}'
        $problems | Should -HaveCount 2
        $problems[0] | Should -BeLike '*linked.json: NB-SETUP-INSTALL-002 *'
        $problems[1] | Should -BeLike '*staging: NB-SETUP-INSTALL-002 *'
    }
}

# The gate after the agent's -diagnose: the stub agent prints the diagnosis and ends with the
# exit code it is given, on a simulated station of its own.
Describe 'Test-AgentDiagnostics' {
    BeforeAll {
        Import-Module (Join-Path $PSScriptRoot 'fixtures/install/InstallTestHelpers.psm1') -Force
        $station = New-TestStation
        $savedRoot = $env:NORBANTIS_SIM_ROOT
        $env:NORBANTIS_SIM_ROOT = $station.Root
        $agent = Join-Path $TestDrive 'norbantis-agent.exe'
        Copy-Item (Get-InstallFixturePath 'stub-agent.sh') $agent

        # The step's console lines, or its failure's message.
        function Invoke-Gate {
            param([string]$Output, [int]$ExitCode, [switch]$WithProfile)
            Set-StubAgent $station 'diagnose.out' $Output
            Set-StubAgent $station 'diagnose.rc' ([string]$ExitCode)
            $lines = [System.Collections.Generic.List[string]]::new()
            $failure = $null
            try {
                Test-AgentDiagnostics -AgentExe $agent -BootstrapPath (Join-Path $TestDrive 'bootstrap.json') -AllowIncompleteDeviceConfig:(-not $WithProfile) 6>&1 |
                    ForEach-Object { $lines.Add([string]$_) }
            }
            catch { $failure = $_.Exception.Message }
            [pscustomobject]@{ Lines = $lines.ToArray(); Failure = $failure }
        }
    }

    AfterAll {
        $env:NORBANTIS_SIM_ROOT = $savedRoot
        Remove-TestStation $station
    }

    It 'handles <Name>' -ForEach $installCases.Gates {
        $result = Invoke-Gate -Output ((New-DiagnosisLine $Checks) + "`n") -ExitCode $ExitCode -WithProfile:$Profile

        if ($Passes) {
            $result.Failure | Should -BeNullOrEmpty
            $result.Lines -contains '[norbantis-client] Server device configuration still awaits the approved Smaart profile.' | Should -Be $Note
        }
        else {
            $result.Failure | Should -BeExactly "norbantis-agent -diagnose failed with exit code 1 checks=$FailedKeys"
        }
    }

    It 'fails without a JSON line' {
        $result = Invoke-Gate -Output "diagnosis unavailable`n" -ExitCode 1

        $result.Failure | Should -BeExactly 'norbantis-agent -diagnose returned no parseable JSON (exit code 1)'
    }

    It 'reads only the last line that begins with "{"' {
        $passing = New-DiagnosisLine @(, @('device_api_authentication', 'pass', 'ok'))
        $failing = New-DiagnosisLine @(, @('sqlite_wal', 'fail', 'wal missing'))

        $result = Invoke-Gate -Output "$passing`nnorbantis-agent: a note`n   $failing`ntrailing words`n" -ExitCode 1

        $result.Failure | Should -BeExactly 'norbantis-agent -diagnose failed with exit code 1 checks=sqlite_wal'
    }
}

# The conformance profile and the fixture it names, read before anything is copied; the files
# are in TestDrive.
Describe 'Install-ConformanceProfile' {
    BeforeAll {
        $payload = Join-Path $TestDrive 'payload'
        New-Item -ItemType Directory -Force -Path $payload | Out-Null
        Copy-Item (Join-Path $PSScriptRoot 'fixtures/install/smaart-wire-fixture.jsonl') $payload
        $target = Join-Path $TestDrive 'config/smaart-conformance-profile.json'

        function Write-TestProfile {
            param([AllowNull()][object]$FixtureFile, [switch]$WithoutEvidence)
            $document = if ($WithoutEvidence) { [ordered]@{ schemaVersion = 1 } } else { [ordered]@{ schemaVersion = 1; evidence = [ordered]@{ fixtureFile = $FixtureFile } } }
            $path = Join-Path $payload 'profile-case.json'
            Set-Content -LiteralPath $path -Value ($document | ConvertTo-Json -Depth 3)
            $path
        }

        # The message the step ends with, under the script's own strict settings.
        function Invoke-ProfileStep {
            param([string]$ProfilePath)
            Set-StrictMode -Version Latest
            $ErrorActionPreference = 'Stop'
            $ConformanceProfilePath = $ProfilePath
            try { Install-ConformanceProfile -TargetPath $target 6>$null | Out-Null }
            catch { return $_.Exception.Message }
            throw 'Install-ConformanceProfile did not fail'
        }
    }

    It 'refuses a fixture file of <Name> before copying anything' -ForEach $installCases.FixtureNames {
        Invoke-ProfileStep (Write-TestProfile $FixtureFile) | Should -BeExactly 'Conformance profile evidence.fixtureFile must be a local file name.'
        $target | Should -Not -Exist
    }

    It 'names <Name>' -ForEach @(
        @{ Name = 'a missing fixture'; Profile = { Write-TestProfile 'missing-fixture.jsonl' }; Message = 'Sanitized Smaart fixture not found: <payload>/missing-fixture.jsonl' }
        @{ Name = 'a missing profile'; Profile = { Join-Path $payload 'no-profile.json' }; Message = 'Smaart conformance profile not found: <payload>/no-profile.json' }
        @{ Name = 'a profile without evidence (strict mode)'; Profile = { Write-TestProfile $null -WithoutEvidence }; Message = "The property 'evidence' cannot be found on this object." }
    ) {
        # PowerShell's own message goes on with advice after the part that names the fault.
        Invoke-ProfileStep (& $Profile) | Should -BeLike ([WildcardPattern]::Escape($Message.Replace('<payload>', $payload)) + '*')
        $target | Should -Not -Exist
    }
}
