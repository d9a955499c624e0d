# Runs one Pester test file (or folder) and exits non-zero when any test failed, so that
# CTest can treat every Pester file as one test.
param(
    [Parameter(Mandatory = $true)][string]$Path,
    # Only the tests whose full name matches (wildcards), e.g. one scenario.
    [string[]]$FullName,
    # Only the blocks with one of these tags, or all but those (the lanes of the end-to-end
    # scenarios).
    [string[]]$Tag,
    [string[]]$ExcludeTag
)
$ErrorActionPreference = 'Stop'

$pester = $env:NORBANTIS_PESTER_MODULE
if (-not $pester) {
    $pester = Join-Path $HOME '.nuget/packages/pester/5.7.1/tools/Pester.psd1'
}
Import-Module $pester -MinimumVersion 5.5 -Force

$config = New-PesterConfiguration
$config.Run.Path = $Path
$config.Run.PassThru = $true
if ($FullName) { $config.Filter.FullName = $FullName }
if ($Tag) { $config.Filter.Tag = $Tag }
if ($ExcludeTag) { $config.Filter.ExcludeTag = $ExcludeTag }
$config.Output.Verbosity = 'Detailed'
$result = Invoke-Pester -Configuration $config
"Pester: $($result.PassedCount) passed, $($result.FailedCount) failed, $($result.SkippedCount) skipped"
if ($result.FailedCount -gt 0 -or $result.Result -ne 'Passed') { exit 1 }
exit 0
