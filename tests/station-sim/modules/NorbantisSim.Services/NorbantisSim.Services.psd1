@{
    RootModule        = 'NorbantisSim.Services.psm1'
    ModuleVersion     = '1.0.0'
    GUID              = '20e241e3-b0b0-47ef-a844-7b09f861a9f6'
    Description       = 'Station simulator: New-Service over the simulated service manager (state/services).'
    RequiredModules   = @('NorbantisSim.Platform')
    FunctionsToExport = @('New-Service')
    CmdletsToExport   = @()
    VariablesToExport = @()
    AliasesToExport   = @()
}
