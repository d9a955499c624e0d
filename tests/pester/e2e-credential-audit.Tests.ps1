# The end-to-end scenarios' credential audit, without a station setup: a fleet state and a
# station folder made up in TestDrive. An audit that passes without having searched for every
# credential would hide a leak, so what it refuses to audit matters as much as what it finds.

BeforeAll {
    Import-Module (Join-Path $PSScriptRoot '../e2e/E2EStation.psm1') -Force

    function New-Enrollment([hashtable]$Changes = @{}) {
        $e = [ordered]@{ sessionId = 'ses_1'; deviceToken = 'nbdtk_token-1'; hmacSecret = 'hmac-1'; smaartPassword = 'smaart-1' }
        foreach ($name in $Changes.Keys) {
            if ($null -eq $Changes[$name]) { $e.Remove($name) } else { $e[$name] = $Changes[$name] }
        }
        [pscustomobject]$e
    }
}

Describe 'Get-EnrollmentCredentials' {
    It 'yields all three credentials of every enrollment' {
        $state = [pscustomobject]@{ enrollments = @((New-Enrollment), (New-Enrollment @{ sessionId = 'ses_2'; deviceToken = 'nbdtk_token-2'; hmacSecret = 'hmac-2'; smaartPassword = 'smaart-2' })) }
        $found = @(Get-EnrollmentCredentials $state)
        ($found | ForEach-Object { "$($_.Name)=$($_.Value)" }) | Should -Be @(
            'deviceToken=nbdtk_token-1', 'hmacSecret=hmac-1', 'smaartPassword=smaart-1',
            'deviceToken=nbdtk_token-2', 'hmacSecret=hmac-2', 'smaartPassword=smaart-2')
    }

    It 'refuses to audit when <Name>' -ForEach @(
        @{ Name = 'the device token is missing'; Changes = @{ deviceToken = $null }; Message = 'enrollment ses_1 has no deviceToken to audit' }
        @{ Name = 'the HMAC secret is empty'; Changes = @{ hmacSecret = '' }; Message = 'enrollment ses_1 has no hmacSecret to audit' }
        @{ Name = 'the Smaart password is missing'; Changes = @{ smaartPassword = $null }; Message = 'enrollment ses_1 has no smaartPassword to audit' }
        @{ Name = 'the Smaart password is empty'; Changes = @{ smaartPassword = '' }; Message = 'enrollment ses_1 has no smaartPassword to audit' }
    ) {
        $state = [pscustomobject]@{ enrollments = @((New-Enrollment $Changes)) }
        { Get-EnrollmentCredentials $state } | Should -Throw -ExpectedMessage $Message
    }

    It 'refuses to audit a second enrollment that lacks a credential' {
        $state = [pscustomobject]@{ enrollments = @((New-Enrollment), (New-Enrollment @{ sessionId = 'ses_2'; hmacSecret = $null })) }
        { Get-EnrollmentCredentials $state } | Should -Throw -ExpectedMessage 'enrollment ses_2 has no hmacSecret to audit'
    }

    It 'refuses a state <Name>' -ForEach @(
        @{ Name = 'without enrollments'; State = [pscustomobject]@{ enrollments = @() } }
        @{ Name = 'without the enrollments member'; State = [pscustomobject]@{ origin = 'https://localhost' } }
    ) {
        { Get-EnrollmentCredentials $State } | Should -Throw -ExpectedMessage 'the server issued no credentials to audit'
    }
}

