# The checks that both end-to-end suites make of every scenario of the table
# (StationSetupScenarios.psd1). A suite dot-sources this file in its BeforeDiscovery and calls
# Add-StationSetupChecks in the Describe block of a scenario: the checks become tests of that
# block, made for what the scenario expects. They read the block's data ($Scenario and its
# fields) and what its BeforeAll left: $station, $run and $enrollment (the enrollment the
# scenario looks at), and for a scenario that sets up first $first and $firstEnrollment. The
# station adapter's commands (see StationSetupScenarios.psm1) do what differs between sides.
# A file to dot-source, not a module: the tests' script blocks must see the block's variables.

function Add-StationSetupChecks {
    It 'ends with exit code <ExitCode> and the console the scenario shows' {
        Assert-ScenarioConsole $Scenario $run $enrollment
    }
    if ($null -ne $SetupFirst) {
        It 'succeeded the first time, and the second as a new enrollment' {
            $first.ExitCode | Should -Be 0 -Because $first.Stderr
            $enrollment.deviceId | Should -Not -Be $firstEnrollment.deviceId
        }
    }
    if ($null -ne $Result) {
        It 'records "<RecordedState>" in setup-result.json' {
            Assert-ScenarioResult $Scenario (Get-StationResult $station) $enrollment
        }
    }
    if ($null -ne $Leaves) {
        It 'leaves the station: <Leaves>' {
            Assert-StationLeft $station $Scenario $enrollment.deviceId
        }
    }
    if ($NoBrowser) {
        It 'opens no browser' {
            Assert-NoBrowser $station
        }
    }
    if ($Server.Count) {
        It 'leaves the enrollment on the server as the scenario ends it' {
            Assert-ScenarioEnrollment $Scenario $enrollment
        }
    }
}
