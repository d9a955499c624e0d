# Windows PowerShell 5.1 reads a script without a byte-order mark in the ANSI code page of the
# station (Windows-1252 on a German one), so any byte above 127 would change its meaning there:
# the two scripts that run on the station stay pure ASCII, without a byte-order mark.

Describe 'The station''s PowerShell scripts' {
    It '<Name> is pure ASCII' -ForEach @(
        @{ Name = 'install-windows-client.ps1' }
        @{ Name = 'configure-windows-power.ps1' }
    ) {
        $path = Join-Path $PSScriptRoot "../../scripts/$Name"
        $bytes = [IO.File]::ReadAllBytes($path)
        $bytes.Count | Should -BeGreaterThan 0
        $lines = [IO.File]::ReadAllLines($path, [Text.Encoding]::Latin1)
        $offending = for ($i = 0; $i -lt $lines.Count; $i++) {
            if ($lines[$i] -match '[^\x00-\x7f]') { "line $($i + 1): $($lines[$i].Trim())" }
        }
        @($offending) | Should -BeNullOrEmpty
        @($bytes | Where-Object { $_ -gt 127 }).Count | Should -Be 0
    }
}

# The scripts run elevated with the environment of the administrator's session: a system
# program is started by its full path in the system folder, never looked up on PATH. A name of
# a system program may therefore only be handed to the function that builds that path
# (Get-SystemProgramPath) or joined to the system folder (Join-Path); used as a command or as
# a program argument anywhere else, it would be looked up.
Describe 'The station''s PowerShell scripts and the system programs' {
    It '<Name> names a system program only to build its path in the system folder' -ForEach @(
        @{ Name = 'install-windows-client.ps1'; Expected = @('icacls.exe', 'sc.exe') }
        @{ Name = 'configure-windows-power.ps1'; Expected = @('powercfg.exe') }
    ) {
        $system = @('sc', 'icacls', 'powercfg', 'certutil', 'reg', 'cmd', 'netsh', 'schtasks', 'takeown', 'whoami', 'rundll32', 'wevtutil', 'clip', 'powershell')
        $names = @($system) + @($system | ForEach-Object { "$_.exe" })
        $tokens = $null
        $errors = $null
        $ast = [System.Management.Automation.Language.Parser]::ParseFile((Join-Path $PSScriptRoot "../../scripts/$Name"), [ref]$tokens, [ref]$errors)
        $errors | Should -BeNullOrEmpty
        $offending = [System.Collections.Generic.List[string]]::new()
        $built = [System.Collections.Generic.List[string]]::new()
        $strings = $ast.FindAll({ param($node) $node -is [System.Management.Automation.Language.StringConstantExpressionAst] }, $true)
        foreach ($string in $strings) {
            if ($names -notcontains $string.Value) { continue }
            $command = $string.Parent
            $builder = $command -is [System.Management.Automation.Language.CommandAst] -and
                $command.CommandElements[0] -ne $string -and @('Get-SystemProgramPath', 'Join-Path') -contains $command.GetCommandName()
            if ($builder) { $built.Add($string.Value.ToLowerInvariant()) }
            else { $offending.Add("line $($string.Extent.StartLineNumber): $($command.Extent.Text)") }
        }
        @($offending) | Should -BeNullOrEmpty
        @($built | Sort-Object -Unique) | Should -Be $Expected
    }
}
