# Station simulator: the HKLM registry on Linux.
#
# PowerShell on Linux has no registry provider, so a script's registry cmdlets on an HKLM path
# would fail. This module shadows Get-ItemProperty, Test-Path, New-Item and New-ItemProperty:
# HKLM paths are answered from the simulator state of $env:NORBANTIS_SIM_ROOT, every other path
# goes to the real cmdlet unchanged. A cmdlet that exists on Linux is not replaced by module
# auto-loading, so the host has to import this module before the script runs (see
# station-host.pssc).
#
# The keys it knows:
#   - SYSTEM\CurrentControlSet\Control\Power: HibernateEnabled (read only, see below);
#   - SYSTEM\CurrentControlSet\Services\EventLog\Application: the Application log, which every
#     station has; its event sources are the subkeys, kept as state/eventlog/sources/NAME.json
#     (NAME in lower case, since Windows compares source names without letter case):
#     {"name": NAME, "values": {VALUE: {"type": KIND, "data": DATA}}}, KIND a RegistryValueKind
#     name. The event-log stand-in refuses the events of a source without an EventMessageFile.
# Any other HKLM key is refused as not simulated: a stand-in never pretends.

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

$script:ApplicationLogKey = 'SYSTEM\CurrentControlSet\Services\EventLog\Application'

function Get-SimulatorRoot {
    param([string]$Path)
    $root = $env:NORBANTIS_SIM_ROOT
    if ([string]::IsNullOrEmpty($root)) {
        throw [System.InvalidOperationException]::new('registry stand-in: NORBANTIS_SIM_ROOT is not set')
    }
    $root
}

# The event source that KeyName names, or $null when it names no source key of the Application
# log. A name the simulator cannot keep as a file name is refused.
function Get-EventSourceName {
    param([string]$KeyName)
    $prefix = $script:ApplicationLogKey + '\'
    if (-not $KeyName.StartsWith($prefix, [System.StringComparison]::OrdinalIgnoreCase)) { return $null }
    $name = $KeyName.Substring($prefix.Length)
    if ($name -notmatch '^[A-Za-z0-9 ._-]+\z' -or $name -match '^\.+\z') {
        throw [System.NotSupportedException]::new("registry stand-in: the key HKLM\$KeyName is not simulated")
    }
    $name
}

function Get-EventSourceFile {
    param([string]$Name)
    Join-Path (Get-SimulatorRoot) ('state/eventlog/sources/' + $Name.ToLowerInvariant() + '.json')
}

function Read-EventSource {
    param([string]$Name)
    $file = Get-EventSourceFile -Name $Name
    if (-not (Microsoft.PowerShell.Management\Test-Path -LiteralPath $file -PathType Leaf)) { return $null }
    $document = [System.IO.File]::ReadAllText($file) | ConvertFrom-Json -AsHashtable
    $document
}

function Write-EventSource {
    param([string]$Name, [System.Collections.IDictionary]$Document)
    $file = Get-EventSourceFile -Name $Name
    $folder = Split-Path -Parent $file
    [void][System.IO.Directory]::CreateDirectory($folder)
    $temporary = Join-Path $folder ('.tmp.' + [Guid]::NewGuid().ToString('N'))
    [System.IO.File]::WriteAllText($temporary, ($Document | ConvertTo-Json -Depth 5 -Compress), [System.Text.UTF8Encoding]::new($false))
    [System.IO.File]::Move($temporary, $file, $true)
}

# Whether the simulated key exists; a key the simulator does not know is refused.
function Test-SimulatedKey {
    param([string]$KeyName)
    if ($KeyName -ieq $script:ApplicationLogKey) { return $true }
    foreach ($candidate in $script:DwordValues.Keys) {
        if ($candidate -ieq $KeyName) { return $true }
    }
    $source = Get-EventSourceName -KeyName $KeyName
    if ($null -eq $source) {
        throw [System.NotSupportedException]::new("registry stand-in: the key HKLM\$KeyName is not simulated")
    }
    $null -ne (Read-EventSource -Name $source)
}

