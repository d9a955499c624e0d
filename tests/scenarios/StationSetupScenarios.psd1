# The station setups that both end-to-end suites run: on the station simulator
# (tests/e2e/station-setup.Tests.ps1, E2EStation.psm1) and under wine
# (tests/wine/station-setup.Tests.ps1, WineStation.psm1). StationSetupScenarios.psm1 reads this
# table and holds the checks every side makes of it; each suite adds the checks only its side
# can make.
#
# A scenario:
#   Key        short name: the station's folder and the timing line carry it
#   Title      what happens, as the suites name it
#   Sides      the sides that run it (sim, wine); WhyNotWine / WhyNotSim say why one does not
#   Lane       the simulator's lane (tests/e2e/CMakeLists.txt): 'a', or none for the last lane
#   Languages  the display languages of the simulated stations it runs on (en-US by default);
#              wine's stations have wine's own
#   FleetArguments  the development fleet server's extra arguments (its misbehaviours)
#   NoConsoleUser   nobody is signed in at the station's console
#   SetupFirst a setup run that succeeds before the one the scenario looks at; NextRelease
#              makes the later run the 0.2.1 build's
#   Operator   Browser: opens the verification page once the station's browser has it;
#              None: never completes the assignment; SetupCode: enters the console's setup code
#              on the fleet's page without waiting for a browser; IncompleteConfig: as Browser,
#              after giving the server an incomplete device configuration for the station
#   ExitCode   the setup program's exit code
#   Stdout, Stderr  the console's lines, in order: '{Name}' stands for a text of Texts or the
#              run's value ({UserCode}, {Version}); 'like:' starts a wildcard pattern; '...' is
#              any number of lines. Absent: not checked here.
#   StdoutLacks     lines that must not appear
#   Result     setup-result.json: State, Enrolled (the device id is the enrollment's; else
#              empty) and Error (absent: no "error" member)
#   Leaves     what the station holds afterwards: Installed (the whole installation),
#              Nothing (no installation, no trust import, no service), Undone (the failed
#              installation took back its service, task and power change)
#   Server     what the server holds of the enrollment looked at: Status, and Polls (Zero or Some)
#   NoBrowser  the station's browser opens no page
@{
    Texts     = @{
        Banner        = 'Norbantis Setup {Version}'
        BrowserNotice = 'Browser-Anmeldung wird geöffnet.'
        SetupCode     = 'Einrichtungscode: {UserCode}'
        Assignment    = 'Zuordnung empfangen: Development Park / Main Stage / Development Station'
        Closing       = 'Norbantis ist eingerichtet. Dieses Fenster schließt automatisch.'
        Hint          = 'Dieser Fehler kann vollständig in Codex kopiert werden.'
    }

    Scenarios = @(
        @{
            Key        = 'clean'
            Title      = 'A clean first setup'
            Sides      = @('sim', 'wine')
            Lane       = 'a'
            # German stations are the station software's normal case: Windows prints the
            # service manager's labels in its display language there.
            Languages  = @('en-US', 'de-DE')
            Operator   = 'Browser'
            ExitCode   = 0
            Stdout     = @('{Banner}', '{BrowserNotice}', '{SetupCode}', '{Assignment}', 'like:`[norbantis-client`] *', '...', '{Closing}')
            Stderr     = @()
            Result     = @{ State = 'ready'; Enrolled = $true }
            Leaves     = 'Installed'
            Server     = @{ Status = 'consumed' }
        }
        @{
            Key        = 'again'
            Title      = 'A second setup, of a newer build, on the installed station'
            Sides      = @('sim')
            WhyNotWine = 'the wine stations carry one build of the programs; the update path of the scripts is proven on the simulator'
            Lane       = 'a'
            SetupFirst = @{ NextRelease = $true }
            Operator   = 'Browser'
            ExitCode   = 0
            Stdout     = @('{Banner}', '...', '{Closing}')
            Result     = @{ State = 'ready'; Enrolled = $true }
            Leaves     = 'Installed'
        }
        @{
            Key        = 'same'
            Title      = 'The same build set up again while its agent runs'
            Sides      = @('sim')
            WhyNotWine = 'the repair of a running installation is the installation script''s, which the wine stations replace with a stand-in'
            Languages  = @('en-US', 'de-DE')
            SetupFirst = @{}
            Operator   = 'Browser'
            ExitCode   = 0
            Stdout     = @('...', '{Closing}')
            Result     = @{ State = 'ready'; Enrolled = $true }
            Leaves     = 'Installed'
        }
        @{
            Key        = 'refused'
            Title      = 'The server refusing the start'
            Sides      = @('sim', 'wine')
            FleetArguments = @('-misbehave', 'start-refuse=NB-ENR-009:403')
            Operator   = 'None'
            ExitCode   = 1
            Stdout     = @('{Banner}')
            Stderr     = @('NB-SETUP-001: NB-ENR-009 refused by the development fleet server', '{Hint}')
            Result     = @{ State = 'failed'; Enrolled = $false; Error = 'NB-ENR-009 refused by the development fleet server' }
            Leaves     = 'Nothing'
            NoBrowser  = $true
        }
        # Nobody is signed in at the console, so there is no desktop shell to open the page as
        # the user: the elevated setup opens no browser of its own and goes on polling; the
        # operator enters the setup code from the console on the fleet's page. The session task
        # then needs the console user the station lacks.
        @{
            Key        = 'nobody'
            Title      = 'A setup on a station nobody is signed in to'
            Sides      = @('sim')
            WhyNotWine = 'wine always has its one user signed in with its desktop shell'
            NoConsoleUser = $true
            Operator   = 'SetupCode'
            ExitCode   = 1
            Stdout     = @('{Banner}', '{BrowserNotice}', '{SetupCode}', '{Assignment}', '...')
            Stderr     = @('like:NB-SETUP-001: *interactive console user unavailable*', '...')
            NoBrowser  = $true
            Server     = @{ Polls = 'Some' }
        }
        @{
            Key        = 'expired'
            Title      = 'The setup code expiring'
            Sides      = @('sim', 'wine')
            FleetArguments = @('-misbehave', 'expired-code')
            Operator   = 'None'
            ExitCode   = 1
            Stdout     = @('{Banner}', '{BrowserNotice}', '{SetupCode}')
            Stderr     = @('NB-SETUP-001: NB-SETUP-ENR-005 setup code expired', '{Hint}')
            Result     = @{ State = 'failed'; Enrolled = $false; Error = 'NB-SETUP-ENR-005 setup code expired' }
            Leaves     = 'Nothing'
            # An expired code is never polled.
            Server     = @{ Polls = 'Zero' }
        }
        # The operator assigns the station while the server holds no complete device
        # configuration for it: the agent's diagnostics then report device_config_incomplete,
        # which the installation script accepts only for a station without a profile.
        @{
            Key        = 'gate'
            Title      = 'The installation script failing its diagnostics gate'
            Sides      = @('sim')
            WhyNotWine = 'the diagnostics gate is the installation script''s, which the wine stations replace with a stand-in'
            Lane       = 'a'
            Operator   = 'IncompleteConfig'
            ExitCode   = 1
            Stdout     = @('{Banner}', '{BrowserNotice}', '{SetupCode}', '{Assignment}', '...')
            StdoutLacks = @('{Closing}')
            Stderr     = @('...', 'NB-SETUP-001: NB-SETUP-INSTALL-001 Installer fehlgeschlagen: exit status 1', '{Hint}')
            Result     = @{ State = 'failed'; Enrolled = $false; Error = 'NB-SETUP-INSTALL-001 Installer fehlgeschlagen: exit status 1' }
            Leaves     = 'Undone'
            Server     = @{ Status = 'delivered' }
        }
        @{
            Key        = 'ack'
            Title      = 'The acknowledgement refused after a full installation'
            Sides      = @('sim')
            WhyNotWine = 'the acknowledgement follows the installation, which under wine takes minutes more of every run; its code is the same in both builds'
            Lane       = 'a'
            FleetArguments = @('-misbehave', 'ack-refuse=NB-ENR-010:409')
            Operator   = 'Browser'
            ExitCode   = 1
            StdoutLacks = @('{Closing}')
            Stderr     = @('NB-SETUP-001: NB-SETUP-ACK-001 Installation fertig, Bestätigung fehlgeschlagen: NB-ENR-010 refused by the development fleet server', '{Hint}')
            Result     = @{ State = 'failed'; Enrolled = $false; Error = 'NB-SETUP-ACK-001 Installation fertig, Bestätigung fehlgeschlagen: NB-ENR-010 refused by the development fleet server' }
            # A failure after the installation does not undo it.
            Leaves     = 'Installed'
            Server     = @{ Status = 'delivered' }
        }
        @{
            Key        = 'tampered'
            Title      = 'A tampered envelope'
            Sides      = @('wine')
            WhyNotSim  = 'the envelope is opened through CNG only in the Windows build; the host build''s opening is proven by its unit tests'
            FleetArguments = @('-misbehave', 'tamper-envelope')
            Operator   = 'Browser'
            ExitCode   = 1
            Stdout     = @('{Banner}', '{BrowserNotice}', '{SetupCode}')
            Stderr     = @('NB-SETUP-001: NB-SETUP-SEC-005 bootstrap authentication failed', '{Hint}')
            Result     = @{ State = 'failed'; Enrolled = $false; Error = 'NB-SETUP-SEC-005 bootstrap authentication failed' }
            Leaves     = 'Nothing'
            Server     = @{ Status = 'delivered' }
        }
    )
}
