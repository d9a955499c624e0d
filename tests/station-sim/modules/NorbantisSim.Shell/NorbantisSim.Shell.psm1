# Station simulator: WScript.Shell, reached through New-Object -ComObject WScript.Shell.
# CreateShortcut/Save keep a shortcut as a small JSON document in place of the binary .lnk
# format:
#   { "format": "norbantis-sim-shortcut-v1", "targetPath", "arguments", "workingDirectory",
#     "description", "iconLocation", "windowStyle" }

Set-StrictMode -Version Latest

function New-Shortcut {
    param([string]$FullName)
    $shortcut = [pscustomobject]@{
        PSTypeName       = 'NorbantisSim.WshShortcut'
        FullName         = $FullName
        TargetPath       = ''
        Arguments        = ''
        WorkingDirectory = ''
        Description      = ''
        IconLocation     = ',0'
        WindowStyle      = 1
        Hotkey           = ''
    }
    if (Test-Path -LiteralPath $FullName -PathType Leaf) {
        $saved = Get-Content -LiteralPath $FullName -Raw | ConvertFrom-Json
        if ($saved.PSObject.Properties['format'] -and $saved.format -eq 'norbantis-sim-shortcut-v1') {
            foreach ($name in 'TargetPath', 'Arguments', 'WorkingDirectory', 'Description', 'IconLocation', 'WindowStyle') {
                $member = $name.Substring(0, 1).ToLowerInvariant() + $name.Substring(1)
                $shortcut.$name = $saved.$member
            }
        }
    }
    $shortcut | Add-Member -MemberType ScriptMethod -Name Save -Value {
        $folder = Split-Path -Parent $this.FullName
        if (-not (Test-Path -LiteralPath $folder -PathType Container)) {
            throw [System.Runtime.InteropServices.COMException]::new("Unable to save shortcut `"$($this.FullName)`".", -2147024893)
        }
        $document = [ordered]@{
            format           = 'norbantis-sim-shortcut-v1'
            targetPath       = [string]$this.TargetPath
            arguments        = [string]$this.Arguments
            workingDirectory = [string]$this.WorkingDirectory
            description      = [string]$this.Description
            iconLocation     = [string]$this.IconLocation
            windowStyle      = [int]$this.WindowStyle
        }
        Write-NorbantisSimFile -Path $this.FullName -Content ($document | ConvertTo-Json)
    }
    $shortcut
}

function New-NorbantisSimWScriptShell {
    param([object[]]$ArgumentList)
    $shell = [pscustomobject]@{ PSTypeName = 'NorbantisSim.WScriptShell' }
    $shell | Add-Member -MemberType ScriptMethod -Name CreateShortcut -Value {
        param([string]$PathLink)
        if ($PathLink -notmatch '\.(lnk|url)$') {
            throw [System.Runtime.InteropServices.COMException]::new('The shortcut pathname must end with .lnk or .url.', -2147352567)
        }
        New-Shortcut -FullName ([System.IO.Path]::GetFullPath($PathLink))
    }
    $shell
}

Export-ModuleMember -Function New-NorbantisSimWScriptShell
