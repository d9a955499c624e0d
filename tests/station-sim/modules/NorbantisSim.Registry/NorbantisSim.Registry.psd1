@{
    RootModule        = 'NorbantisSim.Registry.psm1'
    ModuleVersion     = '1.0.0'
    GUID              = '6f0d7a52-3c1e-4b8e-9a57-2d4f1c9e8b31'
    Author            = 'Norbantis'
    Description       = 'Station simulator: the HKLM registry keys and values the station scripts read and write, kept in the simulator state.'
    PowerShellVersion = '7.0'
    FunctionsToExport = @('Get-ItemProperty', 'Test-Path', 'New-Item', 'New-ItemProperty')
    CmdletsToExport   = @()
    VariablesToExport = @()
    AliasesToExport   = @()
}
