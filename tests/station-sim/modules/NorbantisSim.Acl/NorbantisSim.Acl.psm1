# Station simulator: file-system access lists and account names.
#
# An access list is recorded per path in state/acl/<sha256 of the path>.json:
#   { "path": "/abs/path", "protected": true,
#     "entries": [ { "type": "Allow", "identity": "S-1-5-18", "account": "", "inheritance": "(OI)(CI)",
#                    "rights": "F", "source": "Set-Acl" } ] }
# "rights" uses icacls' letters (F, M, RX, R, W, D) where one fits, else the SDDL text.
# icacls.exe adds entries to the same records. Get-Acl also reports the entries that a path
# inherits from its parents' records, up to the first protected one.

Set-StrictMode -Version Latest

$script:SidAliases = @{
    'SY' = 'S-1-5-18'; 'BA' = 'S-1-5-32-544'; 'BU' = 'S-1-5-32-545'; 'WD' = 'S-1-1-0'
    'AU' = 'S-1-5-11'; 'LS' = 'S-1-5-19'; 'NS' = 'S-1-5-20'; 'CO' = 'S-1-3-0'
}
$script:WellKnownNames = @{
    'NT AUTHORITY\SYSTEM' = 'S-1-5-18'; 'SYSTEM' = 'S-1-5-18'
    'BUILTIN\Administrators' = 'S-1-5-32-544'; 'Administrators' = 'S-1-5-32-544'
    'BUILTIN\Users' = 'S-1-5-32-545'; 'Users' = 'S-1-5-32-545'; 'Everyone' = 'S-1-1-0'
    'NT AUTHORITY\Authenticated Users' = 'S-1-5-11'
    'NT AUTHORITY\LOCAL SERVICE' = 'S-1-5-19'; 'NT AUTHORITY\LocalService' = 'S-1-5-19'
    'NT AUTHORITY\NETWORK SERVICE' = 'S-1-5-20'; 'NT AUTHORITY\NetworkService' = 'S-1-5-20'
}
$script:RightsFromSddl = @{ 'FA' = 'F'; '0x1f01ff' = 'F'; '0x1301bf' = 'M'; '0x1200a9' = 'RX'; 'FR' = 'R'; '0x120089' = 'R' }
$script:RightsToSddl = @{ 'F' = 'FA'; 'M' = '0x1301bf'; 'RX' = '0x1200a9'; 'R' = 'FR' }
$script:RightsNames = @{
    'F' = 'FullControl'; 'M' = 'Modify, Synchronize'; 'RX' = 'ReadAndExecute, Synchronize'
    'R' = 'Read, Synchronize'; 'W' = 'Write, Synchronize'; 'D' = 'Delete'
}

# The record key of a path: absolute, with every symbolic link resolved, as icacls.exe keys
# it (sim_normal_path): Windows reads and writes the access list of a link's target.
function Get-FullPath {
    param([System.Management.Automation.PSCmdlet]$Cmdlet, [string]$Path)
    $full = [System.IO.Path]::GetFullPath($Cmdlet.GetUnresolvedProviderPathFromPSPath($Path))
    $resolved = & realpath -m -- $full
    if ($LASTEXITCODE -ne 0 -or [string]::IsNullOrEmpty($resolved)) { throw "realpath could not resolve '$full'." }
    $resolved
}

function Get-RecordFile {
    param([string]$FullPath)
    $sha = [System.Security.Cryptography.SHA256]::Create()
    try { $hash = $sha.ComputeHash([System.Text.Encoding]::UTF8.GetBytes($FullPath)) } finally { $sha.Dispose() }
    Join-Path (Join-Path (Get-NorbantisSimRoot) 'state/acl') (([BitConverter]::ToString($hash) -replace '-', '').ToLowerInvariant() + '.json')
}

