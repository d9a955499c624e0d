# On a station that enforces access rules, a service runs under its own account and reaches
# only what the rules give that account: a grant to its service SID reaches what inherits from
# the granted folder, and stops at a protected "administrators only" rule. Two services run the
# same probe: NorbantisAgent with its service SID in its token, NbPlain without (SID type
# none), so that a stand-in admitting everyone fails as well as one refusing everyone.

BeforeDiscovery {
    $Cases = @(
        @{ Service = 'NorbantisAgent'; Op = 'append'; Target = 'Probe/admin-only.log'; Expect = 'refused'
           Why = 'a file with the protected administrators-only rule is not reached by a later grant on its folder' }
        @{ Service = 'NorbantisAgent'; Op = 'append'; Target = 'Probe/before.log'; Expect = 'allowed'
           Why = 'a file that inherits its folder''s rules takes a later grant on the folder' }
        @{ Service = 'NorbantisAgent'; Op = 'append'; Target = 'Probe/after.log'; Expect = 'allowed'
           Why = 'a file made after the grant inherits it' }
        @{ Service = 'NorbantisAgent'; Op = 'create'; Target = 'Probe/new.log'; Expect = 'allowed'
           Why = 'Modify on a folder lets the service create files in it' }
        @{ Service = 'NorbantisAgent'; Op = 'append'; Target = 'Probe/sub/file.log'; Expect = 'refused'
           Why = 'a grant stops at a folder with a protected rule of its own' }
        @{ Service = 'NorbantisAgent'; Op = 'append'; Target = 'ReadOnly/file.txt'; Expect = 'refused'
           Why = 'read and execute on a folder gives no write' }
        @{ Service = 'NorbantisAgent'; Op = 'read'; Target = 'ReadOnly/file.txt'; Expect = 'allowed'
           Why = 'read and execute on a folder gives read on its files' }
        @{ Service = 'NorbantisAgent'; Op = 'read'; Target = 'Closed/file.txt'; Expect = 'refused'
           Why = 'a protected folder without a grant is closed to the service' }
        @{ Service = 'NbPlain'; Op = 'append'; Target = 'Probe/after.log'; Expect = 'refused'
           Why = 'without its service SID in the token a service has no use of the grant' }
        @{ Service = 'NbPlain'; Op = 'read'; Target = 'ReadOnly/file.txt'; Expect = 'refused'
           Why = 'without its service SID in the token a service has no use of the grant' }
    )
}

BeforeAll {
    $RepoRoot = (Resolve-Path (Join-Path $PSScriptRoot '../..')).Path
    $SimRoot = Join-Path $RepoRoot 'tests/station-sim'

    . (Join-Path $PSScriptRoot 'fixtures/OnStation.ps1')

    $env:NORBANTIS_SIM_ACCESS = 'enforced'
    $Root = Join-Path ([System.IO.Path]::GetTempPath()) ('nb-access-' + [guid]::NewGuid().ToString('N'))
    try { & bash (Join-Path $SimRoot 'new-station.sh') $Root | Out-Null }
    finally { Remove-Item Env:NORBANTIS_SIM_ACCESS -ErrorAction SilentlyContinue }
    if ($LASTEXITCODE -ne 0) { throw "new-station.sh failed for $Root" }

    # The probe: for each line "OP PATH" of its list, tries the operation and prints the line
    # with "allowed" or "refused".
    $probeFolder = Join-Path $Root 'Program Files/Probe'
    New-Item -ItemType Directory -Path $probeFolder | Out-Null
    $probe = Join-Path $probeFolder 'probe.sh'
    Set-Content -LiteralPath $probe -Value @'
#!/usr/bin/env bash
echo "account $(id -un) groups $(id -Gn)"
while read -r op target; do
  case $op in
    append) (printf 'x\n' >>"$ProgramData/$target") 2>/dev/null ;;
    create) (set -o noclobber; printf 'x\n' >"$ProgramData/$target") 2>/dev/null ;;
    read) cat -- "$ProgramData/$target" >/dev/null 2>&1 ;;
  esac && echo "$op $target allowed" || echo "$op $target refused"
