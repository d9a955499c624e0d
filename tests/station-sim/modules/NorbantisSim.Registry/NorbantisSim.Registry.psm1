# Station simulator: the HKLM registry on Linux.
#
# PowerShell on Linux has no registry provider, so a script's Get-ItemProperty on an HKLM path
# would fail. This module shadows Get-ItemProperty: HKLM paths are answered from the simulator
# state of $env:NORBANTIS_SIM_ROOT, every other path goes to the real cmdlet unchanged. A cmdlet
# that exists on Linux is not replaced by module auto-loading, so the host has to import this
# module before the script runs (see station-host.pssc).

Set-StrictMode -Version Latest

# Registry values the simulator knows: key (as PowerShell names it below HKLM:\) -> value name ->
# REG_DWORD stored as decimal text in a file below the station root. A missing file is a value
# that does not exist.
$script:DwordValues = @{
    'SYSTEM\CurrentControlSet\Control\Power' = @{
        'HibernateEnabled' = 'state/power/hibernate-enabled'
    }
}

function Get-RegistryKeyName {
    param([string]$Path)

    foreach ($prefix in @('HKLM:\', 'HKLM:', 'Microsoft.PowerShell.Core\Registry::HKEY_LOCAL_MACHINE\', 'Registry::HKEY_LOCAL_MACHINE\')) {
        if ($Path.StartsWith($prefix, [System.StringComparison]::OrdinalIgnoreCase)) {
            return $Path.Substring($prefix.Length).Trim('\')
        }
    }
    return $null
}

function Read-SimulatedKey {
    param([System.Management.Automation.PSCmdlet]$Cmdlet, [string]$Path, [string]$KeyName, [string[]]$Name)

    $root = $env:NORBANTIS_SIM_ROOT
    if ([string]::IsNullOrEmpty($root)) {
        $Cmdlet.WriteError([System.Management.Automation.ErrorRecord]::new(
                [System.InvalidOperationException]::new('registry stand-in: NORBANTIS_SIM_ROOT is not set'),
                'SimulatorRootMissing', [System.Management.Automation.ErrorCategory]::ResourceUnavailable, $Path))
        return
    }
    $key = $null
    foreach ($candidate in $script:DwordValues.Keys) {
        if ($candidate -ieq $KeyName) { $key = $candidate }
    }
    if ($null -eq $key) {
        $Cmdlet.WriteError([System.Management.Automation.ErrorRecord]::new(
                [System.Management.Automation.ItemNotFoundException]::new("Cannot find path '$Path' because it does not exist."),
                'PathNotFound,Microsoft.PowerShell.Commands.GetItemPropertyCommand',
                [System.Management.Automation.ErrorCategory]::ObjectNotFound, $Path))
        return
    }

    $values = [ordered]@{}
    foreach ($valueName in $script:DwordValues[$key].Keys) {
        $file = Join-Path $root $script:DwordValues[$key][$valueName]
        if (Test-Path -LiteralPath $file -PathType Leaf) {
            $text = ([System.IO.File]::ReadAllText($file)).Trim()
            $number = [uint32]0
            if (-not [uint32]::TryParse($text, [ref]$number)) {
                throw "registry stand-in: $file does not hold a REG_DWORD value"
            }
            # Windows hands a REG_DWORD to PowerShell as a signed 32-bit number.
            $values[$valueName] = [BitConverter]::ToInt32([BitConverter]::GetBytes($number), 0)
        }
    }

    $wanted = @($values.Keys)
    if ($null -ne $Name -and $Name.Count -gt 0) {
        $wanted = @()
        foreach ($requested in $Name) {
            $match = @($values.Keys | Where-Object { $_ -ieq $requested })
            if ($match.Count -eq 0) {
                $Cmdlet.WriteError([System.Management.Automation.ErrorRecord]::new(
                        [System.Management.Automation.PSArgumentException]::new("Property $requested does not exist at path HKEY_LOCAL_MACHINE\$key."),
                        'System.Management.Automation.PSArgumentException,Microsoft.PowerShell.Commands.GetItemPropertyCommand',
                        [System.Management.Automation.ErrorCategory]::InvalidArgument, $requested))
                continue
            }
            $wanted += $match[0]
        }
        if ($wanted.Count -eq 0) { return }
    }

    $result = [ordered]@{}
    foreach ($valueName in $wanted) { $result[$valueName] = $values[$valueName] }
    $result['PSPath'] = "Microsoft.PowerShell.Core\Registry::HKEY_LOCAL_MACHINE\$key"
    # Split-Path would turn the backslashes into slashes on Linux.
    $cut = $key.LastIndexOf('\')
    $result['PSParentPath'] = "Microsoft.PowerShell.Core\Registry::HKEY_LOCAL_MACHINE\$($key.Substring(0, [Math]::Max($cut, 0)))"
    $result['PSChildName'] = $key.Substring($cut + 1)
    $result['PSDrive'] = 'HKLM'
    $result['PSProvider'] = 'Microsoft.PowerShell.Core\Registry'
    $Cmdlet.WriteObject([pscustomobject]$result)
}

function Get-ItemProperty {
    [CmdletBinding(DefaultParameterSetName = 'Path')]
    param(
        [Parameter(ParameterSetName = 'Path', Mandatory = $true, Position = 0, ValueFromPipelineByPropertyName = $true)]
        [string[]]$Path,

        [Parameter(ParameterSetName = 'LiteralPath', Mandatory = $true, ValueFromPipelineByPropertyName = $true)]
        [Alias('PSPath', 'LP')]
        [string[]]$LiteralPath,

        [Parameter(Position = 1)]
        [Alias('PSProperty')]
        [string[]]$Name,

        [string]$Filter,
        [string[]]$Include,
        [string[]]$Exclude,
        [pscredential]$Credential
    )

    process {
        $paths = if ($PSCmdlet.ParameterSetName -eq 'Path') { $Path } else { $LiteralPath }
        foreach ($item in $paths) {
            $keyName = Get-RegistryKeyName -Path $item
            if ($null -ne $keyName) {
                Read-SimulatedKey -Cmdlet $PSCmdlet -Path $item -KeyName $keyName -Name $Name
                continue
            }
            $forward = @{}
            foreach ($parameter in $PSBoundParameters.GetEnumerator()) {
                if ($parameter.Key -notin @('Path', 'LiteralPath')) { $forward[$parameter.Key] = $parameter.Value }
            }
            if ($PSCmdlet.ParameterSetName -eq 'Path') { $forward['Path'] = $item } else { $forward['LiteralPath'] = $item }
            Microsoft.PowerShell.Management\Get-ItemProperty @forward
        }
    }
}

Export-ModuleMember -Function Get-ItemProperty