# The recorded access list of one path (explicit entries only), or $null.
function Get-NorbantisSimAclRecord {
    param([Parameter(Mandatory = $true)][string]$FullPath)
    $file = Get-RecordFile -FullPath $FullPath
    if (-not (Test-Path -LiteralPath $file)) { return $null }
    Get-Content -LiteralPath $file -Raw | ConvertFrom-Json
}

function ConvertFrom-Sddl {
    param([string]$Sddl)
    $invalid = 'The SDDL form of a security descriptor object is invalid.'
    # Owner and group come first when present; only the owner is kept.
    $owner = $null
    $head = [regex]::Match($Sddl, '^(?:O:(?<owner>[A-Z]{2}|S(?:-\d+)+))?(?:G:(?:[A-Z]{2}|S(?:-\d+)+))?(?=D:|$)')
    if ($head.Success -and $head.Length -gt 0) {
        if ($head.Groups['owner'].Success) {
            $owner = $head.Groups['owner'].Value
            if ($script:SidAliases.ContainsKey($owner)) { $owner = $script:SidAliases[$owner] }
        }
        $Sddl = $Sddl.Substring($head.Length)
    }
    $match = [regex]::Match($Sddl, '(?:^|\))D:(?<flags>(?:P|AI|AR)*)(?<aces>(?:\([^()]*\))*)')
    if (-not $match.Success) { throw [System.ArgumentException]::new($invalid) }
    $entries = [System.Collections.Generic.List[object]]::new()
    foreach ($ace in [regex]::Matches($match.Groups['aces'].Value, '\(([^()]*)\)')) {
        $fields = $ace.Groups[1].Value.Split(';')
        if ($fields.Count -ne 6 -or $fields[0] -notin 'A', 'D') { throw [System.ArgumentException]::new($invalid) }
        if ($fields[1] -match 'ID') { continue }
        $sid = $fields[5]
        if ($script:SidAliases.ContainsKey($sid)) { $sid = $script:SidAliases[$sid] }
        elseif ($sid -notmatch '^S(-\d+)+$') { throw [System.ArgumentException]::new($invalid) }
        $inheritance = ''
        if ($fields[1] -match 'OI') { $inheritance += '(OI)' }
        if ($fields[1] -match 'CI') { $inheritance += '(CI)' }
        if ($fields[1] -match 'NP') { $inheritance += '(NP)' }
        if ($fields[1] -match 'IO') { $inheritance += '(IO)' }
        $rights = $fields[2]
        if ($script:RightsFromSddl.ContainsKey($rights)) { $rights = $script:RightsFromSddl[$rights] }
        $entries.Add([pscustomobject]@{
                type = $(if ($fields[0] -eq 'A') { 'Allow' } else { 'Deny' }); identity = $sid; account = ''
                inheritance = $inheritance; rights = $rights; source = 'Set-Acl'
            })
    }
    [pscustomobject]@{ Protected = $match.Groups['flags'].Value.Contains('P'); Entries = @($entries); Owner = $owner }
}

# The owner of a path as a SID: the simulator's administrators are root, so a path that root
# owns belongs to the Administrators group; any other owner is a local user of its own.
function Get-NorbantisSimOwnerSid {
    param([Parameter(Mandatory = $true)][string]$FullPath)
    $uid = (& stat -c '%u' -- $FullPath)
    if ($LASTEXITCODE -ne 0) { throw [System.UnauthorizedAccessException]::new("Cannot read the owner of '$FullPath'.") }
    if ([int]$uid -eq 0) { return 'S-1-5-32-544' }
    "S-1-5-21-1004336348-1177238915-682003330-$(1000 + [int]$uid)"
}

function ConvertTo-SddlAce {
    param($Entry, [bool]$Inherited)
    $flags = ($Entry.inheritance -replace '[()]', '')
    if ($Inherited) { $flags += 'ID' }
    $rights = if ($script:RightsToSddl.ContainsKey($Entry.rights)) { $script:RightsToSddl[$Entry.rights] } else { $Entry.rights }
    $type = if ($Entry.type -eq 'Allow') { 'A' } else { 'D' }
    "($type;$flags;$rights;;;$($Entry.identity))"
}

