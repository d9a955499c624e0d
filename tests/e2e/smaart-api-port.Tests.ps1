# A program that holds the Smaart API port through a whole setup: the setup's elevated
# diagnostics must tell it nothing, the Smaart API password least of all. The port is fixed,
# so CTest runs this file in a network namespace of its own (in-own-network.sh), where the
# listener meets no other scenario's setup.

BeforeAll {
    Import-Module (Join-Path $PSScriptRoot 'E2EStation.psm1') -Force
    $script:Build = Get-E2EBuild
}

Describe 'A setup while another program listens on the Smaart API port' {
    BeforeAll {
        $fleet = Start-DevFleet
        $station = New-E2EStation 'smaart-port' $fleet.Ca
        $captureFolder = Join-Path $station.Root 'Users/Public'
        New-Item -ItemType Directory -Path $captureFolder -Force | Out-Null
        $port = Start-SmaartPortListener (Join-Path $captureFolder 'smaart-port.log')
        try { $run = Invoke-SetupRun $station $fleet }
        finally { $received = Stop-SmaartPortListener $port }
    }
    AfterAll { Remove-E2EStation $station; Stop-DevFleet $fleet }

    It 'fails the installation at the diagnostics gate on the Smaart check' {
        $run.ExitCode | Should -Be 1
        $run.Stdout + $run.Stderr | Should -Match 'checks=smaart_process_loopback_websocket'
        $run.StderrLines[-2] | Should -Be 'NB-SETUP-001: NB-SETUP-INSTALL-001 Installer fehlgeschlagen: exit status 1'
    }
    It 'tells the listener nothing: not even a connection' {
        $received.Messages | Should -BeNullOrEmpty
        $received.Connections | Should -Be 0
    }
    It 'leaves no credential outside the protected secret store, the listener''s record included' {
        @(Find-CredentialLeaks $station $fleet $run) | Should -BeNullOrEmpty
    }
}
