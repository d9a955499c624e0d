# The station setup scenarios of StationSetupScenarios.psd1 as each end-to-end suite runs them,
# and the checks that every side makes of a scenario's run.
#
# A side's station adapter (E2EStation.psm1 for the simulator, WineStation.psm1 for wine)
# implements, under the same names:
#   New-Station $Scenario $Fleet            a fresh station as the scenario wants it
#   Invoke-StationSetup $Station $Fleet $Scenario [-First]
#                                           the setup program run as an administrator would, with
#                                           the scenario's operator (-First: the run before the
#                                           one the scenario looks at); ExitCode, Stdout, Stderr,
#                                           StdoutLines, StderrLines, VerificationUrl, Seconds
#   Get-StationResult $Station              setup-result.json: Raw (its text) and Value
#   Assert-StationLeft $Station $Scenario $DeviceId   what the scenario's Leaves says
#   Assert-NoBrowser $Station               the station's browser opened no page
#   Find-StationLeaks $Station $Fleet $Runs every place a credential leaked to (the audit; under
#                                           wine it ends the station's programs first)
#   Remove-Station $Station

Set-StrictMode -Version Latest

$script:Table = Import-PowerShellDataFile -LiteralPath (Join-Path $PSScriptRoot 'StationSetupScenarios.psd1')

# The scenarios that a side runs, one item a run (each display language of a simulated
# station is a run of its own), ready for Pester's -ForEach: the table's fields, filled in,
# plus Name (the scenario's title as the side names it), Language, Version (the version of
# the setup program whose run is looked at), RecordedState and Scenario (the item itself). -Lane picks the simulator's lane ('' for the scenarios
# with none).
function Get-StationSetupScenarios([ValidateSet('sim', 'wine')][string]$Side, [string]$Lane) {
    foreach ($s in $script:Table.Scenarios) {
        if ($Side -notin $s.Sides) { continue }
        if ($PSBoundParameters.ContainsKey('Lane') -and [string]$s['Lane'] -ne $Lane) { continue }
        $languages = @(if ($Side -eq 'sim' -and $s.ContainsKey('Languages')) { $s.Languages } else { $null })
        foreach ($language in $languages) {
            $item = @{
                Lane = ''; FleetArguments = @(); NoConsoleUser = $false; SetupFirst = $null; Stdout = $null; Stderr = $null
                StdoutLacks = @(); Result = $null; Leaves = $null; Server = @{}; NoBrowser = $false
            }
            foreach ($k in $s.Keys) { $item[$k] = $s[$k] }
            $item.Language = $language
            $item.Version = if ($null -ne $s['SetupFirst'] -and $s.SetupFirst['NextRelease']) { '0.2.1' } else { '0.2.0' }
            $item.RecordedState = if ($null -ne $item.Result) { $item.Result.State } else { $null }
            # The item itself, for the checks that take the whole scenario.
            $item.Scenario = $item
            $item.Name = if ($Side -eq 'wine') { "$($s.Title), under wine" }
                         elseif ($s.ContainsKey('Languages')) { "$($s.Title), on a station in $language" }
                         else { $s.Title }
            $item
        }
    }
}

# One of the table's texts, its placeholders filled in from Values.
function Get-SetupText([string]$Name, [hashtable]$Values = @{}) {
    Expand-Line "{$Name}" $Values
}

function Expand-Line([string]$Line, [hashtable]$Values) {
    for ($i = 0; $i -lt 3 -and $Line -match '\{\w+\}'; $i++) {
        $Line = [regex]::Replace($Line, '\{(\w+)\}', {
                param($m)
                $name = $m.Groups[1].Value
                if ($Values.ContainsKey($name)) { [string]$Values[$name] }
                elseif ($script:Table.Texts.ContainsKey($name)) { $script:Table.Texts[$name] }
                else { throw "no text or value named $name" }
            })
    }
    $Line
}