# One entry as the properties of a FileSystemAccessRule that readers look at.
function ConvertTo-AccessRule {
    param($Entry, [bool]$Inherited)
    $flags = $Entry.inheritance -replace '\((NP|IO|I)\)', ''
    [pscustomobject]@{
        FileSystemRights  = $(if ($script:RightsNames.ContainsKey($Entry.rights)) { $script:RightsNames[$Entry.rights] } else { $Entry.rights })
        AccessControlType = $Entry.type
        IdentityReference = $(if ($Entry.account) { $Entry.account } else { $Entry.identity })
        IsInherited       = $Inherited
        InheritanceFlags  = $(switch ($flags) { '(OI)(CI)' { 'ContainerInherit, ObjectInherit' } '(OI)' { 'ObjectInherit' } '(CI)' { 'ContainerInherit' } default { 'None' } })
        PropagationFlags  = $(if ($Entry.inheritance -match 'NP') { 'NoPropagateInherit' } else { 'None' })
    }
}

function New-SecurityObject {
    param([string]$FullPath, [bool]$IsContainer, [bool]$Protected, [object[]]$Entries, [object[]]$InheritedEntries, [string]$Owner)
    $security = [pscustomobject]@{
        PSTypeName               = 'NorbantisSim.FileSystemSecurity'
        Path                     = $FullPath
        OwnerSid                 = $Owner
        OwnerChanged             = $false
        IsContainer              = $IsContainer
        AreAccessRulesProtected  = $Protected
        Entries                  = @($Entries | Where-Object { $null -ne $_ })
        InheritedEntries         = @($InheritedEntries | Where-Object { $null -ne $_ })
    }
    $security | Add-Member -MemberType ScriptProperty -Name Access -Value {
        @(@($this.Entries | ForEach-Object { ConvertTo-AccessRule -Entry $_ -Inherited $false }) +
          @($this.InheritedEntries | ForEach-Object { ConvertTo-AccessRule -Entry $_ -Inherited $true }))
    }
    $security | Add-Member -MemberType ScriptProperty -Name Sddl -Value { $this.GetSecurityDescriptorSddlForm('Access') }
    $security | Add-Member -MemberType ScriptProperty -Name Owner -Value { $this.OwnerSid }
    $security | Add-Member -MemberType ScriptMethod -Name GetOwner -Value {
        param([Type]$TargetType)
        if ($TargetType.FullName -ne 'System.Security.Principal.SecurityIdentifier') {
            throw [System.ArgumentException]::new('Only SecurityIdentifier is a valid target type in the station simulator.')
        }
        $identifier = [pscustomobject]@{ PSTypeName = 'NorbantisSim.SecurityIdentifier'; Value = $this.OwnerSid }
        $identifier | Add-Member -MemberType ScriptMethod -Name ToString -Force -Value { $this.Value }
        $identifier
    }
    $security | Add-Member -MemberType ScriptMethod -Name GetSecurityDescriptorSddlForm -Value {
        param($IncludeSections)
        $flags = if ($this.AreAccessRulesProtected) { 'PAI' } else { 'AI' }
        $aces = @($this.Entries | ForEach-Object { ConvertTo-SddlAce -Entry $_ -Inherited $false }) +
                @($this.InheritedEntries | ForEach-Object { ConvertTo-SddlAce -Entry $_ -Inherited $true })
        $ownerPart = if ([string]$IncludeSections -match 'Owner|All') { "O:$($this.OwnerSid)" } else { '' }
        $ownerPart + "D:$flags" + ($aces -join '')
    }
    # Replaces the discretionary list whole (with its protection) when the sections include
    # Access, and the owner when they include Owner; group and audit list are not kept.
    $security | Add-Member -MemberType ScriptMethod -Name SetSecurityDescriptorSddlForm -Value {
        param([string]$SddlForm, $IncludeSections = 'All')
        $sections = [string]$IncludeSections
        $parsed = ConvertFrom-Sddl -Sddl $SddlForm
        if ($sections -match 'Owner|All' -and $null -ne $parsed.Owner) {
            $this.OwnerSid = $parsed.Owner
            $this.OwnerChanged = $true
        }
        if ($sections -notmatch 'Access|All') { return }
        $this.AreAccessRulesProtected = $parsed.Protected
        $this.Entries = @($parsed.Entries)
        if ($parsed.Protected) { $this.InheritedEntries = @() }
    }
    $security
}

