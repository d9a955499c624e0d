@{
    RootModule        = 'NorbantisSim.Acl.psm1'
    ModuleVersion     = '1.0.0'
    GUID              = 'bb669210-cf0a-4c5a-ac3b-4e82ec210f48'
    Description       = 'Station simulator: file-system access lists (Get-Acl, Set-Acl) and account-to-SID translation.'
    RequiredModules   = @('NorbantisSim.Platform')
    FunctionsToExport = @('Get-Acl', 'Set-Acl', 'New-NorbantisSimNTAccount', 'Get-NorbantisSimAclRecord')
    CmdletsToExport   = @()
    VariablesToExport = @()
    AliasesToExport   = @()
    PrivateData       = @{
        NorbantisSim = @{
            TypeFactories = @{ 'System.Security.Principal.NTAccount' = 'New-NorbantisSimNTAccount' }
        }
    }
}