# Holds the lines of one console stream against the table's pattern for it (see the .psd1).
function Assert-ConsoleLines([string[]]$Actual, [object[]]$Expected, [hashtable]$Values, [string]$Stream) {
    $lines = @($Expected | ForEach-Object { if ($_ -eq '...') { $_ } else { Expand-Line $_ $Values } })
    $because = "$Stream read:`n$($Actual -join "`n")"
    $gap = [array]::IndexOf($lines, '...')
    $head = @(if ($gap -lt 0) { $lines } else { $lines | Select-Object -First $gap })
    $tail = @(if ($gap -ge 0) { $lines | Select-Object -Skip ($gap + 1) })
    if ($gap -lt 0) { $Actual.Count | Should -Be $lines.Count -Because $because }
    else { $Actual.Count | Should -BeGreaterOrEqual ($head.Count + $tail.Count) -Because $because }
    $at = 0
    foreach ($want in $head + $tail) {
        $index = if ($at -lt $head.Count) { $at } else { $Actual.Count - $tail.Count + ($at - $head.Count) }
        if ($want.StartsWith('like:')) { $Actual[$index] | Should -BeLikeExactly $want.Substring(5) -Because $because }
        else { $Actual[$index] | Should -BeExactly $want -Because $because }
        $at++
    }
}

# The run's exit code and console, as the scenario expects them. The console never shows the
# verification page's address: the setup code is what an operator types.
function Assert-ScenarioConsole($Scenario, $Run, $Enrollment) {
    $values = @{ Version = $Scenario.Version; UserCode = if ($null -ne $Enrollment) { $Enrollment.userCode } else { '' } }
    $Run.ExitCode | Should -Be $Scenario.ExitCode -Because $Run.Stderr
    if ($null -ne $Scenario.Stdout) { Assert-ConsoleLines $Run.StdoutLines $Scenario.Stdout $values 'standard output' }
    if ($null -ne $Scenario.Stderr) {
        if ($Scenario.Stderr.Count -eq 0) { $Run.Stderr | Should -BeNullOrEmpty }
        else { Assert-ConsoleLines $Run.StderrLines $Scenario.Stderr $values 'standard error' }
    }
    foreach ($line in $Scenario.StdoutLacks) { $Run.StdoutLines | Should -Not -Contain (Expand-Line $line $values) }
    $Run.Stdout | Should -Not -Match 'activate\?code='
}

# setup-result.json as the setup program writes it: these members in this order, the state, the
# device id of the enrollment (or none), the error text (or no "error" member), the setup's
# version and the time of the record, two-space indented without a final line feed.
function Assert-ScenarioResult($Scenario, $Result, $Enrollment) {
    $want = $Scenario.Result
    $deviceId = if ($want.Enrolled) { $Enrollment.deviceId } else { '' }
    $names = if ($want.ContainsKey('Error')) { @('deviceId', 'error', 'schemaVersion', 'state', 'updatedAt', 'version') }
             else { @('deviceId', 'schemaVersion', 'state', 'updatedAt', 'version') }
    @($Result.Value.PSObject.Properties.Name) | Should -Be $names
    $Result.Value.deviceId | Should -BeExactly $deviceId
    if ($want.ContainsKey('Error')) { $Result.Value.error | Should -BeExactly $want.Error }
    $Result.Value.schemaVersion | Should -Be 1
    $Result.Value.state | Should -BeExactly $want.State
    $Result.Value.version | Should -BeExactly $Scenario.Version
    $Result.Value.updatedAt | Should -Match '^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$'
    $Result.Raw.StartsWith("{`n  `"deviceId`": ") | Should -BeTrue
    $Result.Raw | Should -Not -Match "`n$"
}

# What the server holds of the enrollment the scenario looks at.
function Assert-ScenarioEnrollment($Scenario, $Enrollment) {
    $want = $Scenario.Server
    if ($want.ContainsKey('Status')) {
        $Enrollment.status | Should -Be $want.Status
        if ($want.Status -eq 'consumed') { $Enrollment.inventory.architecture | Should -Be 'amd64' }
    }
    switch ($want['Polls']) {
        'Zero' { $Enrollment.polls | Should -Be 0 }
        'Some' { $Enrollment.polls | Should -BeGreaterThan 0 }
    }
}

# Whether the scenario's server issued credentials that the audit then searches for: every
# scenario in which the operator assigns the station.
function Test-ScenarioIssuesCredentials($Scenario) { $Scenario.Operator -ne 'None' }

Export-ModuleMember -Function Get-StationSetupScenarios, Get-SetupText, Assert-ScenarioConsole, Assert-ScenarioResult,
    Assert-ScenarioEnrollment, Test-ScenarioIssuesCredentials
