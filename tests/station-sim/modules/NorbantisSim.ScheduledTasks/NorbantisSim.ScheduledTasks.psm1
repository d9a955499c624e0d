# Station simulator: Windows Task Scheduler and the console user.
#
# pwsh on Linux has neither the ScheduledTasks module nor Get-CimInstance. These functions take
# the parameters of the real cmdlets that the station programs use, with the same value sets,
# and keep the registered tasks in the station's state:
#
#   state/console-user        one line, the account signed in at the console as
#                             Win32_ComputerSystem reports it (DOMAIN\user); absent or blank:
#                             nobody is signed in
#   state/tasks/PATH/NAME.json one registered task; PATH is the task folder ("\Norbantis\" is
#                             state/tasks/Norbantis), the file holds the task as JSON (taskPath,
#                             taskName, actions, principal, settings, triggers, description)
#
# A parameter value the real cmdlet would refuse is refused here as well, so a script that
# would fail on Windows fails on the simulated station too.

Set-StrictMode -Version Latest

function Get-SimRoot {
    $root = $env:NORBANTIS_SIM_ROOT
    if ([string]::IsNullOrEmpty($root)) {
        throw 'ScheduledTasks stand-in: NORBANTIS_SIM_ROOT is not set'
    }
    return $root
}

function Get-ConsoleUser {
    $file = Join-Path (Get-SimRoot) 'state/console-user'
    if (-not (Test-Path -LiteralPath $file -PathType Leaf)) { return $null }
    $user = ([System.IO.File]::ReadAllText($file)).Trim()
    if ($user -eq '') { return $null }
    return $user
}

function Get-CimInstance {
    [CmdletBinding()]
    param(
        [Parameter(Mandatory = $true, Position = 0)][string]$ClassName,
        [string]$Namespace = 'root/cimv2'
    )
    if ($Namespace -notin @('root/cimv2', 'root\cimv2')) {
        $PSCmdlet.ThrowTerminatingError([System.Management.Automation.ErrorRecord]::new(
                [System.InvalidOperationException]::new('Invalid namespace '),
                'HRESULT 0x8004100e,Microsoft.Management.Infrastructure.CimCmdlets.GetCimInstanceCommand',
                [System.Management.Automation.ErrorCategory]::MetadataError, $Namespace))
    }
    if ($ClassName -ne 'Win32_ComputerSystem') {
        $PSCmdlet.ThrowTerminatingError([System.Management.Automation.ErrorRecord]::new(
                [System.InvalidOperationException]::new('Invalid class '),
                'HRESULT 0x80041010,Microsoft.Management.Infrastructure.CimCmdlets.GetCimInstanceCommand',
                [System.Management.Automation.ErrorCategory]::MetadataError, $ClassName))
    }
    [pscustomobject]@{
        PSTypeName   = 'NorbantisSim.Win32_ComputerSystem'
        Name         = ([System.Net.Dns]::GetHostName()).ToUpperInvariant()
        Domain       = 'WORKGROUP'
        PartOfDomain = $false
        UserName     = Get-ConsoleUser
    }
}

function New-ScheduledTaskAction {
    [CmdletBinding()]
    param(
        [Parameter(Mandatory = $true, Position = 0)][ValidateNotNullOrEmpty()][string]$Execute,
        [Parameter(Position = 1)][string]$Argument,
        [Parameter(Position = 2)][string]$WorkingDirectory,
        [string]$Id
    )
    [pscustomobject]@{
        PSTypeName       = 'NorbantisSim.ScheduledTaskAction'
        Id               = $Id
        Execute          = $Execute
        Arguments        = $Argument
        WorkingDirectory = $WorkingDirectory
    }
}

function New-ScheduledTaskPrincipal {
    [CmdletBinding(DefaultParameterSetName = 'User')]
    param(
        [Parameter(Mandatory = $true, ParameterSetName = 'User')][ValidateNotNullOrEmpty()][string]$UserId,
        [Parameter(Mandatory = $true, ParameterSetName = 'Group')][ValidateNotNullOrEmpty()][string]$GroupId,
        # The values of the real cmdlet's LogonTypeEnum and RunLevelEnum.
        [Parameter(ParameterSetName = 'User')]
        [ValidateSet('None', 'Password', 'S4U', 'Interactive', 'Group', 'ServiceAccount', 'InteractiveOrPassword')]
        [string]$LogonType = 'Interactive',
        [ValidateSet('Limited', 'Highest')][string]$RunLevel = 'Limited',
        [string]$Id = 'Author'
    )
    [pscustomobject]@{
        PSTypeName = 'NorbantisSim.ScheduledTaskPrincipal'
        Id         = $Id
        UserId     = if ($PSCmdlet.ParameterSetName -eq 'User') { $UserId } else { $null }
        GroupId    = if ($PSCmdlet.ParameterSetName -eq 'Group') { $GroupId } else { $null }
        LogonType  = if ($PSCmdlet.ParameterSetName -eq 'Group') { 'Group' } else { $LogonType }
        RunLevel   = $RunLevel
    }
}

