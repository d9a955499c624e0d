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
