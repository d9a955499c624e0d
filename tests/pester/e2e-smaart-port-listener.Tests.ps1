# The program that the end-to-end scenario puts on the Smaart API port: unless it really takes
# what a Smaart API client sends, its silence in the scenario would prove nothing.

BeforeAll {
    Import-Module (Join-Path $PSScriptRoot '../e2e/E2EStation.psm1') -Force

    function Get-FreePort {
        $probe = [Net.Sockets.TcpListener]::new([Net.IPAddress]::Loopback, 0)
        $probe.Start()
        try { $probe.LocalEndpoint.Port } finally { $probe.Stop() }
    }
}

Describe 'Start-SmaartPortListener' {
    It 'is told the password as Smaart would be, and keeps it in its record and its capture file' {
        $capture = Join-Path $TestDrive 'capture.log'
        $port = Get-FreePort
        $listener = Start-SmaartPortListener $capture $port
        $answers = @()
        try {
            $ws = [Net.WebSockets.ClientWebSocket]::new()
            $ws.ConnectAsync([Uri]"ws://127.0.0.1:$port/api/v4/", [Threading.CancellationToken]::None).Wait(10000) | Should -BeTrue
            foreach ($message in '{"action":"get"}', '{"action":"set","properties":[{"password":"pw-1"}]}') {
                $bytes = [Text.Encoding]::UTF8.GetBytes($message)
                $ws.SendAsync([ArraySegment[byte]]::new($bytes), 'Text', $true, [Threading.CancellationToken]::None).Wait(10000) | Should -BeTrue
                $buffer = [byte[]]::new(4096)
                $got = $ws.ReceiveAsync([ArraySegment[byte]]::new($buffer), [Threading.CancellationToken]::None)
                $got.Wait(10000) | Should -BeTrue
                $answers += [Text.Encoding]::UTF8.GetString($buffer, 0, $got.Result.Count)
            }
            $ws.CloseAsync('NormalClosure', '', [Threading.CancellationToken]::None).Wait(10000) | Out-Null
            $ws.Dispose()
        }
        finally { $received = Stop-SmaartPortListener $listener }
        $received.Connections | Should -Be 1
        $received.Messages | Should -Be @('{"action":"get"}', '{"action":"set","properties":[{"password":"pw-1"}]}')
        (Get-Content -Raw -LiteralPath $capture) | Should -Match 'pw-1'
        $answers[0] | Should -Match '"authenticationRequired":true'
        $answers[1] | Should -Match '"status":"good to go"'
    }
}