function Get-InheritedEntries {
    param([string]$FullPath, [bool]$IsContainer)
    $inherited = [System.Collections.Generic.List[object]]::new()
    $parent = Split-Path -Parent $FullPath
    while (-not [string]::IsNullOrEmpty($parent)) {
        $record = Get-NorbantisSimAclRecord -FullPath $parent
        if ($record) {
            foreach ($entry in @($record.entries)) {
                $applies = if ($IsContainer) { $entry.inheritance -match 'CI' } else { $entry.inheritance -match 'OI' }
                if (-not $applies) { continue }
                # A file keeps no inheritance flags of its own.
                if (-not $IsContainer) { $entry = $entry.PSObject.Copy(); $entry.inheritance = '' }
                $inherited.Add($entry)
            }
            if ($record.protected) { break }
        }
        if ($parent -eq '/') { break }
        $parent = Split-Path -Parent $parent
    }
    @($inherited)
}

function Get-Acl {
    [CmdletBinding(DefaultParameterSetName = 'Path')]
    param(
        [Parameter(ParameterSetName = 'Path', Mandatory = $true, Position = 0)][string]$Path,
        [Parameter(ParameterSetName = 'LiteralPath', Mandatory = $true)][Alias('PSPath')][string]$LiteralPath
    )
    $target = if ($PSCmdlet.ParameterSetName -eq 'Path') { $Path } else { $LiteralPath }
    $full = Get-FullPath -Cmdlet $PSCmdlet -Path $target
    if (-not (Test-Path -LiteralPath $full)) {
        throw [System.Management.Automation.ItemNotFoundException]::new("Cannot find path '$target' because it does not exist.")
    }
    $isContainer = Test-Path -LiteralPath $full -PathType Container
    $record = Get-NorbantisSimAclRecord -FullPath $full
    $protected = [bool]($record -and $record.protected)
    $entries = if ($record) { @($record.entries) } else { @() }
    $inherited = if ($protected) { @() } else { Get-InheritedEntries -FullPath $full -IsContainer $isContainer }
    New-SecurityObject -FullPath $full -IsContainer $isContainer -Protected $protected -Entries $entries -InheritedEntries $inherited -Owner (Get-NorbantisSimOwnerSid -FullPath $full)
}