function New-ScheduledTaskSettingsSet {
    [CmdletBinding()]
    param(
        [switch]$AllowStartIfOnBatteries,
        [switch]$DontStopIfGoingOnBatteries,
        [switch]$Hidden,
        [switch]$StartWhenAvailable,
        [switch]$Disable
    )
    # Defaults as New-ScheduledTaskSettingsSet gives them; the switches turn them round.
    [pscustomobject]@{
        PSTypeName                 = 'NorbantisSim.ScheduledTaskSettings'
        DisallowStartIfOnBatteries = -not $AllowStartIfOnBatteries.IsPresent
        StopIfGoingOnBatteries     = -not $DontStopIfGoingOnBatteries.IsPresent
        Hidden                     = $Hidden.IsPresent
        StartWhenAvailable         = $StartWhenAvailable.IsPresent
        Enabled                    = -not $Disable.IsPresent
        ExecutionTimeLimit         = 'PT72H'
        MultipleInstances          = 'IgnoreNew'
        Priority                   = 7
    }
}

# The folder and name of a task as Task Scheduler files it: a TaskName that holds backslashes
# names folders below TaskPath.
function Split-TaskName {
    param([string]$TaskPath, [string]$TaskName)
    $full = ($TaskPath.TrimEnd('\') + '\' + $TaskName.TrimStart('\'))
    $parts = @($full.Split('\', [System.StringSplitOptions]::RemoveEmptyEntries))
    if ($parts.Count -eq 0) { throw 'The parameter is incorrect.' }
    foreach ($part in $parts) {
        if ($part -in @('.', '..') -or $part.IndexOfAny([char[]]'/:*?"<>|') -ge 0) {
            throw 'The filename, directory name, or volume label syntax is incorrect.'
        }
    }
    $folders = if ($parts.Count -gt 1) { $parts[0..($parts.Count - 2)] } else { @() }
    return [pscustomobject]@{
        Folders  = $folders
        Name     = $parts[-1]
        TaskPath = '\' + (($folders | ForEach-Object { "$_\" }) -join '')
    }
}

# The file of a task, found without regard to letter case as Task Scheduler does; a new
# task's file when none exists.
function Get-TaskFile {
    param($Split)
    $dir = Join-Path (Get-SimRoot) 'state/tasks'
    foreach ($folder in $Split.Folders) {
        $existing = if (Test-Path -LiteralPath $dir) {
            Get-ChildItem -LiteralPath $dir -Directory | Where-Object { $_.Name -ieq $folder } | Select-Object -First 1
        }
        $dir = if ($existing) { $existing.FullName } else { Join-Path $dir $folder }
    }
    $file = if (Test-Path -LiteralPath $dir) {
        Get-ChildItem -LiteralPath $dir -File -Filter '*.json' | Where-Object { $_.BaseName -ieq $Split.Name } | Select-Object -First 1
    }
    if ($file) { return $file.FullName }
    return (Join-Path $dir ($Split.Name + '.json'))
}

function ConvertTo-TaskObject {
    param($Record)
    [pscustomobject]@{
        PSTypeName  = 'NorbantisSim.ScheduledTask'
        TaskPath    = $Record.taskPath
        TaskName    = $Record.taskName
        State       = 'Ready'
        Description = $Record.description
        Actions     = @($Record.actions | ForEach-Object {
                [pscustomobject]@{ Execute = $_.execute; Arguments = $_.arguments; WorkingDirectory = $_.workingDirectory }
            })
        Principal   = [pscustomobject]@{
            UserId = $Record.principal.userId; GroupId = $Record.principal.groupId
            LogonType = $Record.principal.logonType; RunLevel = $Record.principal.runLevel
        }
        Settings    = $Record.settings
        Triggers    = @($Record.triggers)
    }
}

function Register-ScheduledTask {
    [CmdletBinding()]
    param(
        [Parameter(Mandatory = $true, Position = 0)][ValidateNotNullOrEmpty()][string]$TaskName,
        [Parameter(Position = 1)][string]$TaskPath = '\',
        [Parameter(Mandatory = $true)][object[]]$Action,
        [object]$Principal,
        [object]$Settings,
        [object[]]$Trigger = @(),
        [string]$Description,
        [switch]$Force
    )
    if ((& id -u) -ne '0') {
        $PSCmdlet.ThrowTerminatingError([System.Management.Automation.ErrorRecord]::new(
                [System.UnauthorizedAccessException]::new('Access is denied.'),
                'HRESULT 0x80070005,Register-ScheduledTask', [System.Management.Automation.ErrorCategory]::PermissionDenied, $TaskName))
    }
    $split = Split-TaskName -TaskPath $TaskPath -TaskName $TaskName
    $file = Get-TaskFile -Split $split
    if ((Test-Path -LiteralPath $file) -and -not $Force) {
        $PSCmdlet.ThrowTerminatingError([System.Management.Automation.ErrorRecord]::new(
                [System.IO.IOException]::new('Cannot create a file when that file already exists.'),
                'HRESULT 0x800700b7,Register-ScheduledTask', [System.Management.Automation.ErrorCategory]::ResourceExists, $TaskName))
    }
    if ($null -eq $Settings) { $Settings = New-ScheduledTaskSettingsSet }
    if ($null -eq $Principal) { $Principal = New-ScheduledTaskPrincipal -UserId ([System.Environment]::UserName) }
    $record = [ordered]@{
        taskPath    = $split.TaskPath
        taskName    = $split.Name
        description = $Description
        actions     = @($Action | ForEach-Object {
                [ordered]@{ execute = $_.Execute; arguments = $_.Arguments; workingDirectory = $_.WorkingDirectory }
            })
        principal   = [ordered]@{
            userId = $Principal.UserId; groupId = $Principal.GroupId
            logonType = $Principal.LogonType; runLevel = $Principal.RunLevel
        }
        settings    = [ordered]@{
            disallowStartIfOnBatteries = $Settings.DisallowStartIfOnBatteries
            stopIfGoingOnBatteries     = $Settings.StopIfGoingOnBatteries
            hidden                     = $Settings.Hidden
            startWhenAvailable         = $Settings.StartWhenAvailable
            enabled                    = $Settings.Enabled
            executionTimeLimit         = $Settings.ExecutionTimeLimit
            multipleInstances          = $Settings.MultipleInstances
            priority                   = $Settings.Priority
        }
        triggers    = @($Trigger)
    }
    $dir = Split-Path -Parent $file
    [System.IO.Directory]::CreateDirectory($dir) | Out-Null
    $tmp = Join-Path $dir ('.' + [guid]::NewGuid().ToString('N') + '.tmp')
    try {
        [System.IO.File]::WriteAllText($tmp, ($record | ConvertTo-Json -Depth 6), [System.Text.UTF8Encoding]::new($false))
        Move-Item -LiteralPath $tmp -Destination $file -Force
    } finally {
        if (Test-Path -LiteralPath $tmp) { Remove-Item -LiteralPath $tmp -Force }
    }
    ConvertTo-TaskObject ([pscustomobject]$record | ConvertTo-Json -Depth 6 | ConvertFrom-Json)
}

function Get-ScheduledTask {
    [CmdletBinding()]
    param(
        [Parameter(Position = 0)][string]$TaskName,
        [Parameter(Position = 1)][string]$TaskPath
    )
    $root = Join-Path (Get-SimRoot) 'state/tasks'
    $found = @()
    if (Test-Path -LiteralPath $root) {
        foreach ($file in Get-ChildItem -LiteralPath $root -Recurse -File -Filter '*.json') {
            $record = Get-Content -LiteralPath $file.FullName -Raw | ConvertFrom-Json
            if ($TaskName -and -not ($record.taskName -like $TaskName)) { continue }
            if ($TaskPath -and -not ($record.taskPath -like $TaskPath)) { continue }
            $found += ConvertTo-TaskObject $record
        }
    }
    if ($TaskName -and $found.Count -eq 0) {
        $PSCmdlet.WriteError([System.Management.Automation.ErrorRecord]::new(
                [System.Management.Automation.ItemNotFoundException]::new("No MSFT_ScheduledTask objects found with property 'TaskName' equal to '$TaskName'.  Verify the value of the property and retry."),
                'CmdletizationQuery_NotFound_TaskName,Get-ScheduledTask', [System.Management.Automation.ErrorCategory]::ObjectNotFound, $TaskName))
        return
    }
    $found
}

Export-ModuleMember -Function Get-CimInstance, New-ScheduledTaskAction, New-ScheduledTaskPrincipal,
    New-ScheduledTaskSettingsSet, Register-ScheduledTask, Get-ScheduledTask