done <"$1"
echo done
'@
    & chmod 0755 $probe
    $list = Join-Path $probeFolder 'cases.txt'
    # Every operation of the cases above (a case without its line here finds no outcome).
    Set-Content -LiteralPath $list -Value @(
        'append Probe/admin-only.log', 'append Probe/before.log', 'append Probe/after.log', 'create Probe/new.log',
        'append Probe/sub/file.log', 'append ReadOnly/file.txt', 'read ReadOnly/file.txt', 'read Closed/file.txt')

    foreach ($service in @(@{ Name = 'NorbantisAgent'; SidType = 'unrestricted' }, @{ Name = 'NbPlain'; SidType = 'none' })) {
        $folder = Join-Path $Root "state/services/$($service.Name)"
        New-Item -ItemType Directory -Path $folder | Out-Null
        Set-Content -LiteralPath (Join-Path $folder 'config.json') -Value (@{
                name = $service.Name; displayName = $service.Name; binPath = "`"$probe`" `"$list`""; startType = 'demand'
                account = 'NT AUTHORITY\LocalService'; description = ''; sidType = $service.SidType; failureActions = $null
                failureFlag = $false; securityDescriptor = '' } | ConvertTo-Json)
    }

    # The folders as the installation script leaves them: each with the protected rule, files
    # made before and after the grant, a file and a folder with a protected rule of their own.
    $setup = @'
set -e
for d in Probe ReadOnly Closed; do mkdir "$ProgramData/$d"; done
echo x >"$ProgramData/Probe/before.log"
echo x >"$ProgramData/Probe/admin-only.log"
mkdir "$ProgramData/Probe/sub"
echo x >"$ProgramData/Probe/sub/file.log"
echo x >"$ProgramData/ReadOnly/file.txt"
echo x >"$ProgramData/Closed/file.txt"
powershell.exe -NoProfile -NonInteractive -Command '
  $rule = "D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"
  foreach ($item in @(@("Probe", $rule), @("ReadOnly", $rule), @("Closed", $rule), @("Probe/sub", $rule),
                      @("Probe/admin-only.log", "D:PAI(A;;FA;;;SY)(A;;FA;;;BA)"))) {
    $path = Join-Path $env:ProgramData $item[0]
    $acl = Get-Acl -LiteralPath $path
    $acl.SetSecurityDescriptorSddlForm($item[1], "Access")
    Set-Acl -LiteralPath $path -AclObject $acl
  }'
icacls.exe "$ProgramData/Probe" /grant 'NT SERVICE\NorbantisAgent:(OI)(CI)M' /c >/dev/null
icacls.exe "$ProgramData/ReadOnly" /grant 'NT SERVICE\NorbantisAgent:(OI)(CI)RX' /c >/dev/null
echo x >"$ProgramData/Probe/after.log"
'@
    $prepared = Invoke-OnStation $Root 'bash' @('-c', $setup)
    if ($prepared.ExitCode -ne 0) { throw "preparing the station failed: $($prepared.Output)" }

    $Outcomes = @{}
    foreach ($name in 'NorbantisAgent', 'NbPlain') {
        $started = Invoke-OnStation $Root 'sc.exe' @('start', $name)
        if ($started.ExitCode -ne 0) { throw "sc.exe start $name failed: $($started.Output)" }
        $console = Join-Path $Root "state/services/$name/console.log"
        $deadline = [DateTime]::UtcNow.AddSeconds(30)
        while (-not ((Test-Path $console) -and (Get-Content -Raw $console) -match '(?m)^done$') -and [DateTime]::UtcNow -lt $deadline) {
            Start-Sleep -Milliseconds 100
        }
        $Outcomes[$name] = @(Get-Content $console)
    }
}

AfterAll { & bash (Join-Path $SimRoot 'remove-station.sh') $Root }

Describe 'A service on a station that enforces access rules' {
    It '<Service> <Op> <Target>: <Expect> (<Why>)' -ForEach $Cases {
        $Outcomes[$Service] | Should -Contain "$Op $Target $Expect" -Because ($Outcomes[$Service] -join "`n")
    }

    It 'runs <Service> as LocalService, with the service SID group in its token: <WithSid>' -ForEach @(
        @{ Service = 'NorbantisAgent'; WithSid = $true }
        @{ Service = 'NbPlain'; WithSid = $false }
    ) {
        $line = @($Outcomes[$Service] | Where-Object { $_ -like 'account *' })
        $line.Count | Should -Be 1
        $words = $line[0] -split ' '
        $words[1] | Should -Be 'nb-localsvc'
        ($words -contains "nbsvc-$($Service.ToLowerInvariant())") | Should -Be $WithSid
    }
}
