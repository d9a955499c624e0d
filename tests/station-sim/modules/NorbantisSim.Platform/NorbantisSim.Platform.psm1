# Station simulator: helpers shared by the NorbantisSim.* modules, and a New-Object that
# hands Windows-only objects (COM objects, Windows principal types) to the simulator module
# that stands in for them.
#
# pwsh on Linux has New-Object, so module auto-loading never replaces it; this module is
# brought in as a required module of every NorbantisSim module that a script reaches
# through a Windows-only cmdlet (Get-Acl, New-Service, ...), and from then on its
# New-Object shadows the cmdlet. Everything it does not stand in for goes to the real
# cmdlet unchanged.
#
# A module declares what it stands in for in its manifest:
#   PrivateData = @{ NorbantisSim = @{
#       TypeFactories = @{ 'System.Security.Principal.NTAccount' = 'New-NorbantisSimNTAccount' }
#       ComFactories  = @{ 'WScript.Shell' = 'New-NorbantisSimWScriptShell' } } }
# A factory is an exported function that takes -ArgumentList (type factories) and returns
# the stand-in object.

Set-StrictMode -Version Latest

$script:TypeFactories = @{}
$script:ComFactories = @{}

function Register-Factories {
    $modulesRoot = Split-Path -Parent $PSScriptRoot
    foreach ($manifest in Get-ChildItem -Path (Join-Path $modulesRoot 'NorbantisSim.*/NorbantisSim.*.psd1')) {
        $data = Import-PowerShellDataFile -LiteralPath $manifest.FullName
        if (-not $data.ContainsKey('PrivateData') -or -not $data.PrivateData.ContainsKey('NorbantisSim')) { continue }
        $moduleName = $manifest.BaseName
        $declared = $data.PrivateData.NorbantisSim
        foreach ($kind in 'TypeFactories', 'ComFactories') {
            if (-not $declared.ContainsKey($kind)) { continue }
            $table = if ($kind -eq 'TypeFactories') { $script:TypeFactories } else { $script:ComFactories }
            foreach ($name in $declared[$kind].Keys) {
                $table[$name] = [pscustomobject]@{ Module = $moduleName; Function = $declared[$kind][$name] }
            }
        }
    }
}

function Invoke-Factory {
    param($Factory, [object[]]$ArgumentList)
    $module = Get-Module -Name $Factory.Module
    if (-not $module) { $module = Import-Module -Name $Factory.Module -Global -PassThru }
    $command = $module.ExportedFunctions[$Factory.Function]
    if (-not $command) { throw "$($Factory.Module) does not export $($Factory.Function)" }
    & $command -ArgumentList $ArgumentList
}

function New-Object {
    [CmdletBinding(DefaultParameterSetName = 'Net')]
    param(
        [Parameter(ParameterSetName = 'Net', Mandatory = $true, Position = 0)]
        [string]$TypeName,

        [Parameter(ParameterSetName = 'Com', Mandatory = $true)]
        [string]$ComObject,

        [Parameter(ParameterSetName = 'Net', Position = 1)]
        [Alias('Args')]
        [object[]]$ArgumentList,

        [System.Collections.IDictionary]$Property,

        [Parameter(ParameterSetName = 'Com')]
        [switch]$Strict
    )
    if ($PSCmdlet.ParameterSetName -eq 'Com') {
        if (-not $script:ComFactories.ContainsKey($ComObject)) {
            throw "Retrieving the COM class factory for component with CLSID for '$ComObject' failed: the station simulator has no stand-in for it."
        }
        $object = Invoke-Factory -Factory $script:ComFactories[$ComObject] -ArgumentList @()
    }
    elseif ($script:TypeFactories.ContainsKey($TypeName)) {
        $object = Invoke-Factory -Factory $script:TypeFactories[$TypeName] -ArgumentList $ArgumentList
    }
    else {
        return Microsoft.PowerShell.Utility\New-Object @PSBoundParameters
    }
    if ($Property) {
        foreach ($key in $Property.Keys) { $object.$key = $Property[$key] }
    }
    $object
}

function Get-NorbantisSimRoot {
    if ([string]::IsNullOrEmpty($env:NORBANTIS_SIM_ROOT)) {
        throw 'Station simulator: NORBANTIS_SIM_ROOT is not set (source ROOT/station.env first).'
    }
    $env:NORBANTIS_SIM_ROOT
}

# The folder of a registered service, names compared ignoring case as the service manager
# does; $null when there is none.
function Get-NorbantisSimServiceDirectory {
    param([Parameter(Mandatory = $true)][string]$Name)
    $services = Join-Path (Get-NorbantisSimRoot) 'state/services'
    if (-not (Test-Path -LiteralPath $services)) { return $null }
    foreach ($dir in Get-ChildItem -LiteralPath $services -Directory) {
        if ([string]::Equals($dir.Name, $Name, [StringComparison]::OrdinalIgnoreCase)) { return $dir.FullName }
    }
    $null
}

# The SID of "NT SERVICE\<Name>" as Windows derives it: S-1-5-80 and the SHA-1 of the
# upper-cased name in UTF-16LE read as five little-endian 32-bit numbers.
function ConvertTo-NorbantisSimServiceSid {
    param([Parameter(Mandatory = $true)][string]$Name)
    $sha1 = [System.Security.Cryptography.SHA1]::Create()
    try {
        $hash = $sha1.ComputeHash([System.Text.Encoding]::Unicode.GetBytes($Name.ToUpperInvariant()))
    }
    finally { $sha1.Dispose() }
    $parts = for ($i = 0; $i -lt 20; $i += 4) { [BitConverter]::ToUInt32($hash, $i) }
    'S-1-5-80-' + ($parts -join '-')
}

# Writes text whole as UTF-8 without BOM through a temporary file in the same folder.
function Write-NorbantisSimFile {
    param([Parameter(Mandatory = $true)][string]$Path, [Parameter(Mandatory = $true)][AllowEmptyString()][string]$Content)
    $temporary = Join-Path (Split-Path -Parent $Path) ('.tmp.' + [Guid]::NewGuid().ToString('N'))
    [System.IO.File]::WriteAllText($temporary, $Content, [System.Text.UTF8Encoding]::new($false))
    [System.IO.File]::Move($temporary, $Path, $true)
}

Register-Factories
Export-ModuleMember -Function New-Object, Get-NorbantisSimRoot, Get-NorbantisSimServiceDirectory, ConvertTo-NorbantisSimServiceSid, Write-NorbantisSimFile
