@{
    RootModule        = 'NorbantisSim.ScheduledTasks.psm1'
    ModuleVersion     = '1.0.0'
    GUID              = '3b7e9d14-6a2f-4e8c-b5d1-9f0a2c4e6b83'
    Author            = 'Norbantis'
    Description       = 'Station simulator: the Task Scheduler cmdlets (ScheduledTasks module) and Get-CimInstance Win32_ComputerSystem, over the simulator state (state/tasks, state/console-user).'
    PowerShellVersion = '7.0'
    FunctionsToExport = @('Get-CimInstance', 'New-ScheduledTaskAction', 'New-ScheduledTaskPrincipal',
                          'New-ScheduledTaskSettingsSet', 'Register-ScheduledTask', 'Get-ScheduledTask')
    CmdletsToExport   = @()
    VariablesToExport = @()
    AliasesToExport   = @()
}