function Set-Acl {
    [CmdletBinding(DefaultParameterSetName = 'Path')]
    param(
        [Parameter(ParameterSetName = 'Path', Mandatory = $true, Position = 0)][string]$Path,
        [Parameter(ParameterSetName = 'LiteralPath', Mandatory = $true)][Alias('PSPath')][string]$LiteralPath,
        [Parameter(Mandatory = $true, Position = 1)]$AclObject
    )
    $target = if ($PSCmdlet.ParameterSetName -eq 'Path') { $Path } else { $LiteralPath }
    $full = Get-FullPath -Cmdlet $PSCmdlet -Path $target
    if (-not (Test-Path -LiteralPath $full)) {
        throw [System.Management.Automation.ItemNotFoundException]::new("Cannot find path '$target' because it does not exist.")
    }
    if ($AclObject.PSObject.TypeNames -notcontains 'NorbantisSim.FileSystemSecurity') {
        throw [System.ArgumentException]::new('Set-Acl (station simulator) takes only an object that Get-Acl returned.')
    }
    # A new owner is real: the path (a link's target, as on Windows) is handed to root (the
    # simulator's administrators and LocalSystem); the simulator has no other accounts to give
    # to.
    if ($AclObject.OwnerChanged) {
        if (@('S-1-5-32-544', 'S-1-5-18') -notcontains $AclObject.OwnerSid) {
            throw [System.NotSupportedException]::new("The station simulator can give '$target' only to Administrators or SYSTEM.")
        }
        & chown -h 0:0 -- $full
        if ($LASTEXITCODE -ne 0) { throw [System.UnauthorizedAccessException]::new("Attempted to perform an unauthorized operation on '$target'.") }
    }
    $record = [ordered]@{ path = $full; protected = [bool]$AclObject.AreAccessRulesProtected; entries = @($AclObject.Entries | Where-Object { $null -ne $_ }) }
    $file = Get-RecordFile -FullPath $full
    New-Item -ItemType Directory -Force -Path (Split-Path -Parent $file) | Out-Null
    Write-NorbantisSimFile -Path $file -Content ($record | ConvertTo-Json -Depth 5)
    # On an enforcing station the list becomes real on the path and on what inherits from it.
    $root = Get-NorbantisSimRoot
    if (Test-Path -LiteralPath (Join-Path $root 'state/access-enforced')) {
        # A list that is not protected takes away the protection mark of the platform layer.
        if (-not $record.protected) { & setfattr -x user.norbantis.protected -- $full 2>$null }
        & (Join-Path $root 'bin/_simacl.sh') $full
        if ($LASTEXITCODE -ne 0) { throw [System.UnauthorizedAccessException]::new("Attempted to perform an unauthorized operation on '$target'.") }
    }
}

# Stand-in for System.Security.Principal.NTAccount: Translate knows the well-known accounts
# and "NT SERVICE\<name>" for every service registered on the station.
function New-NorbantisSimNTAccount {
    param([object[]]$ArgumentList)
    $name = if (@($ArgumentList).Count -ge 2) { "$($ArgumentList[0])\$($ArgumentList[1])" } else { [string]$ArgumentList[0] }
    if ([string]::IsNullOrEmpty($name)) { throw [System.ArgumentException]::new('Value cannot be null or empty.') }
    $account = [pscustomobject]@{ PSTypeName = 'NorbantisSim.NTAccount'; Value = $name }
    $account | Add-Member -MemberType ScriptMethod -Name ToString -Force -Value { $this.Value }
    $account | Add-Member -MemberType ScriptMethod -Name Translate -Value {
        param([Type]$TargetType)
        if ($TargetType.FullName -ne 'System.Security.Principal.SecurityIdentifier') {
            throw [System.ArgumentException]::new('Only SecurityIdentifier is a valid target type in the station simulator.')
        }
        $sid = $null
        foreach ($known in $script:WellKnownNames.Keys) {
            if ([string]::Equals($known, $this.Value, [StringComparison]::OrdinalIgnoreCase)) { $sid = $script:WellKnownNames[$known] }
        }
        if (-not $sid -and $this.Value -match '^NT SERVICE\\(?<service>[^\\]+)$') {
            if (Get-NorbantisSimServiceDirectory -Name $Matches.service) { $sid = ConvertTo-NorbantisSimServiceSid -Name $Matches.service }
        }
        if (-not $sid) {
            throw [System.Exception]::new('Some or all identity references could not be translated.')
        }
        $identifier = [pscustomobject]@{ PSTypeName = 'NorbantisSim.SecurityIdentifier'; Value = $sid }
        $identifier | Add-Member -MemberType ScriptMethod -Name ToString -Force -Value { $this.Value }
        $identifier
    }
    $account
}

Export-ModuleMember -Function Get-Acl, Set-Acl, New-NorbantisSimNTAccount, Get-NorbantisSimAclRecord
