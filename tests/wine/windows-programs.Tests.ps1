# The Windows programs as a station receives them, in a fresh wine prefix before any setup: what
# they print, what they import, what they carry as resources and who signed them.
# tools/test-windows.sh runs this file in the prefix it made (WINEPREFIX, its wine server
# running) for the Windows build in NB_WIN_BUILD.

BeforeDiscovery {
    $script:Programs = @('norbantis-agent', 'norbantis-updater', 'norbantis-support', 'norbantis-session', 'norbantis-smaart-capture')
    $script:AllPrograms = @($Programs) + 'norbantis-setup'
}

BeforeAll {
    foreach ($name in 'NB_WIN_BUILD', 'WINEPREFIX') {
        if (-not [Environment]::GetEnvironmentVariable($name)) { throw "$name is not set (tools/test-windows.sh sets it)" }
    }
    $script:Build = (Resolve-Path $env:NB_WIN_BUILD).Path
    $script:Out = Join-Path $Build 'program-checks'
    Remove-Item -LiteralPath $Out -Recurse -Force -ErrorAction SilentlyContinue
    New-Item -ItemType Directory -Path $Out | Out-Null

    function script:Get-ProgramExe([string]$Program) { Join-Path $Build "cmd/$Program/$Program.exe" }
    function script:ConvertTo-WinePath([string]$Path) { 'Z:' + $Path.Replace('/', '\') }

    # Runs a command with its standard streams to files (NAME.out, NAME.err in the checks'
    # folder), without NORBANTIS_AGENT_CONFIG, and returns its exit code and both streams as
    # they were written, byte for byte as text.
    function script:Invoke-Captured([string]$Name, [string[]]$Command) {
        $stdout = Join-Path $Out "$Name.out"
        $stderr = Join-Path $Out "$Name.err"
        & env -u NORBANTIS_AGENT_CONFIG sh -c 'o=$1 e=$2; shift 2; exec "$@" <"/dev/null" >"$o" 2>"$e"' sh $stdout $stderr @Command
        [pscustomobject]@{
            ExitCode = $LASTEXITCODE
            Stdout   = [IO.File]::ReadAllText($stdout)
            Stderr   = [IO.File]::ReadAllText($stderr)
        }
    }

    # -version of every program, once: the checks below compare them with each other.
    $script:Versions = @{}
    foreach ($program in 'norbantis-agent', 'norbantis-updater', 'norbantis-support', 'norbantis-session', 'norbantis-smaart-capture') {
        $Versions[$program] = Invoke-Captured "$program.version" @('wine', (Get-ProgramExe $program), '-version')
    }
    $script:Agent = Get-ProgramExe 'norbantis-agent'

    # The trust files the setup carries.
    $script:TrustDir = (Get-Content -LiteralPath (Join-Path $Build 'CMakeCache.txt') | ForEach-Object {
            if ($_ -match '^NORBANTIS_TRUST_DIR:PATH=(.+)$') { $Matches[1] } }) | Select-Object -First 1
    if (-not $TrustDir) { $script:TrustDir = Join-Path $Build 'devtrust' }
    $script:PublisherSha256 = (Get-FileHash -Algorithm SHA256 -LiteralPath (Join-Path $TrustDir 'trusted-publisher.cer')).Hash.ToLowerInvariant()
    $script:FleetRootPem = Join-Path $Out 'fleet-root.pem'
    & openssl x509 -inform DER -in (Join-Path $TrustDir 'fleet-root.cer') -out $FleetRootPem
    if ($LASTEXITCODE -ne 0) { throw 'fleet-root.cer cannot be read' }
}

# One line on standard output, exactly as the Linux programs print it, nothing on standard
# error; all five from the same build print the same line.
Describe '-version of <_>' -ForEach $Programs {
    It 'prints the build information line, the same as norbantis-agent''s, and nothing else' {
        $run = $Versions[$_]
        $run.ExitCode | Should -Be 0
        $run.Stderr | Should -BeNullOrEmpty
        $run.Stdout | Should -Match '\A[^\n]*\n\z' -Because 'it is exactly one line ending in a line feed'
        $run.Stdout.TrimEnd("`n") | Should -MatchExactly ('^\{"version":"[^"]+","repositoryCommit":"[^"]+","buildHash":"[0-9a-f]{64}",' +
            '"buildTime":"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z","updateChannel":"[^"]+"\}$')
        $run.Stdout | Should -BeExactly $Versions['norbantis-agent'].Stdout
    }
}

# The agent's usage for an option it does not know, and the coded failure line of a run without
# configuration: the same lines and exit codes as on Linux.
Describe 'norbantis-agent on a wrong command line' {
    It 'prints its usage on standard error and ends with exit code 2 for an option it does not know' {
        $run = Invoke-Captured 'usage' @('wine', $Agent, '-no-such-option')
        $run.ExitCode | Should -Be 2
        $run.Stdout | Should -BeNullOrEmpty
        $run.Stderr | Should -Not -Match "`r"
        $lines = $run.Stderr -split "`n"
        $lines[0..1] | Should -BeExactly @('flag provided but not defined: -no-such-option', 'Usage of norbantis-agent:')
        $lines | Should -Contain '  -version'
        $lines | Should -Contain "    `tprint build metadata as one JSON line and exit"
    }
    It 'prints the coded failure line and ends with exit code 1 without a configuration' {
        $run = Invoke-Captured 'failure' @('wine', $Agent)
        $run.ExitCode | Should -Be 1
        $run.Stdout | Should -BeNullOrEmpty
        $run.Stderr.TrimEnd("`n") | Should -BeExactly 'norbantis-agent: NB-AGT-CFG-001 config path is required via -config or NORBANTIS_AGENT_CONFIG'
    }
}

# Every program, the setup included: it imports only DLLs that Windows itself provides (none of
# the compiler's runtime or of the libraries, which are linked in), and carries the build
# information and its manifest as resources. The loader resolves the regular imports before any
# of the program's code runs, looking in the program's folder first for every DLL but the
# KnownDLLs, which it always takes from the system folder: every other system DLL must be
# delay-loaded (cmake/WindowsDelayLoad.cmake). GNU ld fills in no delay import directory, so the
# delay imports are read from the delay-import descriptors in the program's symbols.
Describe '<_> as a file' -ForEach $AllPrograms {
    BeforeAll {
        $program = $_
        $exe = Get-ProgramExe $program
    }
    It 'imports only KnownDLLs at load time and delay-loads the other system DLLs' {
        $knownDlls = @('advapi32.dll', 'comdlg32.dll', 'gdi32.dll', 'imm32.dll', 'kernel32.dll', 'msvcrt.dll', 'ole32.dll', 'oleaut32.dll',
            'psapi.dll', 'rpcrt4.dll', 'sechost.dll', 'setupapi.dll', 'shcore.dll', 'shell32.dll', 'shlwapi.dll', 'user32.dll', 'ws2_32.dll')
        $imports = @(& x86_64-w64-mingw32-objdump -p $exe | ForEach-Object { if ($_ -match '^\s*DLL Name: (.*)$') { $Matches[1].ToLowerInvariant() } } |
            Sort-Object -Unique)
        $delayed = @(& x86_64-w64-mingw32-nm "$exe.debug" | ForEach-Object {
                if ($_ -match ' __DELAY_IMPORT_DESCRIPTOR_lib(.*)_delay_a$') { "$($Matches[1]).dll" } } | Sort-Object -Unique)
        $because = "it imports $($imports -join ',') and delay-loads $($delayed -join ',')"
        $imports | Should -Not -BeNullOrEmpty -Because 'a program imports at least the kernel'
        @($imports | Where-Object { $_ -notin $knownDlls }) | Should -BeNullOrEmpty -Because $because
        $system32 = Join-Path $env:WINEPREFIX 'drive_c/windows/system32'
        @($imports + $delayed | Where-Object { -not (Test-Path -LiteralPath (Join-Path $system32 $_)) }) |
            Should -BeNullOrEmpty -Because "every DLL it names is a system DLL ($because)"
    }
    It 'carries the version resource and its manifest' {
        $rc = Join-Path $Out "$program.rc"
        & x86_64-w64-mingw32-windres -J coff -O rc -i $exe -o $rc
        $LASTEXITCODE | Should -Be 0 -Because 'the program has resources'
        $text = [IO.File]::ReadAllText($rc)
        $version = ($Versions['norbantis-agent'].Stdout | ConvertFrom-Json).version
        foreach ($want in "VALUE `"ProductVersion`", `"$version`"", "VALUE `"OriginalFilename`", `"$program.exe`"",
                          'requestedExecutionLevel level=""asInvoker""', '<longPathAware', '8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a') {
            $text.Contains($want, [StringComparison]::Ordinal) | Should -BeTrue -Because "the resources carry $want"
        }
    }
    # The signer's certificate is trusted-publisher.cer itself (its SHA-256, as the agent pins
    # it), and its chain ends at fleet-root.cer: the trust files the setup carries.
    It 'is signed by the trusted publisher' {
        $verify = Invoke-Captured "$program.verify" @('osslsigncode', 'verify', '-in', $exe, '-CAfile', $FleetRootPem,
            '-require-leaf-hash', "sha256:$PublisherSha256")
        $lines = ($verify.Stdout + $verify.Stderr) -split "`n"
        $verify.ExitCode | Should -Be 0 -Because ($lines -match 'error|failed|mismatch|no signature' | Select-Object -First 3)
        $lines | Should -Contain 'Leaf hash match: ok'
        $lines | Should -Contain 'Signature verification: ok'
    }
}

# The agent's own signer check under wine (-diagnose, build_metadata_authenticode): it passes for
# the agent as built, and fails for the same agent signed by another publisher, one of the same
# name whose root the machine trusts as well. The stations trust the fleet root: both roots go
# into the machine's Root store here, through the stand-in of certutil, which adds them for real.
Describe 'norbantis-agent -diagnose signer check' {
    BeforeAll {
        $signers = Join-Path $Out 'signers'
        New-Item -ItemType Directory -Force -Path (Join-Path $signers 'config') | Out-Null
        $make = @'
set -e
cd "$1"
openssl req -x509 -newkey rsa:2048 -nodes -keyout other-root.key -subj "/O=Other/CN=Other Root" -days 30 \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" -out other-root.pem
openssl req -newkey rsa:2048 -nodes -keyout other-publisher.key \
  -subj "/O=Norbantis/CN=Norbantis Private Fleet Publisher" -out other-publisher.csr
printf 'basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=critical,codeSigning\n' >publisher.ext
openssl x509 -req -in other-publisher.csr -CA other-root.pem -CAkey other-root.key -set_serial 2 -days 30 \
  -extfile publisher.ext -out other-publisher.pem
osslsigncode remove-signature -in "$2" -out unsigned.exe
osslsigncode sign -certs other-publisher.pem -key other-publisher.key -h sha256 -in unsigned.exe -out norbantis-agent.exe
'@
        $made = Invoke-Captured 'signers/make' @('bash', '-c', $make, 'make', $signers, $Agent)
        $made.ExitCode | Should -Be 0 -Because "the copy signed by another publisher is made: $($made.Stderr)"
        $otherSha256 = (Get-FileHash -Algorithm SHA256 -InputStream ([IO.MemoryStream]::new(
                    [Security.Cryptography.X509Certificates.X509Certificate2]::new((Join-Path $signers 'other-publisher.pem')).RawData))).Hash.ToLowerInvariant()
        foreach ($root in (Join-Path $TrustDir 'fleet-root.cer'), (Join-Path $signers 'other-root.pem')) {
            $added = Invoke-Captured 'signers/certutil' @('wine', (Join-Path $Build 'tests/wine/standins/certutil.exe'), '-addstore', '-f', 'Root',
                (ConvertTo-WinePath $root))
            $added.ExitCode | Should -Be 0 -Because "$root goes into the Root store: $($added.Stdout.Replace("`r", ''))"
        }
        $bootstrap = Join-Path $signers 'config/bootstrap.json'
        [IO.File]::WriteAllText($bootstrap, "{`"releaseTrustAuthenticodeSignerFingerprint`":`"$PublisherSha256`"}`n")
        # One line of the human diagnosis: "STATUS  build_metadata_authenticode: detail".
        function script:Get-SignerCheck([string]$Exe) {
            $run = Invoke-Captured 'signers/diagnose' @('wine', $Exe, '-config', (ConvertTo-WinePath $bootstrap), '-diagnose')
            $line = @(($run.Stdout + $run.Stderr).Replace("`r", '') -split "`n" | Where-Object { $_ -match '^[A-Z]+  build_metadata_authenticode: ' })
            if ($line.Count -eq 0) { return 'nothing' }
            $line[0] -replace '^([A-Z]+)  build_metadata_authenticode: ', '$1 '
        }
    }
    It 'passes for the agent as built' {
        $line = Get-SignerCheck $Agent
        $line | Should -BeLikeExactly 'PASS *; Authenticode signer matches'
    }
    It 'fails for the agent signed by another publisher' {
        $line = Get-SignerCheck (Join-Path $signers 'norbantis-agent.exe')
        $line | Should -BeLikeExactly "FAIL *; signed by $otherSha256, expected $PublisherSha256"
    }
}

# The wine-station programs are no release (another origin, a folder owner no station has): their
# files carry the variant's name, so nothing that collects the programs by name takes them for
# the release's.
Describe 'The wine-station programs' {
    It 'carry the variant''s name' {
        $variants = Join-Path $Build 'variants'
        foreach ($program in @('norbantis-setup') + @('norbantis-agent', 'norbantis-updater', 'norbantis-support', 'norbantis-session', 'norbantis-smaart-capture')) {
            Join-Path $variants "wine-station/cmd/$program/$program-wine-station.exe" | Should -Exist
        }
        @(Get-ChildItem -LiteralPath $variants -Recurse -File -Filter 'norbantis-*.exe' | Where-Object { $_.Name -notlike '*-wine-station.exe' } |
            ForEach-Object { $_.FullName }) | Should -BeNullOrEmpty -Because 'no wine-station program has a release''s name'
    }
}

# An administrator downloads the setup program to every station, often over a slow site link:
# it carries all five programs compressed and must stay small.
Describe 'norbantis-setup as a download' {
    It 'is smaller than 4 MB' {
        (Get-Item -LiteralPath (Get-ProgramExe 'norbantis-setup')).Length | Should -BeLessThan 4000000
    }
}
