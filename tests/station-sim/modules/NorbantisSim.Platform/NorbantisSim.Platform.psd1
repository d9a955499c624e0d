@{
    RootModule        = 'NorbantisSim.Platform.psm1'
    ModuleVersion     = '1.0.0'
    GUID              = '31528986-4dda-4184-9800-cb6cf3a10401'
    Description       = 'Station simulator: shared helpers and the New-Object dispatcher for Windows-only objects.'
    FunctionsToExport = @('New-Object', 'Get-NorbantisSimRoot', 'Get-NorbantisSimServiceDirectory',
                          'ConvertTo-NorbantisSimServiceSid', 'Write-NorbantisSimFile')
    CmdletsToExport   = @()
    VariablesToExport = @()
    AliasesToExport   = @()
}
