@{
    RootModule        = 'NorbantisSim.Shell.psm1'
    ModuleVersion     = '1.0.0'
    GUID              = 'c327c89a-c005-4193-8398-f0c4fde9d3ba'
    Description       = 'Station simulator: the Windows Script Host shell object (WScript.Shell) for shortcuts.'
    RequiredModules   = @('NorbantisSim.Platform')
    FunctionsToExport = @('New-NorbantisSimWScriptShell')
    CmdletsToExport   = @()
    VariablesToExport = @()
    AliasesToExport   = @()
    PrivateData       = @{
        NorbantisSim = @{
            ComFactories = @{ 'WScript.Shell' = 'New-NorbantisSimWScriptShell' }
        }
    }
}