function New-ErrorRecord {
    param([System.Exception]$Exception, [string]$Id, [System.Management.Automation.ErrorCategory]$Category, $Target)
    [System.Management.Automation.ErrorRecord]::new($Exception, $Id, $Category, $Target)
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
    $source = if ($null -eq $key) { Get-EventSourceName -KeyName $KeyName } else { $null }
    $sourceDocument = if ($null -ne $source) { Read-EventSource -Name $source } else { $null }
    if ($null -ne $sourceDocument) {
        $key = $script:ApplicationLogKey + '\' + $sourceDocument['name']
    }
    elseif ($null -eq $key -and $null -eq $source -and $KeyName -ine $script:ApplicationLogKey) {
        throw [System.NotSupportedException]::new("registry stand-in: the key HKLM\$KeyName is not simulated")
    }
    if ($null -eq $key -and $KeyName -ieq $script:ApplicationLogKey) { $key = $script:ApplicationLogKey }
    if ($null -eq $key) {
        $Cmdlet.WriteError([System.Management.Automation.ErrorRecord]::new(
                [System.Management.Automation.ItemNotFoundException]::new("Cannot find path '$Path' because it does not exist."),
                'PathNotFound,Microsoft.PowerShell.Commands.GetItemPropertyCommand',
                [System.Management.Automation.ErrorCategory]::ObjectNotFound, $Path))
        return
    }

    $values = [ordered]@{}
    if ($null -ne $sourceDocument) {
        foreach ($valueName in $sourceDocument['values'].Keys) {
            $value = $sourceDocument['values'][$valueName]
            $data = $value['data']
            # Windows hands REG_EXPAND_SZ data to PowerShell expanded.
            if ($value['type'] -eq 'ExpandString') { $data = [Environment]::ExpandEnvironmentVariables([string]$data) }
            elseif ($value['type'] -eq 'DWord') { $data = [BitConverter]::ToInt32([BitConverter]::GetBytes([uint32]$data), 0) }
            $values[$valueName] = $data
        }
    }
    $dwordValues = if ($script:DwordValues.Contains($key)) { $script:DwordValues[$key] } else { @{} }
    foreach ($valueName in $dwordValues.Keys) {
        $file = Join-Path $root $dwordValues[$valueName]
        if (Microsoft.PowerShell.Management\Test-Path -LiteralPath $file -PathType Leaf) {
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

function Test-Path {
    [CmdletBinding(DefaultParameterSetName = 'Path')]
    param(
        [Parameter(ParameterSetName = 'Path', Mandatory = $true, Position = 0, ValueFromPipeline = $true, ValueFromPipelineByPropertyName = $true)]
        [AllowEmptyString()][AllowNull()][AllowEmptyCollection()]
        [string[]]$Path,

        [Parameter(ParameterSetName = 'LiteralPath', Mandatory = $true, ValueFromPipelineByPropertyName = $true)]
        [Alias('PSPath', 'LP')]
        [AllowEmptyString()][AllowNull()][AllowEmptyCollection()]
        [string[]]$LiteralPath,

        [string]$Filter,
        [string[]]$Include,
        [string[]]$Exclude,
        [Alias('Type')][Microsoft.PowerShell.Commands.TestPathType]$PathType = 'Any',
        [switch]$IsValid,
        [pscredential]$Credential,
        [datetime]$OlderThan,
        [datetime]$NewerThan
    )

    process {
        $paths = if ($PSCmdlet.ParameterSetName -eq 'Path') { $Path } else { $LiteralPath }
        $forward = @{}
        foreach ($parameter in $PSBoundParameters.GetEnumerator()) {
            if ($parameter.Key -notin @('Path', 'LiteralPath')) { $forward[$parameter.Key] = $parameter.Value }
        }
        foreach ($item in @($paths)) {
            $keyName = if ([string]::IsNullOrEmpty($item)) { $null } else { Get-RegistryKeyName -Path $item }
            if ($null -eq $keyName) {
                if ($PSCmdlet.ParameterSetName -eq 'Path') { $forward['Path'] = $item } else { $forward['LiteralPath'] = $item }
                Microsoft.PowerShell.Management\Test-Path @forward
                continue
            }
            if ($IsValid) { $true; continue }
            # A registry key is a container; the registry has no leaves.
            if ($PathType -eq 'Leaf') { $false; continue }
            Test-SimulatedKey -KeyName $keyName
        }
    }
}

function New-Item {
    [CmdletBinding(DefaultParameterSetName = 'pathSet', SupportsShouldProcess = $true)]
    param(
        [Parameter(ParameterSetName = 'pathSet', Mandatory = $true, Position = 0, ValueFromPipelineByPropertyName = $true)]
        [Parameter(ParameterSetName = 'nameSet', Position = 0, ValueFromPipelineByPropertyName = $true)]
        [string[]]$Path,

        [Parameter(ParameterSetName = 'nameSet', Mandatory = $true, ValueFromPipelineByPropertyName = $true)]
        [AllowNull()][AllowEmptyString()]
        [string]$Name,

        [Parameter(ValueFromPipelineByPropertyName = $true)]
        [Alias('Type')]
        [string]$ItemType,

        [Parameter(ValueFromPipeline = $true, ValueFromPipelineByPropertyName = $true)]
        [Alias('Target')]
        [object]$Value,

        [switch]$Force,
        [pscredential]$Credential
    )

    process {
        $paths = if ($null -eq $Path -or $Path.Count -eq 0) { @((Get-Location).Path) } else { $Path }
        foreach ($item in $paths) {
            $full = if ([string]::IsNullOrEmpty($Name)) { $item } else { $item.TrimEnd('\') + '\' + $Name }
            $keyName = Get-RegistryKeyName -Path $full
            if ($null -eq $keyName) {
                $forward = @{}
                foreach ($parameter in $PSBoundParameters.GetEnumerator()) {
                    if ($parameter.Key -ne 'Path') { $forward[$parameter.Key] = $parameter.Value }
                }
                if ($null -ne $Path) { $forward['Path'] = $item }
                Microsoft.PowerShell.Management\New-Item @forward
                continue
            }
            $source = Get-EventSourceName -KeyName $keyName
            if ($null -eq $source) {
                throw [System.NotSupportedException]::new("registry stand-in: creating the key HKLM\$keyName is not simulated")
            }
            if ($null -ne (Read-EventSource -Name $source) -and -not $Force) {
                $PSCmdlet.WriteError((New-ErrorRecord ([System.IO.IOException]::new('A key at this path already exists.')) `
                            'System.IO.IOException,Microsoft.PowerShell.Commands.NewItemCommand' ResourceExists $full))
                continue
            }
            # As on Windows, -Force on an existing key makes it anew, without its values.
            Write-EventSource -Name $source -Document ([ordered]@{ name = $source; values = [ordered]@{} })
            $PSCmdlet.WriteObject([pscustomobject]@{
                    Name       = "HKEY_LOCAL_MACHINE\$($script:ApplicationLogKey)\$source"
                    PSPath     = "Microsoft.PowerShell.Core\Registry::HKEY_LOCAL_MACHINE\$($script:ApplicationLogKey)\$source"
                    PSChildName = $source
                })
        }
    }
}

function New-ItemProperty {
    [CmdletBinding(DefaultParameterSetName = 'Path', SupportsShouldProcess = $true)]
    param(
        [Parameter(ParameterSetName = 'Path', Mandatory = $true, Position = 0, ValueFromPipelineByPropertyName = $true)]
        [string[]]$Path,

        [Parameter(ParameterSetName = 'LiteralPath', Mandatory = $true, ValueFromPipelineByPropertyName = $true)]
        [Alias('PSPath', 'LP')]
        [string[]]$LiteralPath,

        [Parameter(Mandatory = $true, Position = 1, ValueFromPipelineByPropertyName = $true)]
        [Alias('PSProperty')]
        [string]$Name,

        [Parameter(ValueFromPipelineByPropertyName = $true)]
        [Alias('Type')]
        [string]$PropertyType,

        [Parameter(ValueFromPipelineByPropertyName = $true)]
        [object]$Value,

        [switch]$Force,
        [string]$Filter,
        [string[]]$Include,
        [string[]]$Exclude,
        [pscredential]$Credential
    )

    process {
        $paths = if ($PSCmdlet.ParameterSetName -eq 'Path') { $Path } else { $LiteralPath }
        foreach ($item in $paths) {
            $keyName = Get-RegistryKeyName -Path $item
            if ($null -eq $keyName) {
                $forward = @{}
                foreach ($parameter in $PSBoundParameters.GetEnumerator()) {
                    if ($parameter.Key -notin @('Path', 'LiteralPath')) { $forward[$parameter.Key] = $parameter.Value }
                }
                if ($PSCmdlet.ParameterSetName -eq 'Path') { $forward['Path'] = $item } else { $forward['LiteralPath'] = $item }
                Microsoft.PowerShell.Management\New-ItemProperty @forward
                continue
            }
            $source = Get-EventSourceName -KeyName $keyName
            if ($null -eq $source) {
                throw [System.NotSupportedException]::new("registry stand-in: writing values under HKLM\$keyName is not simulated")
            }
            $document = Read-EventSource -Name $source
            if ($null -eq $document) {
                $PSCmdlet.WriteError((New-ErrorRecord ([System.Management.Automation.ItemNotFoundException]::new("Cannot find path '$item' because it does not exist.")) `
                            'PathNotFound,Microsoft.PowerShell.Commands.NewItemPropertyCommand' ObjectNotFound $item))
                continue
            }
            $kind = if ([string]::IsNullOrEmpty($PropertyType)) { 'String' } else { $PropertyType }
            $known = @('String', 'ExpandString', 'Binary', 'DWord', 'MultiString', 'QWord', 'Unknown')
            $match = @($known | Where-Object { $_ -ieq $kind })
            if ($match.Count -eq 0) {
                throw [System.ArgumentException]::new("registry stand-in: the property type $PropertyType is not a registry value kind")
            }
            $kind = $match[0]
            $data = switch ($kind) {
                'DWord' { [uint32][BitConverter]::ToUInt32([BitConverter]::GetBytes([int32]$Value), 0) }
                'QWord' { [int64]$Value }
                'MultiString' { @([string[]]$Value) }
                'Binary' { @([byte[]]$Value) }
                default { [string]$Value }
            }
            $existing = @($document['values'].Keys | Where-Object { $_ -ieq $Name })
            if ($existing.Count -gt 0) {
                if (-not $Force) {
                    $PSCmdlet.WriteError((New-ErrorRecord ([System.IO.IOException]::new('The property already exists.')) `
                                'System.IO.IOException,Microsoft.PowerShell.Commands.NewItemPropertyCommand' ResourceExists $item))
                    continue
                }
                $document['values'].Remove($existing[0])
            }
            $document['values'][$Name] = [ordered]@{ type = $kind; data = $data }
            Write-EventSource -Name $source -Document $document
            $PSCmdlet.WriteObject([pscustomobject]@{ $Name = $Value; PSPath = "Microsoft.PowerShell.Core\Registry::HKEY_LOCAL_MACHINE\$keyName" })
        }
    }
}

Export-ModuleMember -Function Get-ItemProperty, Test-Path, New-Item, New-ItemProperty
