# Station simulator: New-Service. It registers a service the way sc.exe's stand-in keeps
# them (state/services/NAME/config.json, see tests/station-sim/README.md): stopped, under
# LocalSystem, with no service SID, description, recovery actions or own access rules.

Set-StrictMode -Version Latest

# Windows PowerShell 5.1 types the start type as System.ServiceProcess.ServiceStartMode (Boot,
# System, Automatic, Manual, Disabled): a delayed automatic start cannot be asked for here (it
# is "sc.exe config NAME start= delayed-auto"), and the binder refuses it before the command
# runs. Boot and System are for drivers; the service manager refuses them for a program.
$script:StartTypes = @{ 'Automatic' = 'auto'; 'Manual' = 'demand'; 'Disabled' = 'disabled' }

function New-Service {
    [CmdletBinding()]
    param(
        [Parameter(Mandatory = $true, Position = 0)][Alias('ServiceName')][string]$Name,
        [Parameter(Mandatory = $true, Position = 1)][Alias('Path')][string]$BinaryPathName,
        [string]$DisplayName,
        [string]$Description,
        [System.ServiceProcess.ServiceStartMode]$StartupType = 'Automatic'
    )
    $shownName = if ($DisplayName) { $DisplayName } else { $Name }
    $existing = Get-NorbantisSimServiceDirectory -Name $Name
    $failure = $null
    if ($Name -match '[\\/]' -or $Name.Length -gt 256) {
        $failure = 'The name is invalid'
    }
    elseif (-not $script:StartTypes.ContainsKey([string]$StartupType)) {
        $failure = 'The parameter is incorrect'
    }
    elseif ($existing -and (Test-Path -LiteralPath (Join-Path $existing 'delete-pending'))) {
        $failure = 'The specified service has been marked for deletion'
    }
    elseif ($existing) {
        $failure = 'The specified service already exists'
    }
    if ($failure) {
        $message = "Service '$Name ($shownName)' cannot be created due to the following error: $failure"
        $record = [System.Management.Automation.ErrorRecord]::new(
            [System.InvalidOperationException]::new($message), 'CouldNotNewService,Microsoft.PowerShell.Commands.NewServiceCommand',
            [System.Management.Automation.ErrorCategory]::PermissionDenied, $Name)
        $PSCmdlet.WriteError($record)
        return
    }
    $directory = Join-Path (Join-Path (Get-NorbantisSimRoot) 'state/services') $Name
    New-Item -ItemType Directory -Force -Path $directory | Out-Null
    $config = [ordered]@{
        name               = $Name
        displayName        = $shownName
        binPath            = $BinaryPathName
        startType          = $script:StartTypes[[string]$StartupType]
        account            = 'LocalSystem'
        description        = $(if ($Description) { $Description } else { '' })
        sidType            = 'none'
        failureActions     = $null
        failureFlag        = $false
        securityDescriptor = ''
    }
    Write-NorbantisSimFile -Path (Join-Path $directory 'config.json') -Content ($config | ConvertTo-Json -Depth 5)
    [pscustomobject]@{ PSTypeName = 'NorbantisSim.ServiceController'; Name = $Name; DisplayName = $shownName; Status = 'Stopped' }
}

Export-ModuleMember -Function New-Service