Describe 'Find-CredentialLeaks' {
    BeforeAll {
        $script:Station = [pscustomobject]@{ Root = (Join-Path $TestDrive 'station'); AgentData = (Join-Path $TestDrive 'station/ProgramData/Norbantis/Agent') }
        $script:Fleet = [pscustomobject]@{ StateFile = (Join-Path $TestDrive 'fleet-state.json') }
        $script:Quiet = [pscustomobject]@{ Stdout = 'Setup complete.'; Stderr = '' }
    }

    BeforeEach {
        Remove-Item -LiteralPath $script:Station.Root -Recurse -Force -ErrorAction SilentlyContinue
        New-Item -ItemType Directory -Force -Path (Join-Path $script:Station.AgentData 'config') | Out-Null
        Set-Content -LiteralPath (Join-Path $script:Station.AgentData 'config/agent-secrets.json') -Value 'nbdtk_token-1 hmac-1 smaart-1'
        Set-Content -LiteralPath (Join-Path $script:Station.AgentData 'config/bootstrap.json') -Value '{"deviceId":"dev-1"}'
        Set-Content -LiteralPath $script:Fleet.StateFile -Value (@{ enrollments = @((New-Enrollment)) } | ConvertTo-Json -Depth 4)
    }

    Context 'a station that keeps its credentials in the secret store' {
        It 'finds nothing' {
            @(Find-CredentialLeaks $script:Station $script:Fleet $script:Quiet) | Should -BeNullOrEmpty
        }
    }

    Context 'a credential outside the secret store' {
        It 'names the credential and the file' {
            $log = Join-Path $script:Station.Root 'state/commands.log'
            New-Item -ItemType Directory -Force -Path (Split-Path -Parent $log) | Out-Null
            Set-Content -LiteralPath $log -Value 'powershell.exe -SmaartApiPassword smaart-1'
            @(Find-CredentialLeaks $script:Station $script:Fleet $script:Quiet) | Should -Be @("smaartPassword in $([IO.Path]::GetFullPath($log))")
        }

        It 'names a credential kept as UTF-16, as the registry keeps text' {
            $registry = Join-Path $script:Station.Root 'wineprefix/user.reg'
            New-Item -ItemType Directory -Force -Path (Split-Path -Parent $registry) | Out-Null
            [IO.File]::WriteAllBytes($registry, [Text.Encoding]::Unicode.GetBytes('"Token"="hmac-1"'))
            @(Find-CredentialLeaks $script:Station $script:Fleet $script:Quiet) | Should -Be @("hmacSecret in $([IO.Path]::GetFullPath($registry))")
        }

        # Wine saves a binary registry value as a list of hexadecimal bytes, wrapped over lines
        # ending in a backslash; REG_EXPAND_SZ and the other types as "hex(N):" lists of their
        # bytes, text in UTF-16.
        It 'names a credential kept as a <Kind> value in wine''s registry file, wrapped over lines' -ForEach @(
            @{ Kind = 'binary'; Prefix = 'hex:'; Bytes = { param($v) [Text.Encoding]::UTF8.GetBytes($v) } }
            @{ Kind = 'REG_EXPAND_SZ'; Prefix = 'hex(2):'; Bytes = { param($v) [Text.Encoding]::Unicode.GetBytes($v + "`0") } }
        ) {
            $bytes = [byte[]](@(0, 1, 2, 3, 4) + @(& $Bytes 'nbdtk_token-1') + @(0, 0, 0))
            $hex = @($bytes | ForEach-Object { $_.ToString('x2') })
            # Eight bytes to a line, so that the credential's bytes are split over lines.
            $lines = for ($i = 0; $i -lt $hex.Count; $i += 8) { ($hex[$i..([Math]::Min($i + 7, $hex.Count - 1))] -join ',') }
            $value = "`"Blob`"=$Prefix" + ($lines -join ",\`n  ")
            $registry = Join-Path $script:Station.Root 'wineprefix/system.reg'
            New-Item -ItemType Directory -Force -Path (Split-Path -Parent $registry) | Out-Null
            Set-Content -LiteralPath $registry -Value @('WINE REGISTRY Version 2', ';; All keys relative to \\Machine', '',
                '[Software\\Probe] 1734240000', '#time=1db4ed2a8c1f3e0', $value, '')
            # Neither the text nor the UTF-16 search can see it.
            (Get-Content -Raw $registry).Contains('nbdtk_token-1') | Should -BeFalse
            (Get-Content -Raw $registry) | Should -Match '\\\n  '
            @(Find-CredentialLeaks $script:Station $script:Fleet $script:Quiet) | Should -Be @("deviceToken in $([IO.Path]::GetFullPath($registry))")
        }

        It 'passes over files written before -Since, and only those' {
            $old = Join-Path $script:Station.Root 'old.log'
            $new = Join-Path $script:Station.Root 'new.log'
            Set-Content -LiteralPath $old, $new -Value 'nbdtk_token-1'
            (Get-Item -LiteralPath $old).LastWriteTimeUtc = [DateTime]::UtcNow.AddHours(-1)
            $since = [DateTime]::UtcNow.AddMinutes(-1)
            @(Find-CredentialLeaks $script:Station $script:Fleet $script:Quiet -Since $since) | Should -Be @("deviceToken in $([IO.Path]::GetFullPath($new))")
        }

        It 'does not follow links out of the station' {
            $outside = Join-Path $TestDrive 'outside'
            New-Item -ItemType Directory -Force -Path $outside | Out-Null
            Set-Content -LiteralPath (Join-Path $outside 'device') -Value 'smaart-1'
            New-Item -ItemType SymbolicLink -Path (Join-Path $script:Station.Root 'com1') -Target (Join-Path $outside 'device') | Out-Null
            New-Item -ItemType SymbolicLink -Path (Join-Path $script:Station.Root 'z') -Target $outside | Out-Null
            @(Find-CredentialLeaks $script:Station $script:Fleet $script:Quiet) | Should -BeNullOrEmpty
        }

        It 'names a credential on the console' {
            $run = [pscustomobject]@{ Stdout = ''; Stderr = 'failed with token nbdtk_token-1' }
            @(Find-CredentialLeaks $script:Station $script:Fleet $run) | Should -Be @('deviceToken on the console')
        }
    }

    Context 'a fleet state with a credential missing' {
        It 'fails instead of passing the audit' {
            Set-Content -LiteralPath $script:Fleet.StateFile -Value (@{ enrollments = @((New-Enrollment @{ hmacSecret = '' })) } | ConvertTo-Json -Depth 4)
            { Find-CredentialLeaks $script:Station $script:Fleet $script:Quiet } | Should -Throw -ExpectedMessage 'enrollment ses_1 has no hmacSecret to audit'
        }
    }
}
